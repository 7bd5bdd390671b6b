// The image path of "/proxy" over real HTTP on loopback: the two caches, the type, the unwrapping and
// the size limit.
#include "integration/media/proxy_fixture.h"
#include "support/plugin_call.h"

#include <iterator>

#include "media/image_cache.h"
#include "media/image_payload.h"
#include "media/local_proxy_plugin.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;

// The body is a 5000-byte generated payload behind an 8-byte header, served as text/html, so the
// image/png expected below cannot come from the upstream's type. The same URL string is reused
// throughout so every request maps to one cache entry.
TEST_F(MediaProxy, ImagesComeFromMemoryThenDiskWithoutTheOrigin) {
    const std::string png = "\x89PNG\r\n\x1A\n" + binary_segment(5000, 5);
    origin_.file("/poster.png", png, "text/html");
    const std::string url = proxy(origin_.url("/poster.png")) + "&img=1";
    // "&img=1" selects the image path of "/proxy"; the year-long immutable Cache-Control lets the
    // client keep the answer too.
    const Reply first = request(url);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "image/png");
    EXPECT_EQ(first.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(first.body, png);
    // The second GET and the HEAD are served from memory: the origin's count of requests for the
    // path stays at 1.
    EXPECT_EQ(request(url).body, png);
    const Reply head = request(url, {}, "HEAD");
    // HEAD reports the cached length without sending it: 8 + 5000 = 5008.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(png.size()));
    EXPECT_EQ(origin_.requests("/poster.png"), 1u);

    // A new context has an empty memory cache but the same folder: a disk hit.
    context_.reset();
    // The new context reads the same images_ folder; start_ is replaced so the base URL and token
    // used by proxy() match the new context.
    make_context();
    start_ = *context_->start(deps_);
    EXPECT_EQ(request(proxy(origin_.url("/poster.png")) + "&img=1").body, png);
    EXPECT_EQ(origin_.requests("/poster.png"), 1u);
    // After the disk hit, checkImageCache reports "memory", so reading an entry from disk also
    // fills the memory cache.
    auto status = local_proxy_call(*context_, deps_, testing::plugin_call(), "checkImageCache",
                                   {{"url", origin_.url("/poster.png")}});
    EXPECT_EQ((*status)["status"], "memory");
}

// Without a usable Content-Type, the type comes from the last path segment as it is written.
TEST_F(MediaProxy, ImageTypeFallbackReadsTheLastSegmentAsWritten) {
    // All cases are served as text/html, so the type comes from the fallback. "%2E" is not
    // decoded: "/a%2Epng" has no ".png" suffix and falls back to image/jpeg. "/d%2Fe.webp" keeps
    // "%2F" inside one segment and gives image/webp. "/c.png?x=%2Ejpg" shows the query is not
    // read. "/f" has no suffix and gives image/jpeg.
    const struct {
        std::string path;
        std::string type;
    } cases[] = {
        {"/a%2Epng", "image/jpeg"},    {"/b.png", "image/png"}, {"/c.png?x=%2Ejpg", "image/png"},
        {"/d%2Fe.webp", "image/webp"}, {"/f", "image/jpeg"},
    };
    for (const auto& c : cases) {
        // The origin's route is the path without the query, since "/c.png?x=%2Ejpg" must reach
        // "/c.png".
        origin_.file(c.path.substr(0, c.path.find('?')), "\x01\x02\x03", "text/html");
        const Reply reply = request(proxy(origin_.url(c.path)) + "&img=1");
        EXPECT_EQ(reply.status, 200) << c.path;
        EXPECT_EQ(reply.header("Content-Type"), c.type) << c.path;
    }
}

// An empty body (a 204, or a 200 without bytes) is answered, but neither cache keeps it, nor the
// client's; an empty entry an earlier version left on disk is not served.
TEST_F(MediaProxy, EmptyImagesAreAnsweredButNeverCached) {
    origin_.status("/none.jpg", 204, "");
    origin_.file("/empty.jpg", "", "image/jpeg");
    for (const std::string path : {"/none.jpg", "/empty.jpg"}) {
        SCOPED_TRACE(path);
        // Two rounds per path: had either cache kept the empty body, the second round would not
        // reach the origin, and the count of 2 below would fail.
        for (int i = 0; i < 2; ++i) {
            const Reply reply = request(proxy(origin_.url(path)) + "&img=1");
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_EQ(reply.header("Content-Length"), "0");
            // "no-store" keeps the client from caching the empty answer either.
            EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        }
        EXPECT_EQ(origin_.requests(path), 2u);
        auto status = local_proxy_call(*context_, deps_, testing::plugin_call(), "checkImageCache",
                                       {{"url", origin_.url(path)}});
        EXPECT_EQ((*status)["status"], "none");
    }
    origin_.file("/kept.png", "\x89PNG", "image/png");
    // The key is built the way the proxy builds it (URL, no headers, the playback user agent); any
    // difference would plant the files where the proxy never looks.
    const std::string key = proxy_cache_key(origin_.url("/kept.png"), {},
                                            user_agent::playback_user_agent(context_->playback_agent()));
    fs::create_directories(images_);
    // A zero-byte data file with a valid type file beside it must count as a miss: the proxy
    // fetches the 4 bytes, and the origin sees exactly one request.
    std::ofstream(image_cache_file(images_, key)).close();
    std::ofstream(image_mime_file(images_, key)) << "image/png";
    EXPECT_EQ(request(proxy(origin_.url("/kept.png")) + "&img=1").body, "\x89PNG");
    EXPECT_EQ(origin_.requests("/kept.png"), 1u);
}

TEST_F(MediaProxy, WrappedImagesAreUnwrappedAndStoredDecrypted) {
    // 6 + 40 + 1 = 47 bytes.
    std::string gif = "GIF89a" + std::string(40, '\x02') + ";";
    // The length 16 is needed because the text holds NUL bytes; without it the string would end at
    // the first one.
    const std::string webp = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + binary_segment(300, 6);
    // A fixed 12-byte nonce makes the wrapped bytes the same on every run, so flipping byte 60
    // below always damages the same place.
    const support::Bytes wrapped =
        wrap_image_payload(support::as_bytes(gif), support::as_bytes(webp), kKey,
                           support::GcmNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    origin_.file("/w.gif", std::string(support::as_text(wrapped)), "image/gif");
    support::Bytes damaged = wrapped;
    // One flipped bit must make unwrapping fail; the proxy answers 502 instead of serving the
    // damaged bytes.
    damaged[60] ^= 1;
    origin_.file("/bad.gif", std::string(support::as_text(damaged)), "image/gif");
    const Reply reply = request(proxy(origin_.url("/w.gif")) + "&img=1");
    EXPECT_EQ(reply.status, 200);
    // The type follows the unwrapped WebP, not the upstream's image/gif.
    EXPECT_EQ(reply.header("Content-Type"), "image/webp");
    EXPECT_EQ(reply.body, webp);
    const std::string key = proxy_cache_key(origin_.url("/w.gif"), {},
                                            user_agent::playback_user_agent(context_->playback_agent()));
    // Reading the disk entry directly shows that it holds the decrypted WebP, not the wrapped
    // bytes.
    std::ifstream stored(image_cache_file(images_, key), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), webp);
    const Reply bad = request(proxy(origin_.url("/bad.gif")) + "&img=1");
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.body, "invalid encrypted image");
}

TEST_F(MediaProxy, ImagesAreBoundAt24MiB) {
    // Exactly kImageLimit bytes pass. One byte more gives 413, whether the length is declared
    // (/over.jpg) or found only while reading an unsized body.
    origin_.file("/exact.jpg", std::string(kImageLimit, 'j'), "image/jpeg");
    origin_.file("/over.jpg", std::string(kImageLimit + 1, 'j'), "image/jpeg");
    origin_.unsized("/over-unsized.jpg", std::string(kImageLimit + 1, 'j'), "image/jpeg");
    // An upstream refusal keeps its status, 403, with a fixed body instead of the upstream's.
    origin_.status("/denied.jpg", 403, "no");
    EXPECT_EQ(request(proxy(origin_.url("/exact.jpg")) + "&img=1").body.size(), kImageLimit);
    const Reply over = request(proxy(origin_.url("/over.jpg")) + "&img=1");
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, "image exceeds cache limit");
    const Reply unsized = request(proxy(origin_.url("/over-unsized.jpg")) + "&img=1");
    EXPECT_EQ(unsized.status, 413);
    const Reply denied = request(proxy(origin_.url("/denied.jpg")) + "&img=1");
    EXPECT_EQ(denied.status, 403);
    EXPECT_EQ(denied.body, "image upstream rejected request");
}

}  // namespace
}  // namespace zephra_desktop::media
