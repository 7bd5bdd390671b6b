/*
 * Writes answers to a client socket without ever blocking. Bytes the socket refuses are queued in
 * PendingBytes, as copies or as views kept alive by a shared owner, and send_some later drains
 * them in order. send_or_keep makes one attempt over a list of parts and queues what is left, but
 * sends nothing new while older bytes wait, so output never reorders. append_head builds the
 * status line and headers with the body framing placed among them; send_whole, text_response and
 * no_room_answer build whole answers on top of it.
 */
#include "media/proxy_answer.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace zephra_desktop::media {

void PendingBytes::keep_copy(support::ByteView bytes) {
    if (bytes.empty())
        return;
    auto copy = std::make_shared<support::Bytes>(bytes.begin(), bytes.end());
    const support::ByteView view(copy->data(), copy->size());
    keep_shared(std::move(copy), view);
}

void PendingBytes::keep_shared(std::shared_ptr<const void> owner, support::ByteView bytes) {
    if (bytes.empty())
        return;
    pieces_.push_back({std::move(owner), bytes});
    size_ += bytes.size();
}

std::size_t PendingBytes::gather(std::span<iovec> parts) const {
    std::size_t n = 0;
    for (std::size_t i = first_; i < pieces_.size() && n < parts.size(); ++i)
        parts[n++] = iovec{const_cast<std::uint8_t*>(pieces_[i].bytes.data()), pieces_[i].bytes.size()};
    return n;
}

void PendingBytes::consume(std::size_t n) {
    size_ -= std::min(n, size_);
    while (n > 0 && first_ < pieces_.size()) {
        Piece& first = pieces_[first_];
        // A piece sent only in part keeps its owner and is narrowed to its unsent tail: 30 bytes
        // sent of a 100-byte piece leaves its last 70.
        if (n < first.bytes.size()) {
            first.bytes = first.bytes.subspan(n);
            return;
        }
        n -= first.bytes.size();
        first.owner.reset();  // what has left is let go at once
        ++first_;
    }
    // With every piece gone the list is emptied and first_ returns to 0, so later bytes start a
    // fresh list instead of queuing behind spent entries.
    if (first_ == pieces_.size())
        clear();
}

bool PendingBytes::send_some(int fd) {
    while (!empty()) {
        std::array<iovec, 16> parts{};
        msghdr message{};
        message.msg_iov = parts.data();
        message.msg_iovlen = gather(parts);
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            // A full socket is not a failure: true, with bytes still queued. Any other error means
            // the client has gone.
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        consume(static_cast<std::size_t>(sent));
    }
    return true;
}

bool send_or_keep(int fd, std::span<iovec> parts, PendingBytes& pending,
                  const std::shared_ptr<const void>& owner, std::size_t shared_part) {
    std::size_t first = 0;
    // Behind bytes already kept, nothing may overtake them.
    bool keep = !pending.empty();
    while (!keep && first < parts.size()) {
        // Empty parts, such as the chunk lines of an answer that is not chunked, are stepped over,
        // so when only empty parts remain the loop ends without another send.
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                keep = true;
                break;
            }
            return false;
        }
        // Moves past the parts sent whole and trims the one sent in part: with parts of 100, 0 and
        // 50 bytes and 120 sent, first ends on the third part, which moves on by 20 and keeps 30.
        auto left = static_cast<std::size_t>(sent);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    for (; first < parts.size(); ++first) {
        const support::ByteView rest(static_cast<const std::uint8_t*>(parts[first].iov_base),
                                     parts[first].iov_len);
        // Only the part named by shared_part keeps the owner's buffer alive instead of a copy;
        // every other part is copied.
        if (first == shared_part && owner)
            pending.keep_shared(owner, rest);
        else
            pending.keep_copy(rest);
    }
    return true;
}

void append_head(std::string& out, int status, const HeaderLines& headers,
                 std::optional<std::uint64_t> length, std::size_t length_at, bool head_only,
                 bool keep_alive) {
    out += "HTTP/1.1 ";
    support::append_decimal(out, static_cast<std::uint64_t>(status));
    out += ' ';
    out += std::string_view(
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
    out += "\r\n";
    const bool no_body = status_has_no_body(status);
    // Framing is written once, at header index length_at or after all headers. With length_at 1
    // and Content-Type, Cache-Control, the Content-Length line lands between them. A head-only
    // answer of unknown length gets no framing line.
    auto framing = [&] {
        if (no_body)
            return;
        if (length) {
            out += "Content-Length: ";
            support::append_decimal(out, *length);
            out += "\r\n";
        } else if (!head_only)
            out += "Transfer-Encoding: chunked\r\n";
    };
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i == length_at)
            framing();
        out += headers[i].first;
        out += ": ";
        out += headers[i].second;
        out += "\r\n";
    }
    if (length_at >= headers.size())
        framing();
    if (!keep_alive)
        out += "Connection: close\r\n";
    out += "\r\n";
}

void send_whole(ClientStream& out, int status, const HeaderLines& headers, std::string_view body) {
    if (out.write_head(status, headers, body.size()))
        out.write_body(support::as_bytes(body));
}

void send_whole(ClientStream& out, int status, const HeaderLines& headers, support::ByteView body,
                std::shared_ptr<const void> owner) {
    if (out.write_head(status, headers, body.size()))
        out.write_body(body, std::move(owner));
}

void text_response(ClientStream& out, int status, std::string_view message) {
    HeaderLines headers{{"Content-Type", "text/plain; charset=utf-8"}};
    headers.add_cors();
    send_whole(out, status, headers, message);
}

std::string_view no_room_answer() {
    // A function-local static, built on the first call and initialized once even across threads;
    // later calls only hand out a view of it.
    static const std::string text = [] {
        HeaderLines headers{{"Content-Type", "text/plain; charset=utf-8"}};
        headers.add_cors();
        std::string answer;
        append_head(answer, 503, headers, kNoRoomText.size(), static_cast<std::size_t>(-1), false, false);
        answer += kNoRoomText;
        return answer;
    }();
    return text;
}

}  // namespace zephra_desktop::media
