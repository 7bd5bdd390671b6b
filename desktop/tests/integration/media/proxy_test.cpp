// The proxy's context over real HTTP on loopback: a stop ends the run and its addresses, and ending
// the context ends every connection and transfer.
#include "media/proxy.h"

<<<<<<< HEAD
#include "integration/media/proxy_fixture.h"
=======
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "media/image_payload.h"
#include "media/local_proxy_plugin.h"
#include "media/proxy_account.h"
#include "support/base64.h"
#include "support/fake_upstream.h"
#include "support/fixed_folders.h"
#include "support/http_client.h"
#include "support/plugin_call.h"
#include "support/sanitizers.h"
#include "support/silent_connections.h"
#include "support/temp_dir.h"
#include "support/utf8.h"
>>>>>>> i50-rows

namespace zephra_desktop::media {
namespace {

TEST_F(MediaProxy, EndingTheContextStopsConnectionsAndCancelsTransfers) {
    origin_.stalling("/seg.ts", 1ull << 30, 1024);
    RawClient streaming(start_.port);
    RawClient idle(start_.port);
    streaming.send("GET " + proxy(origin_.url("/seg.ts")).substr(start_.base_url.size()) +
                   " HTTP/1.1\r\nHost: localhost:" + std::to_string(start_.port) + "\r\n\r\n");
    ASSERT_TRUE(streaming.read(512).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(origin_.open_stalls(), 1);
    context_.reset();  // returns once every thread of the proxy has ended
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
    // Both client connections were closed by the proxy.
    streaming.read(1ull << 20);
    EXPECT_EQ(idle.read(1), "");
    RawClient late(start_.port);
    EXPECT_FALSE(late.connected());
}

<<<<<<< HEAD
=======
TEST_F(MediaProxy, ImagesComeFromMemoryThenDiskWithoutTheOrigin) {
    const std::string png = "\x89PNG\r\n\x1A\n" + binary_segment(5000, 5);
    origin_.file("/poster.png", png, "text/html");
    const std::string url = proxy(origin_.url("/poster.png")) + "&img=1";
    const Reply first = request(url);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.header("Content-Type"), "image/png");
    EXPECT_EQ(first.header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(first.body, png);
    EXPECT_EQ(request(url).body, png);
    const Reply head = request(url, {}, "HEAD");
    EXPECT_EQ(head.header("Content-Length"), std::to_string(png.size()));
    EXPECT_EQ(origin_.requests("/poster.png"), 1u);

    // A new context has an empty memory cache but the same folder: a disk hit.
    context_.reset();
    make_context();
    start_ = *context_->start(env_);
    EXPECT_EQ(request(proxy(origin_.url("/poster.png")) + "&img=1").body, png);
    EXPECT_EQ(origin_.requests("/poster.png"), 1u);
    auto status = local_proxy_call(*context_, env_, testing::plugin_call(), "checkImageCache",
                                   {{"url", origin_.url("/poster.png")}});
    EXPECT_EQ((*status)["status"], "memory");
}

// Without a usable Content-Type, the type comes from the last path segment as it is written.
TEST_F(MediaProxy, ImageTypeFallbackReadsTheLastSegmentAsWritten) {
    const struct {
        std::string path;
        std::string type;
    } cases[] = {
        {"/a%2Epng", "image/jpeg"},    {"/b.png", "image/png"}, {"/c.png?x=%2Ejpg", "image/png"},
        {"/d%2Fe.webp", "image/webp"}, {"/f", "image/jpeg"},
    };
    for (const auto& c : cases) {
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
        for (int i = 0; i < 2; ++i) {
            const Reply reply = request(proxy(origin_.url(path)) + "&img=1");
            EXPECT_EQ(reply.status, 200);
            EXPECT_TRUE(reply.body.empty());
            EXPECT_EQ(reply.header("Content-Length"), "0");
            EXPECT_EQ(reply.header("Cache-Control"), "no-store");
        }
        EXPECT_EQ(origin_.requests(path), 2u);
        auto status = local_proxy_call(*context_, env_, testing::plugin_call(), "checkImageCache",
                                       {{"url", origin_.url(path)}});
        EXPECT_EQ((*status)["status"], "none");
    }
    origin_.file("/kept.png", "\x89PNG", "image/png");
    const std::string key = proxy_cache_key(origin_.url("/kept.png"), {},
                                            user_agent::playback_user_agent(context_->playback_agent()));
    fs::create_directories(images_);
    std::ofstream(image_cache_file(images_, key)).close();
    std::ofstream(image_mime_file(images_, key)) << "image/png";
    EXPECT_EQ(request(proxy(origin_.url("/kept.png")) + "&img=1").body, "\x89PNG");
    EXPECT_EQ(origin_.requests("/kept.png"), 1u);
}

TEST_F(MediaProxy, WrappedImagesAreUnwrappedAndStoredDecrypted) {
    std::string gif = "GIF89a" + std::string(40, '\x02') + ";";
    const std::string webp = std::string("RIFF\x20\0\0\0WEBPVP8 ", 16) + binary_segment(300, 6);
    const support::Bytes wrapped =
        wrap_image_payload(support::as_bytes(gif), support::as_bytes(webp), kKey,
                           support::GcmNonce{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    origin_.file("/w.gif", std::string(support::as_text(wrapped)), "image/gif");
    support::Bytes damaged = wrapped;
    damaged[60] ^= 1;
    origin_.file("/bad.gif", std::string(support::as_text(damaged)), "image/gif");
    const Reply reply = request(proxy(origin_.url("/w.gif")) + "&img=1");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "image/webp");
    EXPECT_EQ(reply.body, webp);
    const std::string key = proxy_cache_key(origin_.url("/w.gif"), {},
                                            user_agent::playback_user_agent(context_->playback_agent()));
    std::ifstream stored(image_cache_file(images_, key), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(stored), {}), webp);
    const Reply bad = request(proxy(origin_.url("/bad.gif")) + "&img=1");
    EXPECT_EQ(bad.status, 502);
    EXPECT_EQ(bad.body, "invalid encrypted image");
}

TEST_F(MediaProxy, ImagesAreBoundAt24MiB) {
    origin_.file("/exact.jpg", std::string(kImageLimit, 'j'), "image/jpeg");
    origin_.file("/over.jpg", std::string(kImageLimit + 1, 'j'), "image/jpeg");
    origin_.unsized("/over-unsized.jpg", std::string(kImageLimit + 1, 'j'), "image/jpeg");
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

TEST_F(MediaProxy, RefusesForeignHostsWrongTokensAndOtherPaths) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string port = std::to_string(start_.port);
    const Reply foreign = request_with_host(proxy(origin_.url("/a.ts")), "attacker.example:" + port);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "invalid host");
    EXPECT_EQ(request_with_host(proxy(origin_.url("/a.ts")), "localhost:" + port).body, "abc");
    EXPECT_EQ(request_with_host(proxy(origin_.url("/a.ts")), "127.0.0.1:1").status, 403);
    const std::string prefix = start_.token.substr(0, 31);
    std::string upper = start_.token;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& token : {prefix, upper}) {
        const Reply wrong =
            request(proxied_url(start_.base_url, token, origin_.url("/a.ts"), {}, false, std::nullopt));
        EXPECT_EQ(wrong.status, 403);
        EXPECT_EQ(wrong.body, "invalid token");
    }
    EXPECT_EQ(request(start_.base_url + "/file?p=%%%&t=bad").body, "invalid token");
    EXPECT_EQ(request(start_.base_url + "/playlist?id=nothing&t=bad").body, "invalid token");
    const Reply missing = request(start_.base_url + "/proxy?u=" + b64("x"));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `t`");
    EXPECT_EQ(request(start_.base_url + "/proxy?t=" + start_.token + "&u=" + b64("x") + "=").body,
              "missing upstream URL");
    const Reply options = request(start_.base_url + "/proxy", {}, "OPTIONS");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
    const Reply other = request(start_.base_url + "/other?t=" + start_.token);
    EXPECT_EQ(other.status, 404);
    EXPECT_TRUE(other.body.empty());
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin").has_value());
    // A refused request ends its connection: of requests sent one after another, only the first is
    // answered.
    const std::string host = "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    for (const std::string& refused :
         {"GET /proxy?t=bad&u=" + b64(origin_.url("/a.ts")) + " HTTP/1.1" + host,
          "GET /proxy?u=" + b64(origin_.url("/a.ts")) + " HTTP/1.1" + host,
          "GET /playlist?id=x&t=" + start_.token + " HTTP/1.1\r\nHost: elsewhere\r\n\r\n"}) {
        SCOPED_TRACE(refused);
        RawClient client(start_.port);
        client.set_timeout(10s);
        client.send(refused + refused + refused);
        const std::optional<std::string> answers = read_until_closed(client);
        ASSERT_TRUE(answers.has_value()) << "the connection stayed open";
        EXPECT_EQ(split_answers(*answers).size(), 1u) << *answers;
    }
}

TEST_F(MediaProxy, FileRouteServesOnlyAllowedRegularFiles) {
    testing::TempDir outside;
    std::ofstream(outside / "secret.ts") << "secret";
    std::ofstream(downloads_ / "state.json") << "{}";
    fs::create_symlink(outside / "secret.ts", downloads_ / "link.ts");
    for (const fs::path& path : {outside / "secret.ts", downloads_ / "link.ts", downloads_ / "state.json",
                                 fs::path("/etc/hostname"), downloads_}) {
        const Reply reply = request(file_url(path));
        EXPECT_EQ(reply.status, 404) << path;
        EXPECT_EQ(reply.body, "file not found");
    }
    const Reply bad = request(start_.base_url + "/file?p=" + b64("/x") + "=&t=" + start_.token);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "invalid file path");
}

TEST_F(MediaProxy, FileRangesAgainstARealFile) {
    const std::string body = binary_segment(1000, 7);
    std::ofstream(downloads_ / "ep.mp4", std::ios::binary) << body;
    std::ofstream(downloads_ / "empty.ts").close();
    struct Case {
        std::optional<std::string> range;
        long status;
        std::optional<std::string> content_range;
        std::size_t start, length;
    };
    const Case cases[] = {
        {std::nullopt, 200, std::nullopt, 0, 1000},
        {"bytes=0-", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=500-2000", 206, "bytes 500-999/1000", 500, 500},
        {"bytes=999-", 206, "bytes 999-999/1000", 999, 1},
        {"bytes=+5-9", 206, "bytes 5-9/1000", 5, 5},
        {"bytes=0-99,200-299", 206, "bytes 0-999/1000", 0, 1000},
        {"bytes=1000-", 200, std::nullopt, 0, 1000},
        {"bytes=600-500", 200, std::nullopt, 0, 1000},
        {"bytes=-100", 200, std::nullopt, 0, 1000},
        {"Bytes=0-10", 200, std::nullopt, 0, 1000},
        {"bytes= 5-10", 200, std::nullopt, 0, 1000},
    };
    for (const Case& c : cases) {
        support::http::Headers headers;
        if (c.range)
            headers.emplace_back("Range", *c.range);
        const Reply reply = request(file_url(downloads_ / "ep.mp4"), headers);
        const std::string label = c.range.value_or("(none)");
        EXPECT_EQ(reply.status, c.status) << label;
        EXPECT_EQ(reply.header("Content-Range"), c.content_range) << label;
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.length)) << label;
        EXPECT_EQ(reply.header("Content-Type"), "video/mp4") << label;
        EXPECT_EQ(reply.header("Accept-Ranges"), "bytes") << label;
        EXPECT_TRUE(reply.body == body.substr(c.start, c.length)) << label;
    }
    std::vector<std::string> names;
    for (const auto& header : request(file_url(downloads_ / "ep.mp4"), {{"Range", "bytes=1-2"}}).headers)
        names.push_back(header.first);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges", "Content-Range",
                                        "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                        "Access-Control-Allow-Headers"}));
    const Reply head = request(file_url(downloads_ / "ep.mp4"), {{"Range", "bytes=10-19"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_TRUE(head.body.empty());
    // An empty file has no byte 0: answered whole, without Content-Range.
    const Reply empty = request(file_url(downloads_ / "empty.ts"), {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_FALSE(empty.header("Content-Range").has_value());
    EXPECT_EQ(empty.header("Content-Type"), "video/vnd.dlna.mpeg-tts");
}

// A client that goes away while a file streams to it ends that answer alone: the program goes on
// (no SIGPIPE reaches it) and the next client gets the whole file.
TEST_F(MediaProxy, AClientLeavingMidFileEndsOnlyItsOwnAnswer) {
    const std::string body = binary_segment(16 << 20, 5);  // more than the socket buffers hold
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << body;
    const std::string target = file_url(downloads_ / "long.mp4").substr(start_.base_url.size());
    for (int round = 0; round < 3; ++round) {
        RawClient leaving(start_.port);
        leaving.set_timeout(10s);
        leaving.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                     "\r\n\r\n");
        EXPECT_TRUE(leaving.read(64 * 1024).starts_with("HTTP/1.1 200 OK\r\n")) << round;
        leaving.close();  // unread bytes left: the proxy's next write fails
    }
    const Reply whole = request(file_url(downloads_ / "long.mp4"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == body);
    const Reply ranged = request(file_url(downloads_ / "long.mp4"), {{"Range", "bytes=1000000-1000009"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_TRUE(ranged.body == body.substr(1000000, 10));
}

TEST_F(MediaProxy, LocalPlaylistsAreRewrittenToFileUrls) {
    fs::create_directories(downloads_ / "show");
    std::ofstream(downloads_ / "show" / "index.M3U8") << "#EXTM3U\n#EXTINF:2,\nseg%200.ts\nsub/v.m3u8\n";
    std::ofstream(downloads_ / "show" / "list.txt") << "#EXTM3U\nx.ts\n";
    std::ofstream(downloads_ / "show" / "big.m3u8") << "#EXTM3U\n" << std::string(kPlaylistLimit, '#');
    const Reply reply = request(file_url(downloads_ / "show" / "index.M3U8"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_FALSE(reply.header("Accept-Ranges").has_value());
    EXPECT_EQ(reply.body, "#EXTM3U\n#EXTINF:2,\n" + file_url(downloads_ / "show" / "seg 0.ts") + "\n" +
                              file_url(downloads_ / "show" / "sub/v.m3u8", "&hls=1"));
    EXPECT_EQ(request(file_url(downloads_ / "show" / "list.txt", "&hls=1")).body,
              "#EXTM3U\n" + file_url(downloads_ / "show" / "x.ts"));
    const Reply big = request(file_url(downloads_ / "show" / "big.m3u8"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "playlist too large");
}

TEST_F(MediaProxy, PublishedPlaylistsAreServedRewrittenAndTheOldestGoesFirst) {
    auto publish = [&](const std::string& content, Json extra = Json::object()) {
        Json options = {{"content", content}, {"baseUrl", "https://cdn.example/show/index.m3u8"}};
        options.update(extra);
        auto answer = local_proxy_call(*context_, env_, testing::plugin_call(), "publishPlaylist", options);
        EXPECT_TRUE(answer.has_value());
        return (*answer)["url"].get<std::string>();
    };
    const std::string shifted =
        publish("#EXTM3U\nseg.ts\n", {{"byteShift", -1}, {"headers", {{"Referer", "r"}}}});
    const Reply reply = request(shifted);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(reply.body,
              "#EXTM3U\n" + proxy("https://cdn.example/show/seg.ts", false, {{"Referer", "r"}}, -1));
    EXPECT_EQ(request(shifted).body, reply.body);
    for (Json not_shift : {Json(-1.0), Json("-1"), Json(1), Json(nullptr)}) {
        EXPECT_EQ(request(publish("#EXTM3U\na.ts", {{"byteShift", not_shift}})).body,
                  "#EXTM3U\n" + proxy("https://cdn.example/show/a.ts"));
    }
    std::string upper = shifted;
    const std::size_t id = upper.find("id=") + 3;
    for (std::size_t i = id; i < id + 32; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(request(upper).body, "playlist not found");
    std::vector<std::string> urls;
    for (int i = 0; i < 16; ++i)
        urls.push_back(publish("#EXTM3U\n" + std::to_string(i) + ".ts"));
    EXPECT_EQ(request(shifted).status, 404);  // the oldest of 17 went
    EXPECT_EQ(request(urls.front()).status, 200);
    EXPECT_EQ(request(urls.back()).status, 200);
}

>>>>>>> i50-rows
TEST_F(MediaProxy, StopEndsTheRunAndItsUrls) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string old_url = proxy(origin_.url("/a.ts"));
    EXPECT_EQ(request(old_url).body, "abc");
    context_->stop();
    EXPECT_TRUE(eventually([&] { return !RawClient(start_.port).connected(); }));
    auto next = context_->start(env_);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->token, start_.token);
}

}  // namespace
}  // namespace zephra_desktop::media
