#include "support/close_on_exec.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// The executable's own definitions of the three calls, which every library of the process reaches
// through the dynamic symbol table (the link exports them: support/CMakeLists.txt). Each is the
// system call itself with the flag added: no state, nothing that is not async-signal-safe, so they may
// run anywhere the C library's would, in a child between fork and exec too.
extern "C" {

int socket(int domain, int type, int protocol) noexcept {
    return static_cast<int>(::syscall(SYS_socket, domain, type | SOCK_CLOEXEC, protocol));
}

int socketpair(int domain, int type, int protocol, int fds[2]) noexcept {
    return static_cast<int>(::syscall(SYS_socketpair, domain, type | SOCK_CLOEXEC, protocol, fds));
}

int pipe(int fds[2]) noexcept {
    return ::pipe2(fds, O_CLOEXEC);
}

}  // extern "C"

namespace zephra_desktop::support {

curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

}  // namespace zephra_desktop::support
