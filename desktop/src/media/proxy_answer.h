#pragma once
// How the proxy writes an answer to its client: the head built in one piece, the body with a declared
// length or chunked, and the head sent together with the first piece of the body.
//
// Sends never block. What the client's socket has no room for is kept, in order, until the connection
// can take it (ClientStream::held()); a streamed answer then stops producing, and what it still owes
// comes from its AnswerRest once the client has taken what was kept.
#include <sys/uio.h>

#include <array>
#include <atomic>
#include <boost/beast/http/status.hpp>
#include <cassert>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Bytes an answer owes its client that the socket had no room for, in order. Each piece is kept alive
// by its owner: a copy of its own, or the buffer it came from (a cached image, a rewritten playlist).
class PendingBytes {
  public:
    bool empty() const { return first_ == pieces_.size(); }
    std::size_t size() const { return size_; }
    void keep_copy(support::ByteView bytes);
    void keep_shared(std::shared_ptr<const void> owner, support::ByteView bytes);
    // The first pieces as send buffers, at most `parts.size()` of them; gives how many.
    std::size_t gather(std::span<iovec> parts) const;
    // `n` bytes have left.
    void consume(std::size_t n);
    // Sends what the socket takes now, without waiting; false when the client has gone.
    bool send_some(int fd);
    void clear() {
        pieces_.clear();
        first_ = 0;
        size_ = 0;
    }

  private:
    struct Piece {
        std::shared_ptr<const void> owner;
        support::ByteView bytes;
    };
    // Allocates nothing while nothing is kept, as for most answers.
    std::vector<Piece> pieces_;
    std::size_t first_ = 0;  // the pieces before it have left
    std::size_t size_ = 0;
};

// Writes the parts to a socket without waiting: what does not fit is kept in `pending` (parts[i]
// shared with `owner` when `shared_part` is i, else copied). False when the client has gone.
bool send_or_keep(int fd, std::span<iovec> parts, PendingBytes& pending,
                  const std::shared_ptr<const void>& owner = nullptr, std::size_t shared_part = SIZE_MAX);

// Whether an answer of `status` has no body at all (1xx, 204, 304): no framing either.
constexpr bool status_has_no_body(int status) {
    return status == 204 || status == 304 || (status >= 100 && status < 200);
}

// Appends an answer's head: the status line, the headers with Content-Length (or the chunked framing)
// at `length_at` among them, else last, "Connection: close" when the connection ends with it, and the
// blank line.
void append_head(std::string& out, int status, const HeaderLines& headers,
                 std::optional<std::uint64_t> length, std::size_t length_at, bool head_only, bool keep_alive);

// Who answers a connection's request: the connection itself, or, when it gives way for lack of room
// before its answer began, the one that cut it, with a refusal (no_room_answer()). Whichever claims the
// request first writes; the other writes nothing. Claimed from any thread.
class RequestClaim {
  public:
    // Bytes of a request have been read, or may come (a new connection).
    void asked() { move(Stage::Idle, Stage::Asked); }
    // The last answer has left whole and nothing of the next request has been read.
    void idle() { move(Stage::Answered, Stage::Idle); }
    // The connection's own answer begins; false when the request was refused meanwhile.
    bool answer() {
        Stage seen = stage_.load(std::memory_order_acquire);
        while (seen != Stage::Refused) {
            if (seen == Stage::Answered || stage_.compare_exchange_weak(seen, Stage::Answered))
                return true;
        }
        return false;
    }
    // Claims the request for a refusal: true when one is asked (or, between requests, the next one
    // `waiting` unread in the socket) and no answer to it has begun.
    bool refuse(bool waiting) {
        Stage seen = stage_.load(std::memory_order_acquire);
        while (seen == Stage::Asked || (seen == Stage::Idle && waiting)) {
            if (stage_.compare_exchange_weak(seen, Stage::Refused))
                return true;
        }
        return false;
    }

  private:
    enum class Stage { Idle, Asked, Answered, Refused };
    void move(Stage from, Stage to) { stage_.compare_exchange_strong(from, to); }
    std::atomic<Stage> stage_{Stage::Asked};
};

// The text of the 503 that a request the proxy has no room for gets, where no answer has begun.
inline constexpr std::string_view kNoRoomText = "the proxy has no room for this request";
// That refusal whole, head and text, as one write: it closes its connection.
std::string_view no_room_answer();

// Writes one answer to the client socket: the head, then the body with a declared length or chunked.
// A head with a body to follow waits for the first piece of it, so that both leave in one write: a
// small answer is then one segment and one wake-up of the client, not two.
class ClientStream {
  public:
    // `claim`, when given, is claimed by the head: a request refused meanwhile gets nothing from here.
    ClientStream(int fd, bool head_only, bool keep_alive, RequestClaim* claim = nullptr)
        : fd_(fd), head_only_(head_only), keep_alive_(keep_alive), claim_(claim) {}
    ClientStream(const ClientStream&) = delete;
    ClientStream& operator=(const ClientStream&) = delete;

    // Content-Length (or the chunked framing) goes in at `length_at` among the headers, else last.
    bool write_head(int status, const HeaderLines& headers, std::optional<std::uint64_t> length,
                    std::size_t length_at = static_cast<std::size_t>(-1)) {
        if (claim_ && !claim_->answer()) {
            ok_ = false;
            return false;
        }
        head_.clear();
        head_.reserve(kHeadRoom);
        append_head(head_, status, headers, length, length_at, head_only_, keep_alive_);
        const bool no_body = status_has_no_body(status);
        chunked_ = !no_body && !length && !head_only_;
        left_ = no_body || head_only_ ? std::optional<std::uint64_t>(0) : length;
        head_written_ = true;
        const bool body_follows = !head_only_ && !no_body && (!length || *length > 0);
        return body_follows ? ok_ : flush();
    }

    // Sends the held head, if any, together with these bytes; what the socket takes no more of is
    // copied and kept.
    bool write_body(support::ByteView bytes) { return write_body(bytes, nullptr); }
    // The same, keeping `owner` (which holds the bytes) instead of a copy.
    bool write_body(support::ByteView bytes, std::shared_ptr<const void> owner) {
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
            iovec{head_.data(), head_.size()}, iovec{size_line, size_length},
            iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
            iovec{const_cast<char*>("\r\n"), chunked_ ? std::size_t{2} : std::size_t{0}}};
        ok_ = send_or_keep(fd_, parts, pending_, owner, owner ? 2 : SIZE_MAX);
        head_.clear();
        return ok_;
    }

    bool finish() {
        if (left_ && *left_ > 0) {  // short of the declared length: the client must see it cut
            fail();
            return false;
        }
        if (chunked_ && !head_only_)
            head_ += "0\r\n\r\n";
        return flush();
    }

    // Sends what is held (a head whose body never came).
    bool flush() {
        if (head_.empty() || !ok_)
            return ok_;
        std::array<iovec, 1> parts{iovec{head_.data(), head_.size()}};
        ok_ = send_or_keep(fd_, parts, pending_);
        head_.clear();
        return ok_;
    }

    bool head_written() const { return head_written_; }
    // The connection ends after this answer (its head says so); before the head is written.
    void close_after() { keep_alive_ = false; }
    bool keep_alive() const { return keep_alive_; }
    bool ok() const { return ok_; }
    bool head_only() const { return head_only_; }
    // The client's socket has taken no more: the kept bytes wait for it, and nothing more is produced
    // until they have left.
    bool held() const { return !pending_.empty(); }
    PendingBytes& pending() { return pending_; }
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
    RequestClaim* claim_;
    bool chunked_ = false;
    std::optional<std::uint64_t> left_;  // body bytes still owed under a declared length
    bool head_written_ = false;
    bool ok_ = true;
    std::string head_;  // the head, held until the first piece of the body
    PendingBytes pending_;
};

// The rest of a streamed answer whose client had no room for more: once the client has taken what
// was kept, pump() goes on. It gives true once the answer is complete (or cut), false when the
// client has no room again (ClientStream::held()).
class AnswerRest {
  public:
    virtual ~AnswerRest() = default;
    virtual bool pump(ClientStream& out) = 0;
};

void send_whole(ClientStream& out, int status, const HeaderLines& headers, std::string_view body);
// The same with a body that `owner` keeps alive, kept without a copy while the client takes it.
void send_whole(ClientStream& out, int status, const HeaderLines& headers, support::ByteView body,
                std::shared_ptr<const void> owner);

void text_response(ClientStream& out, int status, std::string_view message);

}  // namespace zephra_desktop::media
