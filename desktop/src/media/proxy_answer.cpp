#include "media/proxy_answer.h"

#include <sys/socket.h>

#include <cerrno>

namespace zephra_desktop::media {

// Writes all of `parts` to a blocking socket; false when the client has gone.
bool send_all(int fd, std::span<iovec> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

void send_whole(ClientStream& out, int status, const HeaderLines& headers, std::string_view body) {
    if (out.write_head(status, headers, body.size()))
        out.write_body(support::as_bytes(body));
}

void text_response(ClientStream& out, int status, std::string_view message) {
    HeaderLines headers{{"Content-Type", "text/plain; charset=utf-8"}};
    headers.add_cors();
    send_whole(out, status, headers, message);
}

}  // namespace zephra_desktop::media
