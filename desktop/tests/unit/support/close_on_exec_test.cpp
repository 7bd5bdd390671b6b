// socket(), socketpair() and pipe() as a library reaches them (through the process's dynamic symbol
// table, where the link puts the executable's own) and libcurl's open-socket hook: every descriptor is
// closed on exec, whatever the caller asked for.
#include "support/close_on_exec.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace zephra_desktop::support {
namespace {

using SocketFn = int(int, int, int);
using SocketPairFn = int(int, int, int, int*);
using PipeFn = int(int*);

// The definition a library's call binds to.
template <typename Fn>
Fn* library_symbol(const char* name) {
    return reinterpret_cast<Fn*>(::dlsym(RTLD_DEFAULT, name));
}

bool closed_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

bool non_blocking(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

TEST(CloseOnExec, WhatLibrariesOpenIsClosedOnExecAndKeepsTheFlagsAskedFor) {
    auto* socket_fn = library_symbol<SocketFn>("socket");
    auto* pair_fn = library_symbol<SocketPairFn>("socketpair");
    auto* pipe_fn = library_symbol<PipeFn>("pipe");
    ASSERT_NE(socket_fn, nullptr);
    ASSERT_NE(pair_fn, nullptr);
    ASSERT_NE(pipe_fn, nullptr);
    struct Case {
        std::string name;
        std::function<std::vector<int>()> open;
        bool non_blocking;
    };
    const auto one = [](int fd) { return fd < 0 ? std::vector<int>{} : std::vector<int>{fd}; };
    const auto two = [](int result, const int(&fds)[2]) {
        return result != 0 ? std::vector<int>{} : std::vector<int>{fds[0], fds[1]};
    };
    const Case cases[] = {
        {"a TCP socket (a connection)", [&] { return one(socket_fn(AF_INET, SOCK_STREAM, 0)); }, false},
        {"an IPv6 datagram socket (libcurl's probe)", [&] { return one(socket_fn(AF_INET6, SOCK_DGRAM, 0)); },
         false},
        {"a non-blocking unix socket",
         [&] { return one(socket_fn(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)); }, true},
        {"a socket pair (libcurl's wake-up pair)",
         [&] {
             int fds[2] = {-1, -1};
             return two(pair_fn(AF_UNIX, SOCK_STREAM, 0, fds), fds);
         },
         false},
        {"a non-blocking packet socket pair",
         [&] {
             int fds[2] = {-1, -1};
             return two(pair_fn(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), fds);
         },
         true},
        {"a pipe",
         [&] {
             int fds[2] = {-1, -1};
             return two(pipe_fn(fds), fds);
         },
         false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<int> fds = each.open();
        ASSERT_FALSE(fds.empty()) << std::strerror(errno);
        for (const int fd : fds) {
            EXPECT_TRUE(closed_on_exec(fd)) << fd;
            EXPECT_EQ(non_blocking(fd), each.non_blocking) << fd;
            ::close(fd);
        }
    }
}

TEST(CloseOnExec, RefusedCallsFailWithTheSystemsError) {
    errno = 0;
    EXPECT_EQ(library_symbol<SocketFn>("socket")(AF_UNIX, 0x7fff, 0), -1);
    EXPECT_EQ(errno, EINVAL);
    int fds[2] = {-1, -1};
    errno = 0;
    EXPECT_EQ(library_symbol<SocketPairFn>("socketpair")(AF_INET, SOCK_STREAM, 0, fds), -1);
    EXPECT_EQ(errno, EOPNOTSUPP);
}

TEST(CloseOnExec, LibcurlsConnectionSocketsAreClosedOnExec) {
    curl_sockaddr address{};
    address.family = AF_INET;
    address.socktype = SOCK_STREAM;
    address.protocol = IPPROTO_TCP;
    const curl_socket_t fd = open_socket_close_on_exec(nullptr, CURLSOCKTYPE_IPCXN, &address);
    ASSERT_NE(fd, CURL_SOCKET_BAD);
    EXPECT_TRUE(closed_on_exec(fd));
    ::close(fd);

    address.family = AF_UNSPEC + 0x7000;  // no such family
    EXPECT_EQ(open_socket_close_on_exec(nullptr, CURLSOCKTYPE_IPCXN, &address), CURL_SOCKET_BAD);
}

// What the program's launcher left open: every descriptor above the standard streams is marked, the
// streams are left as they are. In a child of its own, as it marks the whole process.
[[noreturn]] void mark_what_was_left_open() {
    int fds[2] = {-1, -1};
    const bool opened = ::pipe2(fds, 0) == 0 && !closed_on_exec(fds[0]) && !closed_on_exec(fds[1]);
    const int high = ::fcntl(fds[0], F_DUPFD, 900);  // far above the others
    mark_inherited_close_on_exec();
    const bool marked = closed_on_exec(fds[0]) && closed_on_exec(fds[1]) && closed_on_exec(high);
    std::_Exit(opened && high >= 900 && marked && !closed_on_exec(2) ? 0 : 1);
}

TEST(CloseOnExec, WhatTheLauncherLeftOpenIsMarkedAtTheStart) {
    EXPECT_EXIT(mark_what_was_left_open(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zephra_desktop::support
