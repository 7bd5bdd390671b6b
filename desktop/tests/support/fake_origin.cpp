/*
 * Serves one body over the test HTTP server at a single path, with behaviour chosen by setters
 * that tests may call while requests are in flight. The constructor routes the path to handle, and
 * each setter stores its value under mutex_. handle copies every setting under that lock once per
 * request, so a change applies from the next request on. It then parses an open-ended Range,
 * checks If-Range against the current ETag and Last-Modified, picks the status and headers for the
 * RangeMode, and writes the body in paced pieces.
 */
#include "support/fake_origin.h"

#include <fmt/format.h>

#include <charconv>

namespace zephra_desktop::testing {

FakeOrigin::FakeOrigin(std::string path) : path_(std::move(path)) {
    // The route captures this, so the server may dispatch to handle only while this FakeOrigin is
    // alive.
    server_.route(path_, [this](const RecordedRequest& request, Responder& out) { handle(request, out); });
}

void FakeOrigin::set_content(std::string body) {
    std::lock_guard lock(mutex_);
    body_ = std::make_shared<const std::string>(std::move(body));
    // Bumping version_ changes both validators at once: version 2 gives ETag "v2" and a
    // Last-Modified on day 03.
    ++version_;
}

void FakeOrigin::set_range_mode(RangeMode mode) {
    std::lock_guard lock(mutex_);
    mode_ = mode;
}

void FakeOrigin::set_pacing(std::size_t bytes, std::chrono::milliseconds gap) {
    std::lock_guard lock(mutex_);
    piece_ = bytes;
    gap_ = gap;
}

void FakeOrigin::set_cut_after(std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    cut_after_ = bytes;
}

void FakeOrigin::set_silent(bool silent) {
    std::lock_guard lock(mutex_);
    silent_ = silent;
}

void FakeOrigin::set_chunked(bool chunked) {
    std::lock_guard lock(mutex_);
    chunked_ = chunked;
}

void FakeOrigin::set_after_piece(std::function<void(std::size_t)> hook) {
    std::lock_guard lock(mutex_);
    after_piece_ = std::move(hook);
}

std::string FakeOrigin::content() const {
    std::lock_guard lock(mutex_);
    return *body_;
}

std::string FakeOrigin::url() const {
    return server_.url(path_);
}

std::string FakeOrigin::etag() const {
    std::lock_guard lock(mutex_);
    return fmt::format("\"v{}\"", version_);
}

std::vector<std::string> FakeOrigin::range_requests() const {
    std::vector<std::string> out;
    for (const auto& request : server_.journal())
        out.push_back(request.header("Range").value_or(""));
    return out;
}

void FakeOrigin::handle(const RecordedRequest& request, Responder& out) {
    std::unique_lock lock(mutex_);
    // Shared, not copied: a large body is served to many requests.
    const auto shared_body = body_;
    const std::string_view body = *shared_body;
    const std::string etag = fmt::format("\"v{}\"", version_);
    // One day per version, so every version has a Last-Modified of its own.
    const std::string modified = fmt::format("Mon, {:02} Jan 2024 00:00:00 GMT", 1 + version_ % 28);
    const RangeMode mode = mode_;
    const std::size_t piece = piece_;
    const auto gap = gap_;
    const auto cut_after = cut_after_;
    const bool silent = silent_;
    const bool chunked = chunked_;
    const auto after_piece = after_piece_;
    // The lock is released before any writing, so pauses and slow clients never hold it and
    // setters can run meanwhile. The shared_ptr copy keeps this body alive if set_content replaces
    // it mid-answer.
    lock.unlock();

    if (silent) {
        // Holds the connection for an hour without sending a status line, then closes it.
        out.pause(std::chrono::hours(1));
        out.close();
        return;
    }

    std::optional<std::uint64_t> from;
    if (auto range = request.header("Range");
        range && range->starts_with("bytes=") && range->ends_with("-")) {
        std::uint64_t value = 0;
        // Strips "bytes=" and the trailing "-": "bytes=400-" gives "400". Forms such as
        // "bytes=0-99", "bytes=-500", "bytes=-" or digits followed by other text leave from empty,
        // and the request is then served whole with 200.
        auto digits = std::string_view(*range).substr(6, range->size() - 7);
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (error == std::errc() && end == digits.data() + digits.size())
            from = value;
    }
    // A validator that no longer matches asks for the whole, current representation.
    if (auto if_range = request.header("If-Range");
        from && if_range && *if_range != etag && *if_range != modified)
        from.reset();

    HeaderList headers{{"ETag", etag}, {"Last-Modified", modified}, {"Accept-Ranges", "bytes"}};
    int status = 200;
    std::size_t start = 0;
    std::optional<std::uint64_t> length = body.size();
    if (from && mode != RangeMode::Ignore) {
        // Only Honour refuses a start at or past the end. The other modes clamp start to the body
        // size and send a 206 with an empty body.
        if (*from >= body.size() && mode == RangeMode::Honour) {
            out.send(416, {{"Content-Range", fmt::format("bytes */{}", body.size())}}, "");
            return;
        }
        status = 206;
        start = static_cast<std::size_t>(std::min<std::uint64_t>(*from, body.size()));
        length = body.size() - start;
        // For an empty body last is 0 rather than wrapping below zero.
        const std::size_t last = body.empty() ? 0 : body.size() - 1;
        switch (mode) {
            case RangeMode::Honour:
            case RangeMode::WrongLength:
                headers.emplace_back("Content-Range",
                                     fmt::format("bytes {}-{}/{}", start, last, body.size()));
                break;
            case RangeMode::Shifted:
                headers.emplace_back("Content-Range",
                                     fmt::format("bytes {}-{}/{}", start + 1, last, body.size()));
                break;
            case RangeMode::StarLength:
                headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/*", start, last));
                break;
            case RangeMode::NoContentRange:
            case RangeMode::Ignore:
                break;
        }
        if (mode == RangeMode::WrongLength)
            length = *length + 1;
    }
    if (mode == RangeMode::WrongLength && status == 206) {
        // The declared length is wrong on purpose: send the head only and end the connection.
        out.send_head(status, headers, length);
        out.close();
        return;
    }
    // Chunked mode declares no length even for a 206.
    out.send_head(status, headers, chunked ? std::nullopt : length);
    std::size_t end = body.size();
    if (cut_after)
        end = std::min(end, start + *cut_after);
    std::size_t written = 0;
    // Writing stops early once the client disconnects. gap is slept only between pieces and never
    // after the last one.
    for (std::size_t at = start; at < end && out.connected();) {
        const std::size_t n = std::min(piece, end - at);
        out.write(std::string_view(body).substr(at, n));
        at += n;
        written += n;
        if (after_piece)
            after_piece(written);
        if (gap.count() > 0 && at < end)
            out.pause(gap);
    }
    // A cut answer is closed rather than finished, so the client receives fewer bytes than were
    // declared.
    if (cut_after) {
        out.close();
        return;
    }
    out.finish();
}

}  // namespace zephra_desktop::testing
