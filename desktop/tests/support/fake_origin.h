#pragma once
// A download origin on loopback: one resource served with ETag and Last-Modified, honouring
// "Range: bytes=N-" and If-Range the way a standard server does, or misbehaving on request (ignoring
// the range, a missing or shifted Content-Range, a wrong length, a body cut short, a head that never
// comes), paced in chunks when a test needs time to pass between them.
//
//   FakeOrigin origin;
//   origin.set_content(bytes);                 // new content gets a new ETag
//   origin.url()                               // "http://127.0.0.1:{port}/episode.mp4"
//   origin.range_requests()                    // the Range header of every request, "" when none
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace zephra_desktop::testing {

class FakeOrigin {
  public:
    enum class RangeMode {
        Honour,          // 206 with the right Content-Range and length; 416 past the end
        Ignore,          // 200 with the whole body
        NoContentRange,  // 206 without Content-Range
        Shifted,         // 206 whose range starts one byte later than asked
        StarLength,      // 206 with "bytes N-M/*"
        WrongLength,     // 206 declaring one byte more than the range holds
    };

    explicit FakeOrigin(std::string path = "/episode.mp4");

    // New content: a new ETag and Last-Modified, so If-Range from an earlier run no longer matches.
    void set_content(std::string body);
    void set_range_mode(RangeMode mode);
    // Writes the body in pieces of `bytes`, sleeping `gap` between them.
    void set_pacing(std::size_t bytes, std::chrono::milliseconds gap);
    // Declares the whole length but sends only the first `bytes` of this answer, then closes.
    void set_cut_after(std::optional<std::size_t> bytes);
    // Accepts the request and never answers (until the server stops).
    void set_silent(bool silent);
    // Declares no length (chunked body).
    void set_chunked(bool chunked);
    // Called after each piece is written, with the count written so far in this answer.
    void set_after_piece(std::function<void(std::size_t written)> hook);

    std::string url() const;
    std::string content() const;
    std::string etag() const;
    std::vector<std::string> range_requests() const;
    std::vector<RecordedRequest> journal() const { return server_.journal(); }
    HttpServer& server() { return server_; }

  private:
    void handle(const RecordedRequest& request, Responder& out);

    mutable std::mutex mutex_;
    std::string path_;
    std::shared_ptr<const std::string> body_ = std::make_shared<const std::string>();
    int version_ = 0;
    RangeMode mode_ = RangeMode::Honour;
    std::size_t piece_ = 64 * 1024;
    std::chrono::milliseconds gap_{0};
    std::optional<std::size_t> cut_after_;
    bool silent_ = false;
    bool chunked_ = false;
    std::function<void(std::size_t)> after_piece_;
    HttpServer server_;
};

}  // namespace zephra_desktop::testing
