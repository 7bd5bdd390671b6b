/*
 * Gives descriptors the program does not open itself the close-on-exec flag: libcurl's sockets as
 * they are made, and inherited ones in one close_range call or, failing that, one by one from the
 * /proc/self/fd listing.
 */
#include "support/close_on_exec.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

namespace zephra_desktop::support {

curl_socket_t open_socket_close_on_exec(void*, curlsocktype, curl_sockaddr* address) {
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
}

void mark_inherited_close_on_exec() {
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    // A kernel before 5.11: one by one.
    DIR* folder = ::opendir("/proc/self/fd");
    if (!folder)
        return;
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // Entries such as "." parse no digits and leave end at the name's start; descriptors 0 to
        // 2 and the listing's own, which closedir closes, are left alone.
        if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own)
            ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    ::closedir(folder);
}

}  // namespace zephra_desktop::support
