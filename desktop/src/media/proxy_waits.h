#pragma once
// The waits of an answer on a thread of the run, and what they hold: the watch for a client that
// leaves, an upstream transfer's descriptors, and a body collected whole before its answer.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "media/proxy_run.h"
#include "support/log.h"

namespace zephra_desktop::media {

// Marks the connection's wait for the watcher: a client that leaves ends it.
class WatchMark {
  public:
    WatchMark(ProxyContext::Run& run, Connection& connection) : run_(run), connection_(connection) {
        run_.start_watching(connection_);
    }
    ~WatchMark() { run_.stop_watching(connection_); }
    WatchMark(const WatchMark&) = delete;
    WatchMark& operator=(const WatchMark&) = delete;

  private:
    ProxyContext::Run& run_;
    Connection& connection_;
};

// An upstream transfer's wait, watched for a client that leaves, with the descriptors the transfer
// holds besides the client's socket. `held` is false when the proxy's share had no room for them.
class UpstreamWait {
  public:
    UpstreamWait(ProxyContext::Run& run, Connection& connection)
        : watched_(run, connection), descriptors_(*run.descriptors, connection) {
        held_ = descriptors_.hold(kTransferDescriptors);
    }
    bool held() const { return held_; }

  private:
    WatchMark watched_;
    Held descriptors_;
    bool held_ = false;
};

// A body collected before its answer, held from the run's budget of bytes kept for clients as it
// grows. `let_go` when the budget had no room for it.
template <class Body>
class CollectedBody {
  public:
    CollectedBody(ProxyContext::Run& run, Connection& connection, std::size_t limit)
        : held_(*run.held_bytes, connection), connection_(connection), limit_(limit) {}
    // At the head: a declared length within the limit is held and reserved at once.
    bool expect(std::optional<std::uint64_t> length) {
        if (!length || *length > limit_)
            return true;
        if (!held_.hold(static_cast<std::size_t>(*length))) {
            let_go = true;
            return false;
        }
        body.reserve(static_cast<std::size_t>(*length));
        return true;
    }
    // False when the piece would pass the limit (`too_large`) or the budget has no room (`let_go`).
    bool append(support::ByteView bytes) {
        connection_.note_upstream(bytes.size());
        if (body.size() + bytes.size() > limit_) {
            too_large = true;
            return false;
        }
        if constexpr (std::is_same_v<Body, PlaylistText>)
            body.append(support::as_text(bytes));
        else
            body.insert(body.end(), bytes.begin(), bytes.end());
        if (!held_.hold(std::max(held_.amount(), body.capacity()))) {
            let_go = true;
            return false;
        }
        return true;
    }
    // The body is gone (freed, or handed on to what holds its own).
    void release() { held_.release(); }

    Body body;
    bool too_large = false;
    bool let_go = false;

  private:
    Held held_;
    Connection& connection_;
    std::size_t limit_;
};

// A request for which nobody could make room: refused with a 503 (no_room_answer()'s text) that ends
// its connection when its answer has not begun; an answer that has begun is cut short.
inline void refuse_for_room(ClientStream& out) {
    if (out.head_written()) {
        out.fail();
        return;
    }
    out.close_after();
    text_response(out, 503, kNoRoomText);
}

// A client let go because what it needs (bytes kept for clients, descriptors of the proxy's share) is
// all taken by connections that move more.
inline void let_go(ClientStream& out) {
    support::logger(kLogTarget)->warn("local proxy let a client go: too much waits for clients");
    refuse_for_room(out);
}

}  // namespace zephra_desktop::media
