#pragma once
// Loopback clients that connect and then go quiet, the way a hostile local process ties a server up.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace zephra_desktop::testing {

// A descriptor connected to 127.0.0.1:`port` (close-on-exec), or -1.
int connect_loopback(std::uint16_t port);

// Connects the socket `fd` to 127.0.0.1:`port`; false when it could not.
bool connect_socket(int fd, std::uint16_t port);

// The process out of descriptors: its limit lowered to 40 above those in use, then loopback
// connections to `port` opened until none is left (the server's accepts, in the same process, run
// out first). `late()` is a socket made before, not yet connected.
class DescriptorsUsedUp {
  public:
    explicit DescriptorsUsedUp(std::uint16_t port);
    ~DescriptorsUsedUp();
    DescriptorsUsedUp(const DescriptorsUsedUp&) = delete;
    DescriptorsUsedUp& operator=(const DescriptorsUsedUp&) = delete;

    int late() const { return late_; }
    // Closes the connections that used the descriptors up.
    void free_idle();

  private:
    int late_ = -1;
    std::vector<int> idle_;
};

// `count` connections to 127.0.0.1:`port` that each send `text` (half a request head, say) and then
// nothing more; all are closed with it.
class SilentConnections {
  public:
    SilentConnections(std::uint16_t port, int count, std::string_view text);
    ~SilentConnections();
    SilentConnections(const SilentConnections&) = delete;
    SilentConnections& operator=(const SilentConnections&) = delete;

    // How many connected.
    std::size_t connected() const;

  private:
    std::vector<int> fds_;
};

// `count` connections to 127.0.0.1:`port` with a small receive buffer that send `request` and never read
// a byte of the answers: with `again`, they send it over and over (pipelining) until their socket
// takes no more.
class StalledReaders {
  public:
    StalledReaders(std::uint16_t port, int count, std::string_view request, bool again,
                   int receive_buffer = 2048);
    ~StalledReaders();
    StalledReaders(const StalledReaders&) = delete;
    StalledReaders& operator=(const StalledReaders&) = delete;

    // How many connected.
    std::size_t connected() const;
    // How many have received some of their answers (which they leave unread).
    std::size_t answered() const;
    // How many the server has closed (its end of the connection has finished or been reset).
    std::size_t closed_by_server() const;
    // Waits up to `limit` for the server to close all of them; gives how many it closed.
    std::size_t wait_closed(std::chrono::milliseconds limit) const;

  private:
    std::vector<int> fds_;
};

// An upstream on loopback that accepts every connection, reads what comes, sends `reply` once a
// request head has come (nothing when it is empty) and then goes quiet, as an origin that has not sent
// a segment yet does; or, with a `trickle` period, sends one more byte ("#") every period, as an
// origin that keeps a body from ever ending. It closes a connection once its peer has.
class QuietUpstream {
  public:
    explicit QuietUpstream(std::string reply = {},
                           std::chrono::milliseconds trickle = std::chrono::milliseconds(0));
    ~QuietUpstream();
    QuietUpstream(const QuietUpstream&) = delete;
    QuietUpstream& operator=(const QuietUpstream&) = delete;

    std::string url(std::string_view path) const;
    // Connections accepted so far, and those their peers have not closed.
    std::size_t accepted() const { return accepted_.load(); }
    std::size_t open() const { return open_.load(); }

  private:
    void serve();
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::string reply_;
    std::chrono::milliseconds trickle_;
    std::atomic<std::size_t> accepted_{0};
    std::atomic<std::size_t> open_{0};
    std::thread thread_;
};

// A loopback listener whose backlog is full and that never accepts: a connection to it never completes.
class FullBacklog {
  public:
    FullBacklog();
    ~FullBacklog();
    FullBacklog(const FullBacklog&) = delete;
    FullBacklog& operator=(const FullBacklog&) = delete;
    std::string url(std::string_view path) const;

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> waiting_;
};

// Sockets to or from 127.0.0.1:`port` (its listener's side: the local port) in a TCP state of
// /proc/net/tcp ("08" is CLOSE-WAIT, "04" FIN-WAIT-1).
std::size_t sockets_in_state(std::uint16_t port, std::string_view state);

}  // namespace zephra_desktop::testing
