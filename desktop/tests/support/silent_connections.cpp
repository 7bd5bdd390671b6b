/*
 * Loopback TCP helpers that put a server under pressure: clients that connect and go quiet,
 * clients that pile up requests without reading the answers, a process whose descriptor limit is
 * used up, a listener that accepts but stalls, and a listener whose accept queue is full. It also
 * counts sockets in a given state from /proc/net/tcp. Each class closes the descriptors it holds
 * in its destructor. QuietUpstream alone runs a thread, which a byte on its wake pipe stops.
 */
#include "support/silent_connections.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace zephra_desktop::testing {

bool connect_socket(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Gives -1 on failure, with any socket it made already closed.
int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect_socket(fd, port))
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// late_ is opened in the initializer, before the limit is lowered, so it exists whatever the new
// limit leaves room for.
DescriptorsUsedUp::DescriptorsUsedUp(std::uint16_t port) : late_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // dup returns the lowest free descriptor number; for example, if 0 to 9 are in use,
    // lowest_free is 10 and the soft limit becomes 50.
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest_free + 40);
    ::setrlimit(RLIMIT_NOFILE, &limit);
    // Descriptors are handed out lowest first, so sockets are made until numbers reach the lowered
    // limit; attempts past it fail and are skipped.
    for (int i = 0; i < 60; ++i) {
        if (const int fd = ::socket(AF_INET, SOCK_STREAM, 0); fd >= 0) {
            (void)connect_socket(fd, port);
            idle_.push_back(fd);
        }
    }
}

DescriptorsUsedUp::~DescriptorsUsedUp() {
    free_idle();
    if (late_ >= 0)
        ::close(late_);
}

// Gives the idle descriptors back while the limit stays lowered; clearing the list keeps the
// destructor's later call from closing them twice.
void DescriptorsUsedUp::free_idle() {
    for (int fd : idle_)
        ::close(fd);
    idle_.clear();
}

// A connection that fails is skipped, so connected() can be below count; the send result is
// ignored, so part of the text may stay unsent.
SilentConnections::SilentConnections(std::uint16_t port, int count, std::string_view text) {
    fds_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = connect_loopback(port);
        if (fd < 0)
            continue;
        (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
        fds_.push_back(fd);
    }
}

SilentConnections::~SilentConnections() {
    for (int fd : fds_)
        ::close(fd);
}

std::size_t SilentConnections::connected() const {
    return fds_.size();
}

StalledReaders::StalledReaders(std::uint16_t port, int count, std::string_view request, bool again,
                               int receive_buffer) {
    fds_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            continue;
        // Set before connecting, so that the window offered to the server is small from the start.
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        if (!connect_socket(fd, port)) {
            ::close(fd);
            continue;
        }
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!again)
            (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        fds_.push_back(fd);
    }
    if (!again)
        return;
    // One request after another on every connection, for as long as the server reads them: it stops
    // once its answers have filled both ends' buffers. A short send goes on where it stopped; a round
    // in which no connection could send more for a while ends it (a cap ends a server that never stops).
    std::string many(request);
    // Whole requests back to back, at least 64 KiB; a 100-byte request gives 656 copies, 65,600
    // bytes.
    while (many.size() < 64 * 1024)
        many += request;
    std::vector<std::size_t> at(fds_.size(), 0);
    std::vector<std::uint64_t> sent_total(fds_.size(), 0);
    // Each connection stops after 256 MiB.
    constexpr std::uint64_t kCap = 256ull << 20;
    while (true) {
        std::vector<pollfd> waiting;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            while (sent_total[i] < kCap) {
                const ssize_t sent = ::send(fds_[i], many.data() + at[i], many.size() - at[i], MSG_NOSIGNAL);
                if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                    sent_total[i] = kCap;  // the server has closed the connection: nothing more goes
                if (sent <= 0)
                    break;
                // The offset wraps around the buffer, so the stream stays a run of whole requests:
                // with 65,600 bytes, at 65,500 and 200 sent, the offset becomes 100.
                at[i] = (at[i] + static_cast<std::size_t>(sent)) % many.size();
                sent_total[i] += static_cast<std::uint64_t>(sent);
            }
            if (sent_total[i] < kCap)
                waiting.push_back(pollfd{fds_[i], POLLOUT, 0});
        }
        // Waits 300 ms for any connection to become writable again; a timeout or a poll error ends
        // the flood.
        if (waiting.empty() || ::poll(waiting.data(), waiting.size(), 300) <= 0)
            return;
    }
}

StalledReaders::~StalledReaders() {
    for (int fd : fds_)
        ::close(fd);
}

std::size_t StalledReaders::connected() const {
    return fds_.size();
}

std::size_t StalledReaders::answered() const {
    std::size_t answered = 0;
    for (int fd : fds_) {
        int unread = 0;
        // FIONREAD gives the bytes waiting unread; a connection counts once it holds any bytes
        // from the server, even part of an answer.
        answered += ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0 ? 1 : 0;
    }
    return answered;
}

std::size_t StalledReaders::closed_by_server() const {
    std::size_t closed = 0;
    for (int fd : fds_) {
        // The unread answers stay in the buffer; the end of the stream shows as a half-close.
        pollfd poll_fd{fd, POLLRDHUP, 0};
        // A zero timeout only checks the current state.
        if (::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            ++closed;
    }
    return closed;
}

// Checks every descriptor on each round and returns how many have ended once all have or the limit
// has passed; a zero limit gives the current count at once.
std::size_t StalledReaders::wait_closed(std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (true) {
        std::vector<pollfd> open;
        for (int fd : fds_) {
            pollfd poll_fd{fd, POLLRDHUP, 0};
            if (::poll(&poll_fd, 1, 0) == 0 || !(poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                open.push_back(pollfd{fd, POLLRDHUP, 0});
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (open.empty() || left.count() <= 0)
            return fds_.size() - open.size();
        // Wakes as soon as one of them ends.
        (void)::poll(open.data(), open.size(), static_cast<int>(left.count()));
    }
}

namespace {

// A listening socket on 127.0.0.1 with a port the system picks; its port goes to `port`.
int listen_loopback(int backlog, std::uint16_t& port) {
    // Binding to port 0 lets the system pick; on a failure the descriptor is still returned and
    // port is left as it was.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fd;
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

QuietUpstream::QuietUpstream(std::string reply, std::chrono::milliseconds trickle)
    : reply_(std::move(reply)), trickle_(trickle) {
    listener_ = listen_loopback(SOMAXCONN, port_);
    // Without the pipe no thread starts, and the destructor only closes descriptors.
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        return;
    thread_ = std::thread([this] { serve(); });
}

QuietUpstream::~QuietUpstream() {
    if (thread_.joinable()) {
        (void)::write(wake_[1], "x", 1);
        thread_.join();
    }
    // Closed only after the join, so the thread never polls a closed descriptor.
    for (int fd : {listener_, wake_[0], wake_[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

std::string QuietUpstream::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void QuietUpstream::serve() {
    struct Peer {
        int fd;
        std::string received;
        bool answered = false;
    };
    std::vector<Peer> peers;
    // With trickle set, every period sends one '#' to each answered peer; poll then waits until
    // the next one is due plus 1 ms, so with 40 ms left it waits 41. Otherwise wait stays -1 and
    // poll blocks until an event.
    auto next_trickle = std::chrono::steady_clock::now() + trickle_;
    while (true) {
        std::vector<pollfd> watched{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const Peer& peer : peers)
            watched.push_back({peer.fd, POLLIN, 0});
        int wait = -1;
        if (trickle_.count() > 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_trickle) {
                for (const Peer& peer : peers) {
                    if (peer.answered)
                        (void)::send(peer.fd, "#", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
                }
                next_trickle = now + trickle_;
            }
            wait = static_cast<int>(
                std::chrono::duration_cast<std::chrono::milliseconds>(next_trickle - now).count() + 1);
        }
        if (::poll(watched.data(), watched.size(), wait) < 0 && errno != EINTR)
            break;
        // Any event on the wake end ends serving, including that end closing.
        if (watched[0].revents)
            break;
        if (watched[1].revents & POLLIN) {
            if (const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                peers.push_back({fd, {}});
                ++accepted_;
                ++open_;
            }
        }
        // Entry i of watched matches peers[i - 2], because a peer accepted this round is appended
        // after watched was built and has no entry yet.
        for (std::size_t i = 2; i < watched.size(); ++i) {
            if (!watched[i].revents)
                continue;
            Peer& peer = peers[i - 2];
            char buffer[4096];
            const ssize_t n = ::recv(peer.fd, buffer, sizeof buffer, 0);
            // End of stream or an error: the peer is marked with -1 and removed after the loop, so
            // indexes stay aligned during it.
            if (n <= 0) {
                ::close(peer.fd);
                peer.fd = -1;
                --open_;
                continue;
            }
            peer.received.append(buffer, static_cast<std::size_t>(n));
            // Answered once the blank line ending the request head has arrived, so the reply goes
            // at most once per connection; an empty reply still marks the peer, which then gets
            // the trickle.
            if (!peer.answered && peer.received.find("\r\n\r\n") != std::string::npos) {
                peer.answered = true;
                if (!reply_.empty())
                    (void)::send(peer.fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
            }
        }
        std::erase_if(peers, [](const Peer& peer) { return peer.fd < 0; });
    }
    // Peers still open when the wake byte arrives are closed here.
    for (const Peer& peer : peers)
        ::close(peer.fd);
}

FullBacklog::FullBacklog() {
    // A backlog of 0 keeps the accept queue as short as the system allows, and nothing ever
    // accepts.
    listener_ = listen_loopback(0, port_);
    // Connections complete until the accept queue is full; the first that does not, fills it.
    for (int i = 0; i < 16; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            break;
        const timeval limit{0, 200 * 1000};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const bool connected = connect_socket(fd, port_);
        // Kept even when the connect did not finish; at most 16 sockets are made.
        waiting_.push_back(fd);
        if (!connected)
            break;
    }
}

FullBacklog::~FullBacklog() {
    for (int fd : waiting_)
        ::close(fd);
    if (listener_ >= 0)
        ::close(listener_);
}

std::string FullBacklog::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

std::size_t sockets_in_state(std::uint16_t port, std::string_view state) {
    // Only the IPv4 table is read; an unreadable file counts 0.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    char local_port[8];
    // The table shows ports as four uppercase hex digits, so port 8080 becomes ":1F90"; eight
    // bytes hold the colon, four digits and the terminator.
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, st;
        fields >> slot >> local >> remote >> st;
        // Any local address with that port matches, listeners and accepted sockets alike; state is
        // compared as text with the st column, so it must be given in the table's own form.
        if (local.ends_with(local_port) && st == state)
            ++count;
    }
    return count;
}

}  // namespace zephra_desktop::testing
