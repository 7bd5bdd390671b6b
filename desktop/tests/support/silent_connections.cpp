#include "support/silent_connections.h"

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace zephra_desktop::testing {

bool connect_socket(int fd, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

int connect_loopback(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect_socket(fd, port))
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

DescriptorsUsedUp::DescriptorsUsedUp(std::uint16_t port) : late_(::socket(AF_INET, SOCK_STREAM, 0)) {
    const int lowest_free = ::dup(0);
    ::close(lowest_free);
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = static_cast<rlim_t>(lowest_free + 40);
    ::setrlimit(RLIMIT_NOFILE, &limit);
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

void DescriptorsUsedUp::free_idle() {
    for (int fd : idle_)
        ::close(fd);
    idle_.clear();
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
