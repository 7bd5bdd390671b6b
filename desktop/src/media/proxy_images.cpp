#include <string>

#include "media/proxy_waits.h"
#include "support/mime.h"
#include "support/url.h"

namespace zephra_desktop::media {

namespace {

// An image answer while its client takes it: its bytes are held from the run's budget of bytes kept
// for clients until they have left (the memory cache may let go of its own copy meanwhile).
class KeptImage {
  public:
    KeptImage(Budget& budget, Connection& connection, std::shared_ptr<const support::Bytes> bytes)
        : held_(budget, connection), bytes_(std::move(bytes)) {}
    bool hold() { return held_.hold(bytes_->size()); }

  private:
    Held held_;
    std::shared_ptr<const support::Bytes> bytes_;
};

}  // namespace

// The image path of "/proxy": the memory cache, then the disk cache, then the upstream, whose body is
// collected whole, unwrapped when it comes wrapped, and kept by both caches.
void ProxyContext::Run::image_path(const std::string& url, const HeaderMap& headers, ClientStream& out,
                                   Connection& connection) {
    const std::string key = proxy_cache_key(url, headers, user_agent::playback_user_agent(*agent));
    // An empty body is no image to keep: answered as it is, but kept by no cache, the client's included.
    auto answer = [&](const CachedImage& image) {
        HeaderLines list{
            {"Content-Type", image.mime},
            {"Cache-Control", image.bytes->empty() ? "no-store" : "public, max-age=31536000, immutable"}};
        list.add_cors();
        if (!out.write_head(200, list, image.bytes->size(), 1))
            return;
        // What the client's socket does not take at once waits for it, held among the bytes kept for
        // clients; when nobody can give way for it, the client is let go.
        auto kept = std::make_shared<KeptImage>(*held_bytes, connection, image.bytes);
        if (out.write_body(*image.bytes, kept) && out.held() && !kept->hold())
            let_go(out);
    };
    if (auto hit = images.memory->lookup(key)) {
        answer(*hit);
        return;
    }
    if (auto stored = read_disk_image(images.dir, key); stored && stored->bytes->empty()) {
        delete_disk_image(images.dir, key);  // kept by an earlier version; fetched again
    } else if (stored) {
        if (auto decoded = decode_image_payload(stored->mime, stored->bytes, image_key)) {
            CachedImage image{decoded->mime, decoded->bytes};
            images.memory->store(key, image);
            if (decoded->unwrapped)
                store_image_on_disk(images.dir, key, image);
            answer(image);
            return;
        }
        delete_disk_image(images.dir, key);
    }
    support::http::Request upstream = upstream_request(url, headers, connection, true);
    UpstreamWait wait(*this, connection);
    if (!wait.held()) {
        let_go(out);
        return;
    }
    class ImageHandler final : public support::http::ResponseHandler {
      public:
        ImageHandler(Run& run, Connection& connection) : collected(run, connection, kImageLimit) {}
        bool on_head(const support::http::ResponseHead& head) override {
            status = head.status;
            if (status < 200 || status > 299)
                return false;
            if (auto length = head.content_length(); length && *length > kImageLimit) {
                too_large = true;
                return false;
            }
            content_type = mime_essence(head.header("Content-Type"));
            return collected.expect(head.content_length());
        }
        bool on_body(support::ByteView bytes) override { return collected.append(bytes); }
        CollectedBody<support::Bytes> collected;
        long status = 0;
        bool too_large = false;
        std::optional<std::string> content_type;
    } handler(*this, connection);
    auto head = client->exchange(upstream, handler);
    if (handler.collected.let_go) {
        let_go(out);
        return;
    }
    if (handler.status != 0 && (handler.status < 200 || handler.status > 299)) {
        text_response(out, static_cast<int>(handler.status), "image upstream rejected request");
        return;
    }
    if (handler.too_large || handler.collected.too_large) {
        text_response(out, 413, "image exceeds cache limit");
        return;
    }
    if (!head) {
        text_response(out, 502,
                      (head.error().head_received ? "image upstream read failed: "
                                                  : "image upstream request failed: ") +
                          head.error().message);
        return;
    }
    std::string mime;
    if (handler.content_type && handler.content_type->starts_with("image/")) {
        mime = *handler.content_type;
    } else {
        mime = "image/jpeg";
        if (auto parsed = support::url::parse_web_url(url, false)) {
            // The last segment as written: "a%2Epng" has no extension.
            const std::string last = parsed->path.substr(parsed->path.rfind('/') + 1);
            if (auto extension = path_extension(last, PathStyle::Posix)) {
                const std::string_view type = support::mime_for_extension(*extension);
                if (type.starts_with("image/"))
                    mime = std::string(type);
            }
        }
    }
    // Held until the answer is made, which holds what waits for its client itself.
    auto bytes = std::make_shared<const support::Bytes>(std::move(handler.collected.body));
    auto decoded = decode_image_payload(std::move(mime), std::move(bytes), image_key);
    if (!decoded) {
        text_response(out, 502, "invalid encrypted image");
        return;
    }
    CachedImage image{decoded->mime, decoded->bytes};
    if (!image.bytes->empty()) {
        images.memory->store(key, image);
        store_image_on_disk(images.dir, key, image);
    }
    handler.collected.release();
    answer(image);
}

}  // namespace zephra_desktop::media
