#pragma once
// What each connection of the proxy holds of what all of them share, and the one rule for a share
// that is full.
//
// - A connection holds descriptors (its socket; an upstream transfer's socket and wake-up pair) and
//   bytes kept for its client (a body being collected before its answer, a text waiting to be sent).
//   Each is taken from a Budget of the run, and comes back when the connection is done with it or
//   leaves.
// - A connection is a client once it has sent a request with the run's token; until then it is a
//   stranger. Strangers hold a place among the connections and a descriptor each, also from a small
//   share of their own.
// - When a budget has no room for what a connection asks, the other holders give way until it fits:
//   strangers first (the oldest first, as none has moved anything that counts), then the clients that
//   have made the least progress. Each is cut (its transfer stops, its socket is reset), and what it
//   held in every budget comes free. The newcomer does not give way, so clients that keep what they
//   hold without moving cannot lock the others out.
// - A request that gets no room, where no answer to it has begun, is told so: a 503 with a short text
//   and "Connection: close" (no_room_answer()) goes out on its own socket before the close, whether
//   its connection gave way or nobody could give way for it. Writing it needs no other descriptor.
// - Progress is what a client has moved since it sent the token, per second since its connection
//   opened: the bytes its client took (acknowledged), those it sent, and those its upstreams sent for
//   it. What a stranger moved (its preflights, its refusals) needs no token and counts as nothing. A
//   connection younger than kHolderGrace is measured as if it had been open that long: it is not cut for
//   having had no time to move, nor kept for being young (connections that a client opens and drops over and
//   over would otherwise be the only ones never cut).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "media/proxy_answer.h"

namespace zephra_desktop::media {

inline constexpr std::string_view kLogTarget = "zephra_desktop::proxy";

inline constexpr std::chrono::milliseconds kHolderGrace = std::chrono::seconds(1);

// What the routes, the watcher and the budgets know of one client connection.
struct Connection {
    int fd = -1;
    std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
    std::stop_source transfer;
    int watched = 0;  // waits in progress that the watcher looks after (Run::mutex)
    // When the answer in progress last sent its client something (or began), on the steady clock: a
    // collected body sends nothing until it is whole.
    std::atomic<std::chrono::steady_clock::rep> fed{opened.time_since_epoch().count()};
    // Bytes the connection's upstreams have sent for it.
    std::atomic<std::uint64_t> upstream_bytes{0};
    std::atomic<bool> gave_way{false};
    // Who answers the request in progress: the connection, or a refusal when it gives way first.
    RequestClaim claim;

    // From a stranger to a client: it has sent the run's token. What it moved before counts for nothing.
    void become_client();
    bool is_client() const { return client_.load(std::memory_order_acquire); }
    void note_fed() {
        fed.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::chrono::steady_clock::duration unfed(std::chrono::steady_clock::time_point now) const {
        return now - std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(fed.load(std::memory_order_relaxed)));
    }
    void note_upstream(std::size_t bytes) { upstream_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // Bytes moved since the connection became a client, per second since it opened; 0 for a stranger.
    double progress(std::chrono::steady_clock::time_point now) const;
    // Cuts the connection from any thread: its transfer stops and its socket is reset, or, when its
    // request has no answer begun, answered 503 (no_room_answer()) and closed. The socket must still
    // be open (a connection leaves every budget before its socket closes).
    void give_way();

  private:
    std::atomic<bool> client_{false};
    std::uint64_t bytes_before_client_ = 0;  // the socket's count then; written before client_ is set
};

// A share of something every connection takes from (descriptors, bytes), with the holders and what
// each holds.
class Budget {
  public:
    // `what` names the share in the log.
    Budget(std::string what, std::size_t limit) : what_(std::move(what)), limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes `amount` for `holder`, cutting strangers, then the clients of least progress, when it does
    // not fit. False, with nothing taken, when no holder is left to give way, or when `holder` was cut
    // itself.
    bool take(Connection& holder, std::size_t amount);
    void give_back(Connection& holder, std::size_t amount);
    // The holder leaves: what it still holds comes free. Before its socket closes.
    void forget(Connection& holder);
    std::size_t limit() const { return limit_; }
    std::size_t used() const;

  private:
    // The holder that gives way first: a stranger (the oldest), else the client of least progress.
    Connection* first_to_give_way(const Connection& asking) const;
    // Holders cut through another budget: what they held here comes free.
    void forget_cut();

    std::string what_;
    std::size_t limit_;
    mutable std::mutex mutex_;
    std::size_t used_ = 0;
    std::unordered_map<Connection*, std::size_t> holders_;
    bool reported_ = false;  // the share's first time full is logged, not every one
};

// An amount held from a budget for one connection, given back when it ends.
class Held {
  public:
    Held(Budget& budget, Connection& holder) : budget_(&budget), holder_(&holder) {}
    ~Held() { release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

    // Holds `amount` in all; false (holding what it held) when the budget has no room for more.
    bool hold(std::size_t amount);
    void release();
    std::size_t amount() const { return amount_; }

  private:
    Budget* budget_;
    Connection* holder_;
    std::size_t amount_ = 0;
};

// Descriptors an upstream transfer holds besides its client's socket: its own socket and the wake-up
// pair of its transfer handle.
inline constexpr std::size_t kTransferDescriptors = 3;

// The proxy's share of the process's descriptor limit: what is left once the rest of the program
// (state files, API requests, downloads, the log, the windowing system) has its own.
std::size_t descriptor_share(std::uint64_t limit);

// The strangers' share of the connections (each a place and its socket's descriptor): a sixteenth of
// the smaller of the two budgets, and never fewer than 16 (nor more than the smaller).
std::size_t stranger_share(std::size_t connections, std::size_t descriptors);

}  // namespace zephra_desktop::media
