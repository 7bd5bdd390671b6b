#include "media/proxy_account.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstddef>

#include "support/log.h"

namespace zephra_desktop::media {

namespace {

// The C library's tcp_info stops short of the kernel's: the byte counts follow it, at fixed places
// of the kernel's interface.
struct TcpInfoWithBytes {
    tcp_info base;
    std::uint64_t pacing_rate;
    std::uint64_t max_pacing_rate;
    std::uint64_t bytes_acked;
    std::uint64_t bytes_received;
};
static_assert(offsetof(TcpInfoWithBytes, bytes_acked) == 120);

// Bytes the client has acknowledged and sent on this socket; 0 where the kernel does not say.
std::uint64_t socket_bytes(int fd) {
    TcpInfoWithBytes info{};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(TcpInfoWithBytes, bytes_received) + sizeof info.bytes_received)
        return 0;
    return info.bytes_acked + info.bytes_received;
}

}  // namespace

void Connection::become_client() {
    if (is_client())
        return;
    bytes_before_client_ = socket_bytes(fd);
    client_.store(true, std::memory_order_release);
}

double Connection::progress(std::chrono::steady_clock::time_point now) const {
    if (!is_client())
        return 0;
    // A young connection is measured as if it had been open for the grace: it is not cut for having had
    // no time to move, nor kept for being young (connections that churn would otherwise be kept).
    const double seconds = std::chrono::duration<double>(
                               std::max<std::chrono::steady_clock::duration>(now - opened, kHolderGrace))
                               .count();
    const std::uint64_t socket = socket_bytes(fd);
    const std::uint64_t since = socket > bytes_before_client_ ? socket - bytes_before_client_ : 0;
    const auto moved = static_cast<double>(since + upstream_bytes.load(std::memory_order_relaxed));
    return moved / seconds;
}

void Connection::give_way() {
    gave_way.store(true, std::memory_order_relaxed);
    // The socket first: the stop wakes the connection's own thread, which would otherwise answer its
    // client (a 502 for a transfer cut short) before the socket is shut. A request that no answer
    // has begun for (one asked, or the next one waiting unread) is refused with a 503 that ends the
    // connection; its own answer then writes nothing. Only into an empty send queue, where it fits
    // whole: behind bytes of an earlier answer that the client leaves unread, it would wait with them.
    int queued = 0;
    int waiting = 0;
    const bool queue_empty = ::ioctl(fd, SIOCOUTQ, &queued) == 0 && queued == 0;
    bool refused = false;
    if (queue_empty && claim.refuse(::ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0)) {
        const std::string_view answer = no_room_answer();
        refused = ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) ==
                  static_cast<ssize_t>(answer.size());
    }
    if (!refused) {
        const linger reset{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::shutdown(fd, SHUT_RDWR);
    transfer.request_stop();
}

Connection* Budget::first_to_give_way(const Connection& asking) const {
    const auto now = std::chrono::steady_clock::now();
    Connection* first = nullptr;
    bool first_is_client = false;
    double first_rate = 0;
    for (const auto& [holder, amount] : holders_) {
        if (holder == &asking || amount == 0)
            continue;
        // Strangers before any client, whatever they moved; among equals, the oldest.
        const bool client = holder->is_client();
        const double rate = client ? holder->progress(now) : 0;
        const bool before = !first || (!client && first_is_client) ||
                            (client == first_is_client &&
                             (rate < first_rate || (rate == first_rate && holder->opened < first->opened)));
        if (before) {
            first = holder;
            first_is_client = client;
            first_rate = rate;
        }
    }
    return first;
}

void Budget::forget_cut() {
    for (auto it = holders_.begin(); it != holders_.end();) {
        if (it->first->gave_way.load(std::memory_order_relaxed)) {
            used_ -= it->second;
            it = holders_.erase(it);
        } else {
            ++it;
        }
    }
}

bool Budget::take(Connection& holder, std::size_t amount) {
    std::lock_guard lock(mutex_);
    if (holder.gave_way.load(std::memory_order_relaxed))
        return false;
    if (amount > limit_ - std::min(used_, limit_))
        forget_cut();
    while (amount > limit_ - std::min(used_, limit_)) {
        Connection* weakest = first_to_give_way(holder);
        if (!weakest)
            return false;
        if (!reported_) {
            reported_ = true;
            support::logger(kLogTarget)
                ->warn(
                    "local proxy: {} are all taken ({}); strangers give way first, then the clients "
                    "that move least",
                    what_, limit_);
        }
        // What it held is free from here on: its own give-back finds nothing.
        const auto found = holders_.find(weakest);
        used_ -= found->second;
        holders_.erase(found);
        weakest->give_way();
    }
    used_ += amount;
    holders_[&holder] += amount;
    return true;
}

void Budget::give_back(Connection& holder, std::size_t amount) {
    std::lock_guard lock(mutex_);
    const auto found = holders_.find(&holder);
    if (found == holders_.end())
        return;  // it gave way, or left
    const std::size_t given = std::min(amount, found->second);
    found->second -= given;
    used_ -= given;
    if (found->second == 0)
        holders_.erase(found);
}

void Budget::forget(Connection& holder) {
    std::lock_guard lock(mutex_);
    const auto found = holders_.find(&holder);
    if (found == holders_.end())
        return;
    used_ -= found->second;
    holders_.erase(found);
}

std::size_t Budget::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

bool Held::hold(std::size_t amount) {
    if (amount > amount_) {
        if (!budget_->take(*holder_, amount - amount_))
            return false;
    } else if (amount < amount_) {
        budget_->give_back(*holder_, amount_ - amount);
    }
    amount_ = amount;
    return true;
}

void Held::release() {
    if (amount_ > 0)
        budget_->give_back(*holder_, amount_);
    amount_ = 0;
}

std::size_t descriptor_share(std::uint64_t limit) {
    // A quarter of the limit stays with the rest of the program, and never fewer than 256 descriptors.
    constexpr std::uint64_t kLeastKept = 256;
    const std::uint64_t kept = std::max(limit / 4, kLeastKept);
    return limit > kept + 16 ? static_cast<std::size_t>(limit - kept) : 16;
}

std::size_t stranger_share(std::size_t connections, std::size_t descriptors) {
    constexpr std::size_t kLeast = 16;
    const std::size_t smaller = std::min(connections, descriptors);
    return std::min(smaller, std::max(smaller / 16, kLeast));
}

}  // namespace zephra_desktop::media
