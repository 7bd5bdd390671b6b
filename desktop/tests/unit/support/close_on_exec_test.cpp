// libcurl's open-socket hook and the marking of what the launcher left open. (The executable's own
// definitions of the C library's calls have a test program of their own: close_on_exec_calls_test.)
#include "support/close_on_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace zephra_desktop::support {
namespace {

bool closed_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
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
