/*
 * Floods a Unix stream socket from a thread of its own. The thread connects again and again, sends
 * an unterminated JSON prefix on each connection and keeps the descriptors in a bounded queue.
 * stop() clears flooding_ and joins the thread, which then closes whatever it still holds.
 */
#include "support/hand_off_flood.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <deque>

namespace zephra_desktop::testing {

namespace fs = std::filesystem;

fs::path hand_off_socket_in(const fs::path& dir) {
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().extension() == ".sock")
            return entry.path();
    }
    return {};
}

HandOffFlood::HandOffFlood(const fs::path& socket_path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address is value-initialised and the copy is capped one short of the field, so the path
    // always ends in a zero byte, truncated if too long.
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    thread_ = std::thread([this, address] {
        std::deque<int> held;
        while (flooding_) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            // A failed connect is retried at once with a fresh socket.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd);
                continue;
            }
            (void)::send(fd, "{\"args\":[", 9, MSG_NOSIGNAL);
            held.push_back(fd);
            ++opened_;
            // Once more than 256 are held, the oldest is closed, so 256 stay open between
            // iterations.
            if (held.size() > 256) {
                ::close(held.front());
                held.pop_front();
            }
        }
        for (int fd : held)
            ::close(fd);
    });
}

void HandOffFlood::stop() {
    // The thread notices at its next check of flooding_; the join waits for it to close every held
    // descriptor.
    flooding_ = false;
    if (thread_.joinable())
        thread_.join();
}

}  // namespace zephra_desktop::testing
