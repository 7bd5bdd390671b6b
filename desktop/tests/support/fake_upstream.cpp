/*
 * Scripts answers on an HttpServer, one route per path. Each handler first counts its request in
 * requests_ under mutex_, then writes a full, ranged, chunked, redirecting, trickling or truncated
 * answer through the Responder. Handlers run on the server's connection threads, so the counts and
 * open_stalls_ are guarded or atomic. The destructor stops the server before the members that the
 * handlers capture through `this` are destroyed.
 */
#include "support/fake_upstream.h"

#include <algorithm>
#include <chrono>

namespace zephra_desktop::testing {

FakeUpstream::FakeUpstream() = default;
FakeUpstream::~FakeUpstream() {
    // server_ is declared before mutex_ and so is destroyed after it; stopping here joins every
    // handler thread while the members they use still exist.
    server_.stop();
}

void FakeUpstream::count(const std::string& path) {
    std::lock_guard lock(mutex_);
    // operator[] starts a path that has not been seen at zero.
    ++requests_[path];
}

std::size_t FakeUpstream::requests(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto found = requests_.find(path);
    return found == requests_.end() ? 0 : found->second;
}

void FakeUpstream::file(const std::string& path, std::string body, std::string content_type,
                        HeaderList headers) {
    // The body is moved into the handler once, and the server shares that handler across requests.
    server_.route(path, [this, path, body = std::move(body), content_type, headers](
                            const RecordedRequest& request, Responder& out) {
        count(path);
        HeaderList answer = headers;
        answer.emplace_back("Content-Type", content_type);
        answer.emplace_back("Accept-Ranges", "bytes");
        const auto range = request.header("Range");
        // `end` is the inclusive index of the last byte; an empty body is always answered whole.
        std::uint64_t start = 0, end = body.size() == 0 ? 0 : body.size() - 1;
        bool partial = false;
        // Only "bytes=N-" and "bytes=N-M" are honoured; a suffix range such as "bytes=-5" has its
        // dash at 0 and gets the whole body. For a 100-byte body, "bytes=10-500" clamps to 10-99
        // and "bytes=200-" gives start 200 > end 99, so the answer is a 200.
        if (range && range->starts_with("bytes=") && !body.empty()) {
            const std::string bounds = range->substr(6);
            const std::size_t dash = bounds.find('-');
            if (dash != std::string::npos && dash > 0) {
                start = std::stoull(bounds.substr(0, dash));
                if (dash + 1 < bounds.size())
                    end = std::min<std::uint64_t>(end, std::stoull(bounds.substr(dash + 1)));
                partial = start <= end;
            }
        }
        if (partial) {
            // For a 100-byte body and "bytes=10-" this is "bytes 10-99/100", followed by 90 bytes.
            answer.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                     std::to_string(end) + "/" + std::to_string(body.size()));
            out.send(206, answer, std::string_view(body).substr(start, end - start + 1));
        } else {
            out.send(200, answer, body);
        }
    });
}

void FakeUpstream::unsized(const std::string& path, std::string body, std::string content_type) {
    server_.route(path,
                  [this, path, body = std::move(body), content_type](const RecordedRequest&, Responder& out) {
                      count(path);
                      // With no length, the head announces a chunked body. A 150 KiB body then
                      // goes out as chunks of 64, 64 and 22 KiB, and finish() ends it.
                      out.send_head(200, {{"Content-Type", content_type}}, std::nullopt);
                      for (std::size_t at = 0; at < body.size(); at += 64 * 1024)
                          out.write(std::string_view(body).substr(at, 64 * 1024));
                      out.finish();
                  });
}

void FakeUpstream::redirect(const std::string& path, const std::string& target) {
    server_.route(path, [this, path, target](const RecordedRequest&, Responder& out) {
        count(path);
        // A target starting with "/" becomes an absolute URL on this origin; any other target is
        // sent as it stands.
        out.send(302, {{"Location", target.starts_with("/") ? server_.url(target) : target}}, "");
    });
}

void FakeUpstream::stalling(const std::string& path, std::uint64_t declared, std::size_t first) {
    server_.route(path, [this, path, declared, first](const RecordedRequest&, Responder& out) {
        count(path);
        // open_stalls_ counts the handlers that are inside the trickle.
        ++open_stalls_;
        out.send_head(200, {{"Content-Type", "video/mp2t"}}, declared);
        out.write(std::string(first, 'S'));
        std::uint64_t sent = first;
        // The loop ends when a write fails or `declared` is reached. With 1 MiB declared and 4096
        // sent first, that would take 1044480 more bytes at one per 50 ms.
        while (out.connected() && sent < declared) {
            out.pause(std::chrono::milliseconds(50));
            out.write("s");
            ++sent;
        }
        --open_stalls_;
        // close() rather than finish(), so the connection is never reused after a stall.
        out.close();
    });
}

void FakeUpstream::cut(const std::string& path, std::string body) {
    server_.route(path, [this, path, body = std::move(body)](const RecordedRequest&, Responder& out) {
        count(path);
        out.send_head(200, {{"Content-Type", "video/mp2t"}}, body.size());
        // Integer halving: a 9-byte body sends 4 of its declared 9 bytes.
        out.write(std::string_view(body).substr(0, body.size() / 2));
        out.close();
    });
}

void FakeUpstream::status(const std::string& path, int status, std::string body, HeaderList headers) {
    server_.route(
        path, [this, path, status, body = std::move(body), headers](const RecordedRequest&, Responder& out) {
            count(path);
            // send() adds Content-Length; no Content-Type is added beyond the given headers.
            out.send(status, headers, body);
        });
}

}  // namespace zephra_desktop::testing
