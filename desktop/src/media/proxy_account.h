#pragma once
// What each connection of the proxy holds of what all of them share, and the one rule for a share
// that is full.
//
// - A connection holds descriptors (its socket; an upstream transfer's socket and wake-up pair) and
//   bytes kept for its client (a body being collected before its answer, a text waiting to be sent).
//   Each is taken from a Budget of the run, and comes back when the connection is done with it or
//   leaves.
// - When a budget has no room for what a connection asks, the other holders that have made the least
//   progress give way until it fits: they are cut (their transfer stops, their socket is reset). The
//   newcomer does not give way, so clients that keep what they hold without moving cannot lock the
//   others out.
// - Progress is what the connection has moved per second since it opened: the bytes its client took
//   (acknowledged), those it sent, and those its upstreams sent for it. A connection younger than
//   kHolderGrace is measured as if it had been open that long: it is not cut for having had no time
//   to move, nor kept for being young (connections that a client opens and drops over and over would
//   otherwise be the only ones never cut).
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

    void note_fed() {
        fed.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::chrono::steady_clock::duration unfed(std::chrono::steady_clock::time_point now) const {
        return now - std::chrono::steady_clock::time_point(
                         std::chrono::steady_clock::duration(fed.load(std::memory_order_relaxed)));
    }
    void note_upstream(std::size_t bytes) { upstream_bytes.fetch_add(bytes, std::memory_order_relaxed); }
    // Bytes moved per second since the connection opened.
    double progress(std::chrono::steady_clock::time_point now) const;
    // Cuts the connection from any thread: its transfer stops and its socket is reset. The socket
    // must still be open (a connection leaves every budget before its socket closes).
    void give_way();
};

// A share of something every connection takes from (descriptors, bytes), with the holders and what
// each holds.
class Budget {
  public:
    // `what` names the share in the log.
    Budget(std::string what, std::size_t limit) : what_(std::move(what)), limit_(limit) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes `amount` for `holder`, cutting the holders of least progress when it does not fit. False,
    // with nothing taken, when no holder is left to give way, or when `holder` was cut itself.
    bool take(Connection& holder, std::size_t amount);
    void give_back(Connection& holder, std::size_t amount);
    // The holder leaves: what it still holds comes free. Before its socket closes.
    void forget(Connection& holder);
    std::size_t limit() const { return limit_; }
    std::size_t used() const;

  private:
    Connection* least_progress(const Connection& asking) const;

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

}  // namespace zephra_desktop::media
