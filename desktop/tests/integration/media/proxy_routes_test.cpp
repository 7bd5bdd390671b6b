// The proxy's routes over real HTTP on loopback, in front of a fake origin: the checks every request
// passes, "/proxy" (pass-through and playlists, and the waits on their upstream), "/file" and
// "/playlist".
#include "integration/media/proxy_fixture.h"
#include "support/plugin_call.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/http.hpp>

#include "media/local_proxy_plugin.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every complete answer in the bytes, in the order a client reading by HTTP framing finds them; a
// rest that is no complete answer comes last with status 0.
std::vector<std::pair<int, std::string>> split_answers(std::string_view bytes) {
    namespace http = boost::beast::http;
    // Each round parses one answer off the front; `used` is how many bytes it took, so removing
    // that prefix lines up the next answer.
    std::vector<std::pair<int, std::string>> out;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        // eager(true) lets one put read the body along with the head, so a single call can finish
        // a whole answer. Lifting the body limit keeps a large body from being reported as an
        // error.
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::beast::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        // A parse error or an unfinished answer ends the split, and the whole rest becomes one
        // entry with status 0, so callers that count entries see it.
        if (error || !parser.is_done()) {
            out.emplace_back(0, std::string(bytes));
            break;
        }
        // result_int gives the numeric status; the pair is compared whole by callers.
        out.emplace_back(parser.get().result_int(), parser.get().body());
        bytes.remove_prefix(used);
    }
    return out;
}

TEST_F(MediaProxy, RefusesForeignHostsWrongTokensAndOtherPaths) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string port = std::to_string(start_.port);
    const Reply foreign = request_with_host(proxy(origin_.url("/a.ts")), "attacker.example:" + port);
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(foreign.body, "invalid host");
    EXPECT_EQ(request_with_host(proxy(origin_.url("/a.ts")), "localhost:" + port).body, "abc");
    EXPECT_EQ(request_with_host(proxy(origin_.url("/a.ts")), "127.0.0.1:1").status, 403);
    // Two wrong tokens: the first 31 characters, and the token in upper case. Both are refused, so
    // the whole token is compared and case counts.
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
    // An unreadable p ("%%%") still gets "invalid token": on /file and /playlist the token is
    // checked before anything else.
    EXPECT_EQ(request(start_.base_url + "/file?p=%%%&t=bad").body, "invalid token");
    EXPECT_EQ(request(start_.base_url + "/playlist?id=nothing&t=bad").body, "invalid token");
    // Without t the query cannot be read into its fields, and the answer is 400 naming the missing
    // field.
    const Reply missing = request(start_.base_url + "/proxy?u=" + b64("x"));
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.body, "Failed to deserialize query string: missing field `t`");
    // A u with an extra "=" appended yields no upstream URL, and the answer names that.
    EXPECT_EQ(request(start_.base_url + "/proxy?t=" + start_.token + "&u=" + b64("x") + "=").body,
              "missing upstream URL");
    // A preflight needs no token and no query: 204 with the allowed methods.
    const Reply options = request(start_.base_url + "/proxy", {}, "OPTIONS");
    EXPECT_EQ(options.status, 204);
    EXPECT_EQ(options.header("Access-Control-Allow-Methods"), "GET, HEAD, OPTIONS");
    // An unknown path gets 404 with an empty body and no CORS headers.
    const Reply other = request(start_.base_url + "/other?t=" + start_.token);
    EXPECT_EQ(other.status, 404);
    EXPECT_TRUE(other.body.empty());
    EXPECT_FALSE(other.header("Access-Control-Allow-Origin").has_value());
    // A refused request ends its connection: of requests sent one after another, only the first is
    // answered.
    const std::string host = "\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    // Three refusals: wrong token, missing token, and a Host that is not the proxy's. Each is sent
    // three times in one write, and only the first may be answered before the connection closes.
    for (const std::string& refused :
         {"GET /proxy?t=bad&u=" + b64(origin_.url("/a.ts")) + " HTTP/1.1" + host,
          "GET /proxy?u=" + b64(origin_.url("/a.ts")) + " HTTP/1.1" + host,
          "GET /playlist?id=x&t=" + start_.token + " HTTP/1.1\r\nHost: elsewhere\r\n\r\n"}) {
        SCOPED_TRACE(refused);
        RawClient client(start_.port);
        // The timeout turns a connection left open into a failure instead of a hang.
        client.set_timeout(10s);
        client.send(refused + refused + refused);
        const std::optional<std::string> answers = read_until_closed(client);
        ASSERT_TRUE(answers.has_value()) << "the connection stayed open";
        // split_answers also counts a trailing fragment as an entry, so a second answer or stray
        // bytes both push the count above 1.
        EXPECT_EQ(split_answers(*answers).size(), 1u) << *answers;
    }
}

TEST_F(MediaProxy, HlsMasterAndMediaPlaylistsEndToEnd) {
    const std::string segments[] = {binary_segment(188 * 700, 1), binary_segment(188 * 650, 2),
                                    binary_segment(188 * 123, 3)};
    // The master playlist starts with a UTF-8 byte order mark and ends with a newline. The
    // expected body at 312 has neither, so the rewrite drops both.
    origin_.file("/show/master.m3u8",
                 "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nep1/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
    // The media playlist uses CRLF and four kinds of reference: a "../" key URI, a relative
    // segment, a root-relative segment and an absolute URL. All must resolve against the
    // playlist's URL to paths the origin serves.
    origin_.file(
        "/show/ep1/index.m3u8",
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k.bin\",IV=0x01\r\n"
        "#EXTINF:2.0,\r\nseg0.ts\r\n#EXTINF:2.0,\r\n/show/ep1/seg1.ts\r\n#EXTINF:1.0,\r\n" +
            origin_.url("/show/ep1/seg2.ts") + "\r\n#EXT-X-ENDLIST\r\n",
        "application/x-mpegURL");
    origin_.file("/show/keys/k.bin", "0123456789abcdef", "application/octet-stream");
    for (int i = 0; i < 3; ++i)
        origin_.file("/show/ep1/seg" + std::to_string(i) + ".ts", segments[i], "video/mp2t");

    // The Referer goes into every URL the rewrite makes, so each later request carries it
    // upstream, which 332 checks.
    const HeaderMap headers{{"Referer", "https://player.example/"}};
    const Reply master = request(proxy(origin_.url("/show/master.m3u8"), true, headers));
    ASSERT_EQ(master.status, 200);
    EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(master.header("Access-Control-Allow-Origin"), "*");
    // The variant entry is proxied with hls set because it is a playlist. The key and the segments
    // at 317 are proxied without it.
    const std::string variant = proxy(origin_.url("/show/ep1/index.m3u8"), true, headers);
    EXPECT_EQ(master.body, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n" + variant);

    const Reply media = request(variant);
    ASSERT_EQ(media.status, 200);
    EXPECT_EQ(media.header("Content-Type"), "application/x-mpegURL");
    const std::string seg[] = {proxy(origin_.url("/show/ep1/seg0.ts"), false, headers),
                               proxy(origin_.url("/show/ep1/seg1.ts"), false, headers),
                               proxy(origin_.url("/show/ep1/seg2.ts"), false, headers)};
    // The key URI inside the quoted attribute is rewritten too, the other attributes (IV) are
    // kept, and every CR is dropped.
    EXPECT_EQ(media.body, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                              proxy(origin_.url("/show/keys/k.bin"), false, headers) +
                              "\",IV=0x01\n#EXTINF:2.0,\n" + seg[0] + "\n#EXTINF:2.0,\n" + seg[1] +
                              "\n#EXTINF:1.0,\n" + seg[2] + "\n#EXT-X-ENDLIST");
    for (int i = 0; i < 3; ++i) {
        const Reply body = request(seg[i]);
        EXPECT_EQ(body.status, 200);
        EXPECT_EQ(body.header("Content-Type"), "video/mp2t");
        // The declared length is the upstream's length, passed through unchanged.
        EXPECT_EQ(body.header("Content-Length"), std::to_string(segments[i].size()));
        // EXPECT_TRUE instead of EXPECT_EQ keeps a mismatch from printing the large binary bodies.
        EXPECT_TRUE(body.body == segments[i]) << "segment " << i << " differs";
    }
    // Every upstream request carried the page's header and the playback user agent.
    for (const auto& recorded : origin_.server().journal()) {
        EXPECT_EQ(recorded.header("Referer"), "https://player.example/") << recorded.path;
        EXPECT_TRUE(recorded.header("User-Agent").has_value());
    }
}

TEST_F(MediaProxy, RedirectedPlaylistResolvesAgainstItsTarget) {
    origin_.file("/b/index.m3u8", "#EXTM3U\nseg.ts\n", "application/vnd.apple.mpegurl");
    // The playlist is fetched through a redirect. seg.ts resolves against the final URL, giving
    // /b/seg.ts, not /a/seg.ts.
    origin_.redirect("/a/moved.m3u8", "/b/index.m3u8");
    const Reply reply = request(proxy(origin_.url("/a/moved.m3u8"), true));
    EXPECT_EQ(reply.body, "#EXTM3U\n" + proxy(origin_.url("/b/seg.ts")));
}

TEST_F(MediaProxy, PlaylistPathSendsNoRangeAndKeepsTheUpstreamStatus) {
    origin_.file("/p.m3u8", "#EXTM3U\nseg.ts\n", "application/vnd.apple.mpegurl");
    origin_.status("/gone.m3u8", 404, "#EXTM3U\nmissing.ts\n");
    origin_.status("/html.m3u8", 404, "<html>not here</html>");
    // The client's Range is not forwarded on the playlist path: the answer is 200 with the whole
    // rewritten playlist, and the origin's journal shows no Range.
    const Reply reply = request(proxy(origin_.url("/p.m3u8")), {{"Range", "bytes=0-3"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.header("Content-Range").has_value());
    EXPECT_EQ(reply.body, "#EXTM3U\n" + proxy(origin_.url("/seg.ts")));
    for (const auto& recorded : origin_.server().journal())
        EXPECT_FALSE(recorded.header("Range").has_value());
    // A 404 whose body is still a playlist is rewritten and keeps both its status and the playlist
    // type. An HTML 404 is not a playlist and becomes 502.
    const Reply gone = request(proxy(origin_.url("/gone.m3u8")));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(gone.body, "#EXTM3U\n" + proxy(origin_.url("/missing.ts")));
    const Reply html = request(proxy(origin_.url("/html.m3u8")));
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(html.body, "upstream is not an HLS playlist");
}

TEST_F(MediaProxy, PlaylistReadsStopAtTheLimit) {
    // Unsized, so the limit is found while reading: the body is 8 bytes over kPlaylistLimit, and
    // the message gives the limit, 4194304 bytes (4 MiB).
    origin_.unsized("/huge.m3u8", "#EXTM3U\n" + std::string(kPlaylistLimit, '#'),
                    "application/vnd.apple.mpegurl");
    const Reply reply = request(proxy(origin_.url("/huge.m3u8")));
    EXPECT_EQ(reply.status, 502);
    EXPECT_EQ(reply.body, "upstream read failed: playlist exceeds 4194304 bytes");
}

// The read limit bounds what comes in, not what goes out: every entry becomes a proxy URL carrying
// the whole resolved address in Base64, and the upstream picks that address with a redirect. Short
// entries under a long folder multiply the text by thousands; the answer must stay bounded all the
// same (an upstream with a 4 MiB playlist would otherwise make the proxy build gigabytes).
TEST_F(MediaProxy, RewrittenPlaylistsStayBounded) {
    // After the redirect at 394 the playlist's base is this 4000-character folder. With Base64
    // growing text by 4/3, each one-character entry becomes a URL of over 5300 characters. For
    // "uris", about (40960 - 8) / 2 = 20476 entries give roughly 109 million bytes, beyond the 64
    // MiB checked at 397.
    const std::string folder = "/" + std::string(4000, 'd') + "/";
    struct Case {
        std::string name;
        std::string entry;  // one line, repeated up to `size`
        std::size_t size;
    };
    // Each line is 22 + 16 × 8 = 150 characters plus a newline, so about 1300 lines in 192 KiB
    // carry about 20800 URIs to rewrite.
    std::string attributes = "#EXT-X-PART:DURATION=1";
    for (int i = 0; i < 16; ++i)
        attributes += ",URI=\"a\"";
    const std::vector<Case> cases = {{"uris", "a", 40 * 1024}, {"attributes", attributes, 192 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string playlist = "#EXTM3U\n";
        while (playlist.size() < c.size)
            playlist += c.entry + "\n";
        // The playlist stays under the read limit, so what refuses it is the rewrite's bound, not
        // the read's.
        ASSERT_LT(playlist.size(), kPlaylistLimit);
        origin_.file(folder + c.name + ".m3u8", playlist, "application/vnd.apple.mpegurl");
        origin_.redirect("/" + c.name + ".m3u8", folder + c.name + ".m3u8");
        const Reply reply = request(proxy(origin_.url("/" + c.name + ".m3u8")));
        EXPECT_EQ(reply.status, 502);
        EXPECT_LT(reply.body.size(), 64u * 1024 * 1024) << "a " << playlist.size() << "-byte playlist";
    }
}

// Eight hostile playlists at once: each would grow to the rewriting limit, but only a few rewrites run
// at a time, so the memory they take together stays bounded, and it comes back after them. The
// others wait: every request gets the same answer.
[[noreturn]] void hostile_playlists_at_once() {
    // Runs in the EXPECT_EXIT child, so it builds its own origin and proxy there instead of using
    // the fixture.
    testing::FakeUpstream origin;
    std::string playlist = "#EXTM3U\n";
    // Each entry is 22 bytes, so 100000 entries make 2.2 MB. The comment line then pads the file
    // to kPlaylistLimit - 16 + 2 = kPlaylistLimit - 14 bytes, just under the read limit.
    for (int i = 0; i < 100000; ++i)
        playlist += fmt::format("#EXTINF:2,\ns{:06}.ts\n", i);
    playlist += "#" + std::string(kPlaylistLimit - 16 - playlist.size(), 'x') + "\n";
    const std::string folder = "/" + std::string(4000, 'd') + "/";
    origin.file(folder + "p.m3u8", playlist, "application/vnd.apple.mpegurl");
    origin.redirect("/p.m3u8", folder + "p.m3u8");
    origin.file("/small.m3u8", "#EXTM3U\ns.ts\n", "application/vnd.apple.mpegurl");
    LoneProxy proxy;
    auto fetch = [&](const std::string& path) {
        support::http::HttpClient client;
        support::http::Request request;
        request.url = proxied_url(proxy.started.base_url, proxy.started.token, origin.url(path), {}, true,
                                  std::nullopt);
        auto reply = client.fetch(request);
        return reply ? std::to_string(reply->head.status) + " " + std::string(support::as_text(reply->body))
                     : std::string("failed");
    };
    (void)fetch("/small.m3u8");  // makes what stays: threads, the proxy's client
    // VmRSS is read in kB, hence the division by 1024 to get MB at 442.
    const std::uint64_t before = status_field("VmRSS");
    std::atomic<bool> done{false};
    std::uint64_t peak = before;
    // The sampler polls every 5 ms for the highest resident size while the clients run; peak is
    // read only after the join.
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, status_field("VmRSS"));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    // Eight threads fetch the large playlist at once; each writes only its own slot in answers.
    for (auto& answer : answers)
        clients.emplace_back([&answer, &fetch] { answer = fetch("/p.m3u8"); });
    for (auto& client : clients)
        client.join();
    done = true;
    sampler.join();
    const double peak_mb = static_cast<double>(peak - before) / 1024.0;
    const double after_mb =
        (static_cast<double>(status_field("VmRSS")) - static_cast<double>(before)) / 1024.0;
    // 67108864 is 64 MiB, the rewrite's bound. All eight must get this exact answer, so those that
    // waited are refused the same way and none fails otherwise.
    const std::string expected = "502 rewritten playlist exceeds 67108864 bytes";
    const auto answered = std::count(answers.begin(), answers.end(), expected);
    std::fprintf(stderr, "eight at once: peak +%.0f MB, after +%.0f MB, %d answered \"%s\"\n", peak_mb,
                 after_mb, static_cast<int>(answered), expected.c_str());
    // Without kResidentMemoryCounts only the answers count. Otherwise growth over the baseline
    // must stay under 80 MB at its peak and under 16 MB after.
    const bool bounded = !kResidentMemoryCounts || (peak_mb < 80 && after_mb < 16);
    // The child's verdict reaches the parent only through its exit code, which 458 expects to be
    // 0.
    end_child(proxy, answered == 8 && bounded);
}

TEST(MediaProxyLimits, HostilePlaylistsAtOnceStayBounded) {
    // The address sanitizer holds freed memory back (its quarantine), so resident memory says nothing.
    if (testing::kAddressSanitizer)
        GTEST_SKIP() << "resident memory is not measurable under the address sanitizer";
    // The "threadsafe" style runs the death test in a fresh run of the test binary, which suits a
    // child that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hostile_playlists_at_once(), ::testing::ExitedWithCode(0), "");
}

TEST_F(MediaProxy, PassThroughForwardsRangeAndUndoesTheByteShift) {
    const std::string body = binary_segment(1000, 4);
    origin_.file("/v.ts", body, "video/mp2t");
    origin_.file("/shifted.bin", std::string("\x00\x01\xFF", 3), "application/octet-stream");
    origin_.unsized("/chunked.ts", body, "video/mp2t");
    // The Range is forwarded upstream: 206 with the upstream's Content-Range for bytes 100..199,
    // 100 bytes in all.
    const Reply part = request(proxy(origin_.url("/v.ts")), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(part.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(part.body, body.substr(100, 100));
    // With bs=-1 each byte comes back one lower, modulo 256 (0x00→0xFF, 0x01→0x00, 0xFF→0xFE).
    // With bs=1 the bytes come back as the origin sent them.
    EXPECT_EQ(request(proxy(origin_.url("/shifted.bin"), false, {}, -1)).body,
              std::string("\xFF\x00\xFE", 3));
    EXPECT_EQ(request(proxy(origin_.url("/shifted.bin"), false, {}, 1)).body, std::string("\x00\x01\xFF", 3));
    // A body without a declared length is relayed whole with status 200.
    const Reply chunked = request(proxy(origin_.url("/chunked.ts")));
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, body);
    // bs=200 lies outside -128..127, so the query cannot be read: 400.
    const Reply refused =
        request(start_.base_url + "/proxy?u=" + b64(origin_.url("/v.ts")) + "&t=" + start_.token + "&bs=200");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
    // An ftp URL cannot be requested, so the answer is 502 before any head.
    const Reply unsendable = request(proxy("ftp://127.0.0.1/x"));
    EXPECT_EQ(unsendable.status, 502);
    EXPECT_TRUE(unsendable.body.starts_with("upstream request failed: ")) << unsendable.body;
}

// An upstream whose head frames the body two ways: the proxy may only declare the length of what it
// really sends, or the client reads the rest (here a whole made-up answer) as the next answer on the
// connection.
TEST_F(MediaProxy, PassThroughDeclaresOnlyTheLengthItSends) {
    // A complete answer of 42 bytes. If it leaked past the declared end, the client would read it
    // as the next answer, and the comparison at 533 would see "EVIL".
    const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
    struct Case {
        std::string path;
        testing::HeaderList head;  // besides the Content-Length that send_head declares
        std::uint64_t declared;
        std::string raw;    // written after the head, as is
        std::string relay;  // the body as the upstream's framing gives it
    };
    // In te-short the chunk is 5 + 42 = 47 bytes, written as hex "2f", while 5 is declared. In
    // te-long, 100 is declared but only 10 bytes come, so declaring 100 would leave the client
    // waiting.
    const std::vector<Case> cases = {
        // Transfer-Encoding wins over Content-Length: the body is the whole chunk.
        {"/te-short.ts",
         {{"Transfer-Encoding", "chunked"}},
         5,
         fmt::format("{:x}\r\n01234{}\r\n0\r\n\r\n", 5 + injected.size(), injected),
         "01234" + injected},
        {"/te-long.ts",
         {{"Transfer-Encoding", "chunked"}},
         100,
         "a\r\n0123456789\r\n0\r\n\r\n",
         "0123456789"},
        // Two lengths: the HTTP client frames the body by the last one.
        {"/two-lengths.ts", {{"Content-Length", "10"}}, 5, "01234", "01234"},
    };
    for (const Case& c : cases) {
        // Each route writes its head and raw bytes, then closes, so only the upstream's framing
        // marks the body's end. c is captured by value because the route outlives the loop.
        origin_.server().route(c.path, [c](const testing::RecordedRequest&, testing::Responder& reply) {
            reply.send_head(200, c.head, c.declared);
            reply.write(c.raw);
            reply.close();
        });
    }
    origin_.file("/next.ts", "fine", "video/mp2t");
    const std::string host = "127.0.0.1:" + std::to_string(start_.port);
    auto target = [&](const std::string& path) {
        return proxy(origin_.url(path)).substr(start_.base_url.size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        RawClient client(start_.port);
        ASSERT_TRUE(client.connected());
        // Two pipelined requests on one connection. The second asks for close, so the proxy closes
        // after answering it, and the read returns both answers.
        client.send("GET " + target(c.path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET " +
                    target("/next.ts") + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        const auto answers = split_answers(client.read(1 << 20));
        const std::vector<std::pair<int, std::string>> expected = {{200, c.relay}, {200, "fine"}};
        // Exactly two answers, the relayed body and "fine": a wrong length or a leaked answer
        // would shift or add entries.
        EXPECT_EQ(answers, expected);
    }
}

// The pass-through head carries the upstream's type, length, range and range support in this order,
// each as first given, then CORS; without a type (or with one that is not a valid value) the length
// leads.
TEST_F(MediaProxy, PassThroughHeadsKeepTheirOrder) {
    origin_.file("/typed.ts", "0123456789", "video/mp2t", {{"content-type", "video/other"}});
    origin_.status("/untyped", 200, "abc", {{"X-Other", "1"}});
    // A type holding a control byte is not a valid value, so no Content-Type is sent;
    // Accept-Ranges: none is passed on as given.
    origin_.status("/bad-type", 200, "abc", {{"Content-Type", "a\x01b"}, {"Accept-Ranges", "none"}});
    // One connection serves all four cases, so each answer must end where its framing says for the
    // next to be read.
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
    const std::string cors =
        "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
        "Access-Control-Allow-Headers: *\r\n\r\n";
    const struct {
        std::string path;
        std::string range;
        std::string head;
    } cases[] = {
        {"/typed.ts", "",
         "HTTP/1.1 200 OK\r\nContent-Type: video/other\r\nContent-Length: 10\r\nAccept-Ranges: bytes\r\n"},
        {"/typed.ts", "Range: bytes=2-4\r\n",
         "HTTP/1.1 206 Partial Content\r\nContent-Type: video/other\r\nContent-Length: 3\r\n"
         "Content-Range: bytes 2-4/10\r\nAccept-Ranges: bytes\r\n"},
        {"/untyped", "", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n"},
        {"/bad-type", "", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nAccept-Ranges: none\r\n"},
    };
    for (const auto& c : cases) {
        client.send("GET " + proxy(origin_.url(c.path)).substr(start_.base_url.size()) + " HTTP/1.1\r\n" +
                    host + c.range + "\r\n");
        auto [head, body] = client.read_answer();
        // The head is compared as exact text, so the order of the headers, their spelling and the
        // final blank line all count.
        EXPECT_EQ(head, c.head + cors) << c.path;
    }
}

TEST_F(MediaProxy, HeadStopsTheUpstreamOnceTheHeadHasArrived) {
    // A 1 GiB upstream that stalls. HEAD must answer from the head alone, and the stalled upstream
    // transfer must then be dropped, which open_stalls reaching 0 shows.
    origin_.stalling("/long.ts", 1ull << 30, 4096);
    const Reply head = request(proxy(origin_.url("/long.ts")), {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(1ull << 30));
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
}

// An upstream answer longer than it said, whose surplus comes once the proxy has read the declared
// body: the next request to that upstream gets its own answer, not the surplus nor an error.
TEST_F(MediaProxy, AnUpstreamAnswerLongerThanItSaidSpoilsNoLaterRequest) {
    // The first answer is 10 bytes; its surplus, shaped as a full answer with body "stale", is
    // released only after the proxy has read those 10.
    testing::OverlongAnswer overlong("0123456789", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    origin_.server().route("/overlong.ts", overlong.handler());
    const std::string segment = binary_segment(188 * 10, 4);
    origin_.file("/next.ts", segment, "video/mp2t");
    const Reply first = request(proxy(origin_.url("/overlong.ts")));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "0123456789");
    ASSERT_TRUE(overlong.send_surplus());
    // Two later requests, so whichever one a spoiled upstream connection would reach, it still
    // gets the segment.
    for (int i = 0; i < 2; ++i) {
        const Reply next = request(proxy(origin_.url("/next.ts")));
        EXPECT_EQ(next.status, 200) << i << ": " << next.body;
        EXPECT_TRUE(next.body == segment) << i;
    }
}

// An upstream that does not accept in time, or then sends nothing for the stall deadline, is given up:
// before its head the client is answered 502, after it the answer is cut. A stop ends the transfers
// that wait on a quiet upstream too.
TEST_F(MediaProxy, QuietUpstreamsMeetTheirDeadlinesAndAStop) {
    // Each call opens its own connection with a 20 s timeout and asks for close, so
    // read_until_closed ends when the proxy ends the answer.
    auto ask = [&](const std::string& url, bool hls = false) {
        auto client = std::make_unique<RawClient>(start_.port);
        client->set_timeout(20s);
        client->send("GET " + proxy(url, hls).substr(start_.base_url.size()) +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                     "\r\nConnection: close\r\n\r\n");
        return client;
    };
    {
        SCOPED_TRACE("connect deadline");
        // Starts from quick_limits, shortens one deadline and restarts the proxy with it; each
        // block tests one deadline.
        ProxyLimits limits = quick_limits();
        limits.upstream_connect = 300ms;
        restart(limits);
        testing::FullBacklog unreachable;
        // Both the pass-through and the playlist path must give up on the connect and answer 502.
        for (const bool hls : {false, true}) {
            auto client = ask(unreachable.url("/a.ts"), hls);
            const std::optional<std::string> answer = read_until_closed(*client);
            ASSERT_TRUE(answer.has_value()) << "no answer in time";
            EXPECT_TRUE(answer->starts_with("HTTP/1.1 502")) << *answer;
            EXPECT_NE(answer->find("upstream request failed: "), std::string::npos) << *answer;
        }
    }
    {
        SCOPED_TRACE("stall deadline");
        ProxyLimits limits = quick_limits();
        limits.upstream_stall = 300ms;
        restart(limits);
        testing::QuietUpstream silent;
        auto before_head = ask(silent.url("/a.ts"));
        const std::optional<std::string> answer = read_until_closed(*before_head);
        ASSERT_TRUE(answer.has_value()) << "no answer in time";
        EXPECT_TRUE(answer->starts_with("HTTP/1.1 502")) << *answer;
        // The head declares 10 bytes but only "x" comes: after the head, the stall deadline cuts
        // the answer, so the client sees 200, one byte, then the close.
        testing::QuietUpstream one_byte("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nx");
        auto after_head = ask(one_byte.url("/a.ts"));
        const std::optional<std::string> cut = read_until_closed(*after_head);
        ASSERT_TRUE(cut.has_value()) << "not cut in time";
        EXPECT_TRUE(cut->starts_with("HTTP/1.1 200")) << *cut;
        EXPECT_TRUE(cut->ends_with("\r\n\r\nx")) << *cut;
        // Both quiet upstream connections must be closed by the proxy, not left open.
        EXPECT_TRUE(eventually([&] { return silent.open() + one_byte.open() == 0; }));
    }
    {
        SCOPED_TRACE("stop");
        ProxyLimits limits = quick_limits();
        limits.quiet_upstream = 300ms;
        restart(limits);
        testing::QuietUpstream silent;
        auto client = ask(silent.url("/a.ts"));
        // Waits until the proxy holds the upstream connection, so the stop lands on a transfer in
        // progress.
        ASSERT_TRUE(eventually([&] { return silent.open() == 1; }));
        // The stop must close the client's connection and the upstream one.
        context_->stop();
        EXPECT_TRUE(read_until_closed(*client).has_value()) << "still open after the stop";
        EXPECT_TRUE(eventually([&] { return silent.open() == 0; }));
    }
}

// A body collected before its answer must come whole within the collect deadline: a client that stays
// while its upstream trickles is answered 502 then, as for any upstream that fails before its answer.
TEST_F(MediaProxy, CollectedBodiesMeetTheirDeadline) {
    ProxyLimits limits = quick_limits();
    limits.collect = 500ms;
    restart(limits);
    // The head declares 1000000 bytes but only a short start follows, so the body cannot be
    // complete within the 500 ms collect deadline.
    testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#EXTM3U\n", 50ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // Playlists and images both collect their body before answering, so both must fail the same
    // way.
    for (const bool playlist : {true, false}) {
        SCOPED_TRACE(playlist ? "playlist" : "image");
        RawClient client(start_.port);
        client.set_timeout(20s);
        client.send("GET " + collected_target(start_, upstream.url("/a"), playlist) + host);
        auto [head, body] = client.read_answer();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 502")) << head;
        EXPECT_NE(body.find("read failed: "), std::string::npos) << body;
    }
    EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }));
}

TEST_F(MediaProxy, FileRouteServesOnlyAllowedRegularFiles) {
    // Refused alike with 404: a file outside the folder, a link inside it to that file, a
    // state.json inside it, a system file, and the folder itself.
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
    // A p with an extra "=" cannot be read as a path: 400 instead of 404.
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
    // Only "bytes=" with a start inside the file gives 206. An end past the file is clipped to
    // 999, "+5" reads as 5, and two ranges are answered as the whole file with 206. A start at or
    // past the size, a reversed range, a suffix range, "Bytes" and a space all give 200 with the
    // whole file.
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
    // The header names come back in order: type, length, Accept-Ranges, Content-Range, then the
    // three CORS headers.
    std::vector<std::string> names;
    for (const auto& header : request(file_url(downloads_ / "ep.mp4"), {{"Range", "bytes=1-2"}}).headers)
        names.push_back(header.first);
    EXPECT_EQ(names,
              (std::vector<std::string>{"Content-Type", "Content-Length", "Accept-Ranges", "Content-Range",
                                        "Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                        "Access-Control-Allow-Headers"}));
    // HEAD honours the Range: 206 and a length of 10 for bytes 10..19, with no body.
    const Reply head = request(file_url(downloads_ / "ep.mp4"), {{"Range", "bytes=10-19"}}, "HEAD");
    EXPECT_EQ(head.status, 206);
    EXPECT_EQ(head.header("Content-Length"), "10");
    EXPECT_TRUE(head.body.empty());
    // An empty file has no byte 0: answered whole, without Content-Range.
    const Reply empty = request(file_url(downloads_ / "empty.ts"), {{"Range", "bytes=0-"}});
    EXPECT_EQ(empty.status, 200);
    EXPECT_EQ(empty.header("Content-Length"), "0");
    EXPECT_FALSE(empty.header("Content-Range").has_value());
    // A .ts file is served as video/vnd.dlna.mpeg-tts.
    EXPECT_EQ(empty.header("Content-Type"), "video/vnd.dlna.mpeg-tts");
}

TEST_F(MediaProxy, LocalPlaylistsAreRewrittenToFileUrls) {
    fs::create_directories(downloads_ / "show");
    // The upper-case ".M3U8" is still read as a playlist, and "seg%200.ts" is decoded to "seg
    // 0.ts" before it becomes a file URL.
    std::ofstream(downloads_ / "show" / "index.M3U8") << "#EXTM3U\n#EXTINF:2,\nseg%200.ts\nsub/v.m3u8\n";
    std::ofstream(downloads_ / "show" / "list.txt") << "#EXTM3U\nx.ts\n";
    std::ofstream(downloads_ / "show" / "big.m3u8") << "#EXTM3U\n" << std::string(kPlaylistLimit, '#');
    const Reply reply = request(file_url(downloads_ / "show" / "index.M3U8"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_FALSE(reply.header("Accept-Ranges").has_value());
    // The nested playlist gets "&hls=1" and the segment does not. The answer carries a charset and
    // no Accept-Ranges, since it is rewritten text.
    EXPECT_EQ(reply.body, "#EXTM3U\n#EXTINF:2,\n" + file_url(downloads_ / "show" / "seg 0.ts") + "\n" +
                              file_url(downloads_ / "show" / "sub/v.m3u8", "&hls=1"));
    // A .txt is rewritten only when hls=1 asks for it.
    EXPECT_EQ(request(file_url(downloads_ / "show" / "list.txt", "&hls=1")).body,
              "#EXTM3U\n" + file_url(downloads_ / "show" / "x.ts"));
    // A local playlist over the limit is refused with 413, not with the 502 of an upstream one.
    const Reply big = request(file_url(downloads_ / "show" / "big.m3u8"));
    EXPECT_EQ(big.status, 413);
    EXPECT_EQ(big.body, "playlist too large");
}

TEST_F(MediaProxy, PublishedPlaylistsAreServedRewrittenAndTheOldestGoesFirst) {
    // publishPlaylist keeps the content under an id and answers with the URL that serves it;
    // baseUrl is what its entries resolve against.
    auto publish = [&](const std::string& content, Json extra = Json::object()) {
        Json options = {{"content", content}, {"baseUrl", "https://cdn.example/show/index.m3u8"}};
        options.update(extra);
        auto answer = local_proxy_call(*context_, deps_, testing::plugin_call(), "publishPlaylist", options);
        EXPECT_TRUE(answer.has_value());
        return (*answer)["url"].get<std::string>();
    };
    // The byte shift and the headers given at publication go into every rewritten entry.
    const std::string shifted =
        publish("#EXTM3U\nseg.ts\n", {{"byteShift", -1}, {"headers", {{"Referer", "r"}}}});
    const Reply reply = request(shifted);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.header("Content-Type"), "application/vnd.apple.mpegurl; charset=utf-8");
    EXPECT_EQ(reply.body,
              "#EXTM3U\n" + proxy("https://cdn.example/show/seg.ts", false, {{"Referer", "r"}}, -1));
    // Fetching a published playlist does not remove it: a second fetch gives the same body.
    EXPECT_EQ(request(shifted).body, reply.body);
    // None of these four is read as a shift: the entries come out without bs.
    for (Json not_shift : {Json(-1.0), Json("-1"), Json(1), Json(nullptr)}) {
        EXPECT_EQ(request(publish("#EXTM3U\na.ts", {{"byteShift", not_shift}})).body,
                  "#EXTM3U\n" + proxy("https://cdn.example/show/a.ts"));
    }
    // The id is 32 characters; in upper case it is not found, so ids are compared with their case.
    std::string upper = shifted;
    const std::size_t id = upper.find("id=") + 3;
    for (std::size_t i = id; i < id + 32; ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(request(upper).body, "playlist not found");
    std::vector<std::string> urls;
    // Sixteen more publications push out the first one published, while the first and the last of
    // the sixteen still answer.
    for (int i = 0; i < 16; ++i)
        urls.push_back(publish("#EXTM3U\n" + std::to_string(i) + ".ts"));
    EXPECT_EQ(request(shifted).status, 404);  // the oldest of 17 went
    EXPECT_EQ(request(urls.front()).status, 200);
    EXPECT_EQ(request(urls.back()).status, 200);
}

}  // namespace
}  // namespace zephra_desktop::media
