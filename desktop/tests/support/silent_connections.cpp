#include "support/silent_connections.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zephra_desktop::testing {

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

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

}  // namespace zephra_desktop::testing
