#pragma once
// The descriptors a process holds, read from /proc: what each names, whether it is closed on exec,
// and for a TCP socket its two ports; whether two descriptors of two processes are one open file (the
// same socket, pipe or file position: inherited or handed over, not opened twice).
#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zephra_desktop::testing {

// A TCP socket's ends, from the process's /proc/<pid>/net/tcp and tcp6.
struct TcpEnds {
    std::uint16_t local_port = 0;
    std::uint16_t remote_port = 0;  // 0 for a listener
    bool listening = false;
};

struct Descriptor {
    int number = -1;
    std::string target;  // as /proc/<pid>/fd/<number> names it: "socket:[123]", "pipe:[45]", a path
    bool close_on_exec = false;
    bool read_only = false;
    std::optional<TcpEnds> tcp;
};

// Socket ("socket:[inode]") -> ends, from the TCP tables of `pid`'s network namespace.
std::map<std::string, TcpEnds> tcp_sockets(pid_t pid);

// Every descriptor of `pid` (none once it has gone), in order of number.
std::vector<Descriptor> descriptors_of(pid_t pid);
// Those of the calling process.
std::vector<Descriptor> own_descriptors();

// Those of `now` that are not in `before` (by number and target).
std::vector<Descriptor> opened_since(const std::vector<Descriptor>& before,
                                     const std::vector<Descriptor>& now);

// Whether descriptor `a_fd` of `a` and `b_fd` of `b` are one open file (kcmp; where the system has no
// kcmp, the same socket or pipe).
bool same_open_file(pid_t a, const Descriptor& a_fd, pid_t b, const Descriptor& b_fd);

// "7 socket:[123] (tcp 41234 -> 8080)", one per line, for a failure message.
std::string describe(const std::vector<Descriptor>& descriptors);

}  // namespace zephra_desktop::testing
