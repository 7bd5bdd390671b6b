#pragma once
// How the proxy writes an answer to its client: the head built in one piece, the body with a declared
// length or chunked, and the head sent together with the first piece of the body.
#include <sys/uio.h>

#include <array>
#include <boost/beast/http/status.hpp>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/bytes.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

using HeaderLine = std::pair<std::string_view, std::string_view>;

// The header lines of one answer, in order, held without copies: the texts only have to last until
// the head is written.
class HeaderLines {
  public:
    HeaderLines() = default;
    HeaderLines(std::initializer_list<HeaderLine> lines) {
        for (const HeaderLine& line : lines)
            add(line.first, line.second);
    }
    void add(std::string_view name, std::string_view value) {
        assert(size_ < lines_.size());
        lines_[size_++] = {name, value};
    }
    void add_cors() {
        add("Access-Control-Allow-Origin", "*");
        add("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        add("Access-Control-Allow-Headers", "*");
    }
    std::size_t size() const { return size_; }
    const HeaderLine& operator[](std::size_t i) const { return lines_[i]; }

  private:
    std::array<HeaderLine, 8> lines_{};
    std::size_t size_ = 0;
};

// Writes all of `parts` to a blocking socket; false when the client has gone.
bool send_all(int fd, std::span<iovec> parts);

// Writes one answer to the client socket: the head, then the body with a declared length or chunked.
// A head with a body to follow waits for the first piece of it, so that both leave in one write: a
// small answer is then one segment and one wake-up of the client, not two.
class ClientStream {
  public:
    // `fd` is a blocking socket: the connection is outside Asio while it is answered.
    ClientStream(int fd, bool head_only, bool keep_alive)
        : fd_(fd), head_only_(head_only), keep_alive_(keep_alive) {}

    // Content-Length (or the chunked framing) goes in at `length_at` among the headers, else last.
    bool write_head(int status, const HeaderLines& headers, std::optional<std::uint64_t> length,
                    std::size_t length_at = static_cast<std::size_t>(-1)) {
        std::string& out = held_;
        out.clear();
        out.reserve(kHeadRoom);
        out += "HTTP/1.1 ";
        support::append_decimal(out, static_cast<std::uint64_t>(status));
        out += ' ';
        out += std::string_view(
            boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status)));
        out += "\r\n";
        const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
        auto framing = [&] {
            if (no_body)
                return;
            if (length) {
                out += "Content-Length: ";
                support::append_decimal(out, *length);
                out += "\r\n";
            } else if (!head_only_)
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
        chunked_ = !no_body && !length && !head_only_;
        left_ = no_body || head_only_ ? std::optional<std::uint64_t>(0) : length;
        if (!keep_alive_)
            out += "Connection: close\r\n";
        out += "\r\n";
        head_written_ = true;
        const bool body_follows = !head_only_ && !no_body && (!length || *length > 0);
        return body_follows ? ok_ : flush();
    }

    // Sends the held head, if any, together with these bytes.
    bool write_body(support::ByteView bytes) {
        if (head_only_ || bytes.empty())
            return flush();
        if (!ok_)
            return false;
        // Never past the declared length: the client would read the rest as the next answer.
        if (left_ && bytes.size() > *left_) {
            fail();
            return false;
        }
        if (left_)
            *left_ -= bytes.size();
        char size_line[24];
        std::size_t size_length = 0;
        if (chunked_)
            size_length = static_cast<std::size_t>(
                fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", bytes.size()).size);
        std::array<iovec, 4> parts{
            iovec{held_.data(), held_.size()}, iovec{size_line, size_length},
            iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
            iovec{const_cast<char*>("\r\n"), chunked_ ? std::size_t{2} : std::size_t{0}}};
        ok_ = send_all(fd_, parts);
        held_.clear();
        return ok_;
    }

    bool finish() {
        if (left_ && *left_ > 0) {  // short of the declared length: the client must see it cut
            fail();
            return false;
        }
        if (chunked_ && !head_only_)
            held_ += "0\r\n\r\n";
        return flush();
    }

    // Sends what is held (a head whose body never came).
    bool flush() {
        if (held_.empty() || !ok_)
            return ok_;
        std::array<iovec, 1> parts{iovec{held_.data(), held_.size()}};
        ok_ = send_all(fd_, parts);
        held_.clear();
        return ok_;
    }

    bool head_written() const { return head_written_; }
    bool ok() const { return ok_; }
    bool head_only() const { return head_only_; }
    // The body ends short: the head goes out if it has not, and the connection closes.
    void fail() {
        flush();
        ok_ = false;
    }

  private:
    static constexpr std::size_t kHeadRoom = 512;  // a usual head, built without growing

    int fd_;
    bool head_only_;
    bool keep_alive_;
    bool chunked_ = false;
    std::optional<std::uint64_t> left_;  // body bytes still owed under a declared length
    bool head_written_ = false;
    bool ok_ = true;
    std::string held_;
};

void send_whole(ClientStream& out, int status, const HeaderLines& headers, std::string_view body);

void text_response(ClientStream& out, int status, std::string_view message);

}  // namespace zephra_desktop::media
