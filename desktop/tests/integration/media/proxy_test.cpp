// The media proxy over real HTTP on loopback, in front of a fake origin.
#include "media/proxy.h"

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
#include "support/sanitizers.h"
#include "support/silent_connections.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "support/utf8.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const support::AesKey kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
                              0x98, 0xA9, 0xBA, 0xCB, 0xDC, 0xED, 0xFE, 0x0F};

struct Reply {
    long status = 0;
    support::http::Headers headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [key, value] : headers) {
            if (support::ascii_iequals(key, name))
                return value;
        }
        return std::nullopt;
    }
};

// Waits for a condition that another thread brings about; false when it never does.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

// A plain client socket for requests curl would not make (leaving mid-body).
class RawClient {
  public:
    explicit RawClient(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawClient() { close(); }
    bool connected() const { return connected_; }
    void send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL); }
    bool send_checked(std::string_view text) {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }
    // Reads give up after this long without a byte (timed_out() then says so).
    void set_timeout(std::chrono::seconds limit) {
        timeval value{static_cast<time_t>(limit.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value);
    }
    bool timed_out() const { return timed_out_; }
    // Reads until `count` bytes have come or the peer closes.
    std::string read(std::size_t count) {
        std::string out;
        char buffer[4096];
        timed_out_ = false;
        while (out.size() < count) {
            const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                timed_out_ = true;
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // One answer with a Content-Length: the head up to its blank line, then that many body bytes
    // (none for a HEAD).
    std::pair<std::string, std::string> read_answer(bool head_only = false) {
        std::string head;
        while (!head.ends_with("\r\n\r\n")) {
            const std::string byte = read(1);
            if (byte.empty())
                return {head, ""};
            head += byte;
        }
        const std::size_t at = head.find("Content-Length: ");
        const std::size_t length =
            at == std::string::npos || head_only ? 0 : std::stoul(head.substr(at + 16));
        return {head, read(length)};
    }
    // The client says it sends no more (a half-close); it still reads.
    void shut_sending() { ::shutdown(fd_, SHUT_WR); }
    void close() {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool timed_out_ = false;
};

// What a client reads until the proxy closes the connection; nullopt when the connection was still
// open when the client's read timeout ran out.
std::optional<std::string> read_until_closed(RawClient& client) {
    std::string out = client.read(1 << 20);
    if (client.timed_out())
        return std::nullopt;
    return out;
}

std::string b64(std::string_view text) {
    return support::base64url_encode(support::as_bytes(text));
}

std::string binary_segment(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

// The proxy's own threads (it names them).
std::size_t proxy_threads() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name == "zephra-proxy" ? 1 : 0;
    }
    return count;
}

class MediaProxy : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(downloads_);
        make_context();
        auto started = context_->start(deps_);
        ASSERT_TRUE(started.has_value()) << started.error();
        start_ = *started;
    }
    // A new context and run with these limits; returns once its first thread runs.
    void restart(const ProxyLimits& limits) {
        context_.reset();
        make_context();
        deps_.limits = limits;
        auto started = context_->start(deps_);
        ASSERT_TRUE(started.has_value()) << started.error();
        start_ = *started;
        ASSERT_TRUE(eventually([] { return proxy_threads() == 1; }));
    }
    void make_context() {
        context_ = std::make_unique<ProxyContext>(user_agent::new_playback_user_agent(), kKey);
    }

    Reply request(const std::string& url, support::http::Headers headers = {}, std::string method = "GET") {
        support::http::Request request;
        request.method = std::move(method);
        request.url = url;
        request.headers = std::move(headers);
        request.follow_redirects = false;
        auto reply = client_.fetch(request);
        EXPECT_TRUE(reply.has_value()) << (reply ? "" : reply.error().message);
        if (!reply)
            return {};
        return Reply{reply->head.status, reply->head.headers, std::string(support::as_text(reply->body))};
    }
    // A GET with a Host header of our choosing, which the HTTP client never takes from its caller.
    Reply request_with_host(const std::string& url, const std::string& host) {
        RawClient client(start_.port);
        EXPECT_TRUE(client.connected());
        const std::string path = url.substr(url.find('/', url.find("//") + 2));
        client.send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        const std::string answer = client.read(1 << 20);
        const auto space = answer.find(' ');
        const auto end = answer.find("\r\n\r\n");
        if (space == std::string::npos || end == std::string::npos)
            return {};
        return Reply{std::stoi(answer.substr(space + 1, 3)), {}, answer.substr(end + 4)};
    }
    std::string proxy(const std::string& url, bool hls = false, const HeaderMap& headers = {},
                      std::optional<std::int8_t> bs = std::nullopt) const {
        return proxied_url(start_.base_url, start_.token, url, headers, hls, bs);
    }
    std::string file_url(const fs::path& path, std::string_view extra = "") const {
        return start_.base_url + "/file?p=" + b64(path.string()) + "&t=" + start_.token + std::string(extra);
    }

    // "large.m3u8" of 100,000 entries and "small.m3u8" of one in the downloads folder; the size of the
    // large one's rewritten text.
    std::size_t large_and_small_playlists() {
        std::string large = "#EXTM3U\n";
        for (int i = 0; i < 100000; ++i)
            large += fmt::format("#EXTINF:2,\ns{:06}.ts\n", i);
        std::ofstream(downloads_ / "large.m3u8") << large;
        std::ofstream(downloads_ / "small.m3u8") << "#EXTM3U\n#EXTINF:2,\na.ts\n";
        return request(file_url(downloads_ / "large.m3u8")).body.size();
    }

    // "small.m3u8" asked on a connection of its own is answered, rewritten.
    void expect_small_playlist_answered() {
        RawClient small(start_.port);
        small.set_timeout(30s);
        small.send("GET " + file_url(downloads_ / "small.m3u8").substr(start_.base_url.size()) +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
        auto [head, body] = small.read_answer();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(body, "#EXTM3U\n#EXTINF:2,\n" + file_url(downloads_ / "a.ts"));
    }

    testing::FakeUpstream origin_;
    testing::TempDir dir_;
    fs::path downloads_ = dir_ / "downloads";
    fs::path images_ = dir_ / "Velune" / "images";
    support::ProgramFacts facts_ = testing::test_facts(testing::local_folders(dir_.path()));
    ProxyDeps deps_{facts_,
                    {.allowed_folders = [this] { return std::vector<fs::path>{downloads_}; },
                     .private_paths = [this] { return std::vector<fs::path>{downloads_ / "state.json"}; }},
                    ProxyLimits{}};
    std::unique_ptr<ProxyContext> context_;
    ProxyStart start_;
    support::http::HttpClient client_;
};

TEST_F(MediaProxy, HlsMasterAndMediaPlaylistsEndToEnd) {
    const std::string segments[] = {binary_segment(188 * 700, 1), binary_segment(188 * 650, 2),
                                    binary_segment(188 * 123, 3)};
    origin_.file("/show/master.m3u8",
                 "\xEF\xBB\xBF#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nep1/index.m3u8\n",
                 "application/vnd.apple.mpegurl");
    origin_.file(
        "/show/ep1/index.m3u8",
        "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"../keys/k.bin\",IV=0x01\r\n"
        "#EXTINF:2.0,\r\nseg0.ts\r\n#EXTINF:2.0,\r\n/show/ep1/seg1.ts\r\n#EXTINF:1.0,\r\n" +
            origin_.url("/show/ep1/seg2.ts") + "\r\n#EXT-X-ENDLIST\r\n",
        "application/x-mpegURL");
    origin_.file("/show/keys/k.bin", "0123456789abcdef", "application/octet-stream");
    for (int i = 0; i < 3; ++i)
        origin_.file("/show/ep1/seg" + std::to_string(i) + ".ts", segments[i], "video/mp2t");

    const HeaderMap headers{{"Referer", "https://player.example/"}};
    const Reply master = request(proxy(origin_.url("/show/master.m3u8"), true, headers));
    ASSERT_EQ(master.status, 200);
    EXPECT_EQ(master.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(master.header("Access-Control-Allow-Origin"), "*");
    const std::string variant = proxy(origin_.url("/show/ep1/index.m3u8"), true, headers);
    EXPECT_EQ(master.body, "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\n" + variant);

    const Reply media = request(variant);
    ASSERT_EQ(media.status, 200);
    EXPECT_EQ(media.header("Content-Type"), "application/x-mpegURL");
    const std::string seg[] = {proxy(origin_.url("/show/ep1/seg0.ts"), false, headers),
                               proxy(origin_.url("/show/ep1/seg1.ts"), false, headers),
                               proxy(origin_.url("/show/ep1/seg2.ts"), false, headers)};
    EXPECT_EQ(media.body, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-KEY:METHOD=AES-128,URI=\"" +
                              proxy(origin_.url("/show/keys/k.bin"), false, headers) +
                              "\",IV=0x01\n#EXTINF:2.0,\n" + seg[0] + "\n#EXTINF:2.0,\n" + seg[1] +
                              "\n#EXTINF:1.0,\n" + seg[2] + "\n#EXT-X-ENDLIST");
    for (int i = 0; i < 3; ++i) {
        const Reply body = request(seg[i]);
        EXPECT_EQ(body.status, 200);
        EXPECT_EQ(body.header("Content-Type"), "video/mp2t");
        EXPECT_EQ(body.header("Content-Length"), std::to_string(segments[i].size()));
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
    origin_.redirect("/a/moved.m3u8", "/b/index.m3u8");
    const Reply reply = request(proxy(origin_.url("/a/moved.m3u8"), true));
    EXPECT_EQ(reply.body, "#EXTM3U\n" + proxy(origin_.url("/b/seg.ts")));
}

TEST_F(MediaProxy, PlaylistPathSendsNoRangeAndKeepsTheUpstreamStatus) {
    origin_.file("/p.m3u8", "#EXTM3U\nseg.ts\n", "application/vnd.apple.mpegurl");
    origin_.status("/gone.m3u8", 404, "#EXTM3U\nmissing.ts\n");
    origin_.status("/html.m3u8", 404, "<html>not here</html>");
    const Reply reply = request(proxy(origin_.url("/p.m3u8")), {{"Range", "bytes=0-3"}});
    EXPECT_EQ(reply.status, 200);
    EXPECT_FALSE(reply.header("Content-Range").has_value());
    EXPECT_EQ(reply.body, "#EXTM3U\n" + proxy(origin_.url("/seg.ts")));
    for (const auto& recorded : origin_.server().journal())
        EXPECT_FALSE(recorded.header("Range").has_value());
    const Reply gone = request(proxy(origin_.url("/gone.m3u8")));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.header("Content-Type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(gone.body, "#EXTM3U\n" + proxy(origin_.url("/missing.ts")));
    const Reply html = request(proxy(origin_.url("/html.m3u8")));
    EXPECT_EQ(html.status, 502);
    EXPECT_EQ(html.body, "upstream is not an HLS playlist");
}

TEST_F(MediaProxy, PlaylistReadsStopAtTheLimit) {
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
    const std::string folder = "/" + std::string(4000, 'd') + "/";
    struct Case {
        std::string name;
        std::string entry;  // one line, repeated up to `size`
        std::size_t size;
    };
    std::string attributes = "#EXT-X-PART:DURATION=1";
    for (int i = 0; i < 16; ++i)
        attributes += ",URI=\"a\"";
    const std::vector<Case> cases = {{"uris", "a", 40 * 1024}, {"attributes", attributes, 192 * 1024}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string playlist = "#EXTM3U\n";
        while (playlist.size() < c.size)
            playlist += c.entry + "\n";
        ASSERT_LT(playlist.size(), kPlaylistLimit);
        origin_.file(folder + c.name + ".m3u8", playlist, "application/vnd.apple.mpegurl");
        origin_.redirect("/" + c.name + ".m3u8", folder + c.name + ".m3u8");
        const Reply reply = request(proxy(origin_.url("/" + c.name + ".m3u8")));
        EXPECT_EQ(reply.status, 502);
        EXPECT_LT(reply.body.size(), 64u * 1024 * 1024) << "a " << playlist.size() << "-byte playlist";
    }
}

// `bs` is a decimal in -128..127 however many leading zeros it has; only a text too long to be a
// number at all is refused for its length.
TEST_F(MediaProxy, ByteShiftReadsDecimalsWithAnyLeadingZeros) {
    origin_.file("/shifted.bin", std::string("\x00\x01\xFF", 3), "application/octet-stream");
    const std::string shifted("\xFF\x00\xFE", 3);
    const std::string plain("\x00\x01\xFF", 3);
    const struct {
        std::string bs;
        long status;
        std::string body;
    } cases[] = {
        {"-1", 200, shifted},
        {"-0001", 200, shifted},
        {"-00001", 200, shifted},
        {"%2B0000000001", 200, plain},
        {"00000", 200, plain},
        {"-0", 200, plain},
        {"0127", 200, plain},
        {"-000128", 200, plain},
        {"-" + std::string(62, '0') + "1", 200, shifted},
        {"-0129", 400, ""},
        {"128", 400, ""},
        {"-" + std::string(63, '0') + "1", 400, ""},
        {"", 400, ""},
        {"-", 400, ""},
        {"1-", 400, ""},
        {"0x1", 400, ""},
        {std::string(10000, '0'), 400, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = request(start_.base_url + "/proxy?u=" + b64(origin_.url("/shifted.bin")) +
                                    "&t=" + start_.token + "&bs=" + c.bs);
        EXPECT_EQ(reply.status, c.status) << c.bs;
        if (c.status == 200)
            EXPECT_EQ(reply.body, c.body) << c.bs;
        else
            EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << c.bs;
    }
    // The token is checked first: without it, an unreadable bs is not reported.
    const Reply wrong =
        request(start_.base_url + "/proxy?u=" + b64(origin_.url("/shifted.bin")) + "&t=bad&bs=200");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "invalid token");
}

TEST_F(MediaProxy, PassThroughForwardsRangeAndUndoesTheByteShift) {
    const std::string body = binary_segment(1000, 4);
    origin_.file("/v.ts", body, "video/mp2t");
    origin_.file("/shifted.bin", std::string("\x00\x01\xFF", 3), "application/octet-stream");
    origin_.unsized("/chunked.ts", body, "video/mp2t");
    const Reply part = request(proxy(origin_.url("/v.ts")), {{"Range", "bytes=100-199"}});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("Content-Range"), "bytes 100-199/1000");
    EXPECT_EQ(part.header("Accept-Ranges"), "bytes");
    EXPECT_EQ(part.body, body.substr(100, 100));
    EXPECT_EQ(request(proxy(origin_.url("/shifted.bin"), false, {}, -1)).body,
              std::string("\xFF\x00\xFE", 3));
    EXPECT_EQ(request(proxy(origin_.url("/shifted.bin"), false, {}, 1)).body, std::string("\x00\x01\xFF", 3));
    const Reply chunked = request(proxy(origin_.url("/chunked.ts")));
    EXPECT_EQ(chunked.status, 200);
    EXPECT_EQ(chunked.body, body);
    const Reply refused =
        request(start_.base_url + "/proxy?u=" + b64(origin_.url("/v.ts")) + "&t=" + start_.token + "&bs=200");
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(refused.body.starts_with("Failed to deserialize query string: ")) << refused.body;
    const Reply unsendable = request(proxy("ftp://127.0.0.1/x"));
    EXPECT_EQ(unsendable.status, 502);
    EXPECT_TRUE(unsendable.body.starts_with("upstream request failed: ")) << unsendable.body;
}

// The head of an answer leaves together with the first piece of its body; answers must still be framed
// exactly, one after another on one connection, and a body the upstream cuts must still show its head.
TEST_F(MediaProxy, AnswersOnOneConnectionAreFramedAndCutBodiesKeepTheirHead) {
    origin_.file("/small.ts", "0123456789", "video/mp2t");
    origin_.file("/empty.ts", "", "video/mp2t");
    std::ofstream(downloads_ / "small.ts", std::ios::binary) << "abcdef";
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
    const struct {
        std::string url;
        std::string method;
        std::string status;
        std::string body;
    } cases[] = {
        {proxy(origin_.url("/small.ts")), "GET", "HTTP/1.1 200 OK\r\n", "0123456789"},
        {proxy(origin_.url("/empty.ts")), "GET", "HTTP/1.1 200 OK\r\n", ""},
        {proxy(origin_.url("/small.ts")), "HEAD", "HTTP/1.1 200 OK\r\n", ""},
        {file_url(downloads_ / "small.ts"), "GET", "HTTP/1.1 200 OK\r\n", "abcdef"},
        {proxy(origin_.url("/missing.ts")), "GET", "HTTP/1.1 404 Not Found\r\n", "not found"},
        {file_url(downloads_ / "small.ts"), "GET", "HTTP/1.1 200 OK\r\n", "abcdef"},
    };
    for (const auto& c : cases) {
        client.send(c.method + " " + c.url.substr(start_.base_url.size()) + " HTTP/1.1\r\n" + host + "\r\n");
        auto [head, body] = client.read_answer(c.method == "HEAD");
        EXPECT_TRUE(head.starts_with(c.status)) << c.url << "\n" << head;
        if (c.method == "HEAD") {
            EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
            continue;  // no body follows
        }
        EXPECT_EQ(body, c.body) << c.url;
    }

    // Cut after some of the body, and before any of it.
    for (const std::string& whole : {std::string("abcdefgh"), std::string("x")}) {
        origin_.cut("/cut.ts", whole);
        RawClient cut(start_.port);
        cut.send("GET " + proxy(origin_.url("/cut.ts")).substr(start_.base_url.size()) + " HTTP/1.1\r\n" +
                 host + "\r\n");
        const std::string answer = cut.read(1 << 20);  // up to the close
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(whole.size()) + "\r\n"), std::string::npos);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + whole.substr(0, whole.size() / 2))) << answer;
    }
}

// The pass-through head carries the upstream's type, length, range and range support in this order,
// each as first given, then CORS; without a type (or with one that is not a valid value) the length
// leads.
// Every complete answer in the bytes, in the order a client reading by HTTP framing finds them; a
// rest that is no complete answer comes last with status 0.
std::vector<std::pair<int, std::string>> split_answers(std::string_view bytes) {
    namespace http = boost::beast::http;
    std::vector<std::pair<int, std::string>> out;
    while (!bytes.empty()) {
        http::response_parser<http::string_body> parser;
        parser.eager(true);
        parser.body_limit(boost::none);
        boost::beast::error_code error;
        const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), error);
        if (error || !parser.is_done()) {
            out.emplace_back(0, std::string(bytes));
            break;
        }
        out.emplace_back(parser.get().result_int(), parser.get().body());
        bytes.remove_prefix(used);
    }
    return out;
}

// An upstream whose head frames the body two ways: the proxy may only declare the length of what it
// really sends, or the client reads the rest (here a whole made-up answer) as the next answer on the
// connection.
TEST_F(MediaProxy, PassThroughDeclaresOnlyTheLengthItSends) {
    const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL";
    struct Case {
        std::string path;
        testing::HeaderList head;  // besides the Content-Length that send_head declares
        std::uint64_t declared;
        std::string raw;    // written after the head, as is
        std::string relay;  // the body as the upstream's framing gives it
    };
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
        client.send("GET " + target(c.path) + " HTTP/1.1\r\nHost: " + host + "\r\n\r\nGET " +
                    target("/next.ts") + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
        const auto answers = split_answers(client.read(1 << 20));
        const std::vector<std::pair<int, std::string>> expected = {{200, c.relay}, {200, "fine"}};
        EXPECT_EQ(answers, expected);
    }
}

TEST_F(MediaProxy, PassThroughHeadsKeepTheirOrder) {
    origin_.file("/typed.ts", "0123456789", "video/mp2t", {{"content-type", "video/other"}});
    origin_.status("/untyped", 200, "abc", {{"X-Other", "1"}});
    origin_.status("/bad-type", 200, "abc", {{"Content-Type", "a\x01b"}, {"Accept-Ranges", "none"}});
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
        EXPECT_EQ(head, c.head + cors) << c.path;
    }
}

// Query keys are form-decoded before they are matched; a repeated key is refused, and the token check
// reads the first token, before anything else.
TEST_F(MediaProxy, QueryKeysAreDecodedAndTheFirstTokenCounts) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string u = "u=" + b64(origin_.url("/a.ts"));
    EXPECT_EQ(request(start_.base_url + "/proxy?%74=" + start_.token + "&" + u).body, "abc");
    const Reply first_wrong = request(start_.base_url + "/proxy?t=bad&" + u + "&t=" + start_.token);
    EXPECT_EQ(first_wrong.status, 403);
    EXPECT_EQ(first_wrong.body, "invalid token");
    const Reply repeated = request(start_.base_url + "/proxy?t=" + start_.token + "&" + u + "&%74=bad");
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `t`");
    const Reply repeated_url = request(start_.base_url + "/proxy?t=" + start_.token + "&" + u + "&" + u);
    EXPECT_EQ(repeated_url.body, "Failed to deserialize query string: duplicate field `u`");
}

TEST_F(MediaProxy, HeadStopsTheUpstreamOnceTheHeadHasArrived) {
    origin_.stalling("/long.ts", 1ull << 30, 4096);
    const Reply head = request(proxy(origin_.url("/long.ts")), {}, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), std::to_string(1ull << 30));
    EXPECT_TRUE(head.body.empty());
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
}

TEST_F(MediaProxy, ClientLeavingMidSegmentFreesTheUpstream) {
    origin_.stalling("/seg.ts", 1ull << 30, 64 * 1024);
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    const std::string url = proxy(origin_.url("/seg.ts"));
    client.send("GET " + url.substr(start_.base_url.size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
    const std::string got = client.read(16 * 1024);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
    ASSERT_EQ(origin_.open_stalls(), 1);
    client.close();
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
}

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
    start_ = *context_->start(deps_);
    EXPECT_EQ(request(proxy(origin_.url("/poster.png")) + "&img=1").body, png);
    EXPECT_EQ(origin_.requests("/poster.png"), 1u);
    auto status =
        local_proxy_call(*context_, deps_, "checkImageCache", {{"url", origin_.url("/poster.png")}});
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
        auto status = local_proxy_call(*context_, deps_, "checkImageCache", {{"url", origin_.url(path)}});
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
        auto answer = local_proxy_call(*context_, deps_, "publishPlaylist", options);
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

TEST_F(MediaProxy, StopEndsTheRunAndItsUrls) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string old_url = proxy(origin_.url("/a.ts"));
    EXPECT_EQ(request(old_url).body, "abc");
    context_->stop();
    EXPECT_TRUE(eventually([&] { return !RawClient(start_.port).connected(); }));
    auto next = context_->start(deps_);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->token, start_.token);
}

// A client that shuts its sending side after its request has only said it asks nothing more: it gets
// the whole answer, however long.
TEST_F(MediaProxy, HalfClosedClientsGetTheWholeAnswer) {
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1} << 20, std::size_t{8} << 20}) {
        const std::string body = binary_segment(size, static_cast<unsigned>(size % 251));
        const std::string path = "/whole" + std::to_string(size) + ".ts";
        origin_.file(path, body, "video/mp2t");
        const std::string target = proxy(origin_.url(path)).substr(start_.base_url.size());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, round " << round);
            RawClient client(start_.port);
            client.set_timeout(20s);
            client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                        "\r\nConnection: close\r\n\r\n");
            client.shut_sending();
            auto [head, received] = client.read_answer();
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
            EXPECT_EQ(received.size(), size);
            EXPECT_TRUE(received == body);
        }
    }
}

// Stopping the proxy lets go at once of the connections whose answers wait for their clients to read:
// they hold no thread, and nothing else would end them before the send deadline.
TEST_F(MediaProxy, StopClosesAnswersThatWaitForTheirClients) {
    ProxyLimits limits;
    limits.send = std::chrono::minutes(10);
    restart(limits);
    const std::string body = binary_segment(16 << 20, 3);  // more than the socket buffers hold
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << body;
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // Answered on a thread, unlike refused requests: one connection takes one answer after another.
    const testing::StalledReaders pipelined(
        start_.port, 5, "GET /playlist?id=none&t=" + start_.token + " HTTP/1.1" + host, true);
    const testing::StalledReaders files(
        start_.port, 5,
        "GET " + file_url(downloads_ / "long.mp4").substr(start_.base_url.size()) + " HTTP/1.1" + host,
        false);
    // Both kinds are held: taking the answers needs the clients to read.
    ASSERT_EQ(pipelined.connected(), 5u);
    ASSERT_EQ(files.connected(), 5u);
    EXPECT_EQ(pipelined.wait_closed(300ms), 0u);
    EXPECT_EQ(files.closed_by_server(), 0u);
    context_->stop();
    EXPECT_EQ(pipelined.wait_closed(30s), 5u);
    EXPECT_EQ(files.wait_closed(30s), 5u);
}

// A head must come whole within its deadline, however it trickles in; an idle keep-alive connection
// closes after its own deadline; a head that comes in time is answered.
TEST_F(MediaProxy, HeadsAndIdleConnectionsMeetTheirDeadlines) {
    ProxyLimits limits;
    limits.request_head = 400ms;
    limits.keep_alive_idle = 600ms;
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
    const std::string target = proxy(origin_.url("/a.ts")).substr(start_.base_url.size());

    RawClient half(start_.port);
    half.set_timeout(10s);
    half.send("GET " + target + " HTTP/1.1\r\n");
    EXPECT_EQ(read_until_closed(half), "");

    // One byte every 50 ms: each byte comes in time, the head as a whole does not.
    RawClient trickle(start_.port);
    trickle.set_timeout(10s);
    const std::string whole = "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
    bool cut = false;
    for (char c : whole) {
        if (!trickle.send_checked(std::string_view(&c, 1))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut || read_until_closed(trickle) == "") << "the trickled head was served";

    RawClient keep(start_.port);
    keep.set_timeout(10s);
    keep.send(whole);
    auto [head, body] = keep.read_answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(body, "abc");
    const auto idle_since = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(keep), "");
    // Closed by the idle deadline, not by the shorter head deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 500ms);
}

// Past the connection limit a new connection is closed at once; the open ones keep working, and a
// place that comes free is taken again.
TEST_F(MediaProxy, PastTheConnectionLimitNewConnectionsCloseAtOnce) {
    ProxyLimits limits;
    limits.connections = 4;
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string target = proxy(origin_.url("/a.ts")).substr(start_.base_url.size());
    const std::string rest = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> open;
    for (int i = 0; i < 4; ++i) {
        open.push_back(std::make_unique<RawClient>(start_.port));
        open.back()->set_timeout(10s);
        open.back()->send("GET " + target + " HTTP/1.1\r\n");
    }
    RawClient refused(start_.port);
    refused.set_timeout(10s);
    EXPECT_EQ(read_until_closed(refused), "");
    for (auto& client : open) {
        client->send(rest);
        auto [head, body] = client->read_answer();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(body, "abc");
    }
    open.front()->close();
    EXPECT_TRUE(eventually([&] {
        RawClient late(start_.port);
        late.set_timeout(10s);
        late.send("GET " + target + " HTTP/1.1\r\n" + rest);
        return late.read_answer().second == "abc";
    }));
}

// ---- running short of threads and descriptors --------------------------------------------------------
// Any local process can open connections without a token; each one holds a thread and a descriptor
// while it waits for its request. These run in a child process (death-test style), whose limits they
// lower.

std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

struct LoneProxy {
    explicit LoneProxy(const ProxyLimits& limits = {})
        : deps{facts,
               {.allowed_folders = [this] { return std::vector<fs::path>{dir.path()}; }, .private_paths = {}},
               limits} {
        started = context.start(deps).value();
    }
    // An answer to a request that needs no upstream, or nothing when none came within `wait`.
    std::string ask(int fd, std::chrono::seconds wait) const {
        timeval limit{static_cast<time_t>(wait.count()), 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string request = "GET /playlist?id=none&t=" + started.token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(started.port) +
                                    "\r\nConnection: close\r\n\r\n";
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buffer[512];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    testing::TempDir dir;
    support::ProgramFacts facts = testing::test_facts(testing::local_folders(dir.path()));
    ProxyDeps deps;
    ProxyContext context{user_agent::new_playback_user_agent(), std::nullopt};
    ProxyStart started;
};

// Ends the child process of a death test with its verdict. std::_Exit runs no destructor, and the
// proxy's teardown is not what is measured, but the child's folder goes with it.
[[noreturn]] void end_child(const LoneProxy& proxy, bool passed) {
    std::error_code ignored;
    fs::remove_all(proxy.dir.path(), ignored);
    std::_Exit(passed ? 0 : 1);
}

// A socket connected to the proxy, or left unconnected when the connection failed.
int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)testing::connect_socket(fd, port);
    return fd;
}

// No thread left for a new connection: that connection is refused, the program goes on, and the
// proxy answers again once the idle connections are gone.
[[noreturn]] void idle_connections_past_the_thread_limit() {
    // One arena for every thread: a thread that gets an arena of its own reserves 64 MiB of address
    // space for it, which would take up the whole room below, for as long as the process lives.
    ::mallopt(M_ARENA_MAX, 1);
    LoneProxy proxy;
    const rlimit limit{address_space_in_use() + 64 * 1024 * 1024, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);  // room for a few thread stacks only
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(connect_to(proxy.started.port));
    std::this_thread::sleep_for(1s);
    for (int fd : idle)
        ::close(fd);
    // Threads and their memory come free as the idle connections end: a connection made before that
    // may still be refused, one made after it is served.
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        std::this_thread::sleep_for(200ms);
        const int fd = connect_to(proxy.started.port);
        answered = proxy.ask(fd, 5s).starts_with("HTTP/1.1 404");
        ::close(fd);
    }
    std::fprintf(stderr, "answered after the flood: %d\n", answered);
    end_child(proxy, answered);
}

// No descriptor left: the listener waits instead of spinning on accept, and the answer comes once
// descriptors are free again.
[[noreturn]] void idle_connections_past_the_descriptor_limit() {
    LoneProxy proxy;
    testing::DescriptorsUsedUp used(proxy.started.port);
    std::this_thread::sleep_for(500ms);
    (void)testing::connect_socket(used.late(), proxy.started.port);  // waits in the backlog
    // What the listener spends meanwhile is measured by the media benchmark.
    std::this_thread::sleep_for(1s);
    used.free_idle();
    const bool answered = proxy.ask(used.late(), 5s).starts_with("HTTP/1.1 404");
    std::fprintf(stderr, "answered once descriptors were free: %d\n", answered);
    end_child(proxy, answered);
}

// A field of /proc/self/status as a number (VmRSS in KiB, Threads).
std::uint64_t status_field(std::string_view name) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stoull(line.substr(name.size() + 1));
    }
    return 0;
}

// The thread sanitizer's shadow memory grows with every byte the program touches (every socket's
// buffers, every rewritten playlist), and the address sanitizer holds freed memory back (its
// quarantine): under either, resident memory says nothing, and only threads and answers count.
constexpr bool kResidentMemoryCounts = !testing::kThreadSanitizer && !testing::kAddressSanitizer;
constexpr long kHalfHeadsGrowthMb = kResidentMemoryCounts ? 40 : 1L << 30;

// Thousands of connections that send half a head and then nothing hold no thread and little memory,
// and a request made meanwhile is answered.
[[noreturn]] void thousands_of_half_heads() {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;  // a client and a server descriptor each
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    LoneProxy proxy;
    const int warm = connect_to(proxy.started.port);
    (void)proxy.ask(warm, 10s);
    ::close(warm);
    const std::uint64_t rss_before = status_field("VmRSS");
    const std::uint64_t threads_before = status_field("Threads");
    constexpr int kConnections = 4000;
    const testing::SilentConnections idle(
        proxy.started.port, kConnections,
        "GET /proxy?t=" + proxy.started.token + "&u=aHR0cDovL2V4YW1wbGUuY29tLw HTTP/1.1\r\nHo");
    // Accepted after all of them, so answered only once they all are open.
    const int fd = connect_to(proxy.started.port);
    const bool answered = proxy.ask(fd, 10s).starts_with("HTTP/1.1 404");
    ::close(fd);
    const double grown_mb = static_cast<double>(status_field("VmRSS") - rss_before) / 1024.0;
    const std::uint64_t threads = status_field("Threads");
    std::fprintf(stderr, "%d half heads: +%.1f MB, threads %llu -> %llu, answered meanwhile: %d\n",
                 kConnections, grown_mb, static_cast<unsigned long long>(threads_before),
                 static_cast<unsigned long long>(threads), answered);
    end_child(proxy, answered && grown_mb < kHalfHeadsGrowthMb && threads < threads_before + 8);
}

// Clients that ask and never read their answers: some that keep pipelining requests (each until the
// proxy's answers fill both ends' buffers, a megabyte or more of them), and some that asked for a long
// file or a long upstream stream. Their answers wait with little memory while a request made meanwhile
// is answered, the threads that answered them go back to the pool while they still wait (a reader that
// held one would keep the proxy's threads above the bound), and the send deadline, or the idle
// deadline for a connection whose answers the kernel took, lets every one of them go.
[[noreturn]] void readers_that_never_read() {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    testing::FakeUpstream origin;
    origin.file("/long.ts", binary_segment(16 << 20, 9), "video/mp2t");
    ProxyLimits limits;
    limits.send = 20s;
    limits.keep_alive_idle = 20s;
    limits.spare_thread_idle = 300ms;
    LoneProxy proxy(limits);
    {
        std::ofstream file(proxy.dir / "long.mp4", std::ios::binary);
        file << binary_segment(16 << 20, 7);
        // Answers of 64 KiB fill the buffers of a pipelining client after a few dozen requests, however
        // slowly the proxy runs (under a sanitizer, on a busy machine).
        std::ofstream(proxy.dir / "piece.bin", std::ios::binary) << binary_segment(64 << 10, 5);
    }
    const int warm = connect_to(proxy.started.port);
    (void)proxy.ask(warm, 10s);
    ::close(warm);
    const std::uint64_t rss_before = status_field("VmRSS");
    const std::size_t threads_before = proxy_threads();
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(proxy.started.port) + "\r\n\r\n";
    const testing::StalledReaders pipelined(proxy.started.port, 20,
                                            "GET /file?p=" + b64((proxy.dir / "piece.bin").string()) +
                                                "&t=" + proxy.started.token + " HTTP/1.1" + host,
                                            true);
    const testing::StalledReaders files(proxy.started.port, 10,
                                        "GET /file?p=" + b64((proxy.dir / "long.mp4").string()) +
                                            "&t=" + proxy.started.token + " HTTP/1.1" + host,
                                        false);
    const testing::StalledReaders streams(
        proxy.started.port, 10,
        "GET " + proxied_url("", proxy.started.token, origin.url("/long.ts"), {}, false, std::nullopt) +
            " HTTP/1.1" + host,
        false);
    const int fd = connect_to(proxy.started.port);
    const bool answered = proxy.ask(fd, 10s).starts_with("HTTP/1.1 404");
    ::close(fd);
    const double grown_mb = static_cast<double>(status_field("VmRSS") - rss_before) / 1024.0;
    const std::size_t threads_peak = proxy_threads();
    // The readers still wait, and no thread waits with them: the first thread and the one spare.
    const bool threads_back = eventually([&] { return proxy_threads() <= threads_before + 1; }, 15s);
    const std::size_t open_then =
        40 - pipelined.closed_by_server() - files.closed_by_server() - streams.closed_by_server();
    const std::size_t closed = pipelined.wait_closed(60s) + files.wait_closed(60s) + streams.wait_closed(60s);
    std::fprintf(stderr,
                 "%zu + %zu + %zu stalled readers: +%.1f MB, proxy threads %zu -> %zu at most, answered "
                 "meanwhile: %d, threads back while %zu wait: %d, let go: %zu\n",
                 pipelined.connected(), files.connected(), streams.connected(), grown_mb, threads_before,
                 threads_peak, answered, open_then, threads_back, closed);
    const std::size_t stalled = pipelined.connected() + files.connected() + streams.connected();
    end_child(proxy, answered && stalled == 40 && (!kResidentMemoryCounts || grown_mb < 100) &&
                         threads_back && open_then == stalled && closed == stalled);
}

TEST(MediaProxyLimits, ReadersThatNeverReadHoldNoThreadAndAreLetGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readers_that_never_read(), ::testing::ExitedWithCode(0), "");
}

TEST(MediaProxyLimits, HalfHeadsHoldNoThreadAndLittleMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(thousands_of_half_heads(), ::testing::ExitedWithCode(0), "");
}

// Eight hostile playlists at once: each would grow to the rewriting limit, but only a few rewrites run
// at a time, so the memory they take together stays bounded, and it comes back after them. The
// others wait: every request gets the same answer.
[[noreturn]] void hostile_playlists_at_once() {
    testing::FakeUpstream origin;
    std::string playlist = "#EXTM3U\n";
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
    const std::uint64_t before = status_field("VmRSS");
    std::atomic<bool> done{false};
    std::uint64_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, status_field("VmRSS"));
            std::this_thread::sleep_for(5ms);
        }
    });
    std::vector<std::string> answers(8);
    std::vector<std::thread> clients;
    for (auto& answer : answers)
        clients.emplace_back([&answer, &fetch] { answer = fetch("/p.m3u8"); });
    for (auto& client : clients)
        client.join();
    done = true;
    sampler.join();
    const double peak_mb = static_cast<double>(peak - before) / 1024.0;
    const double after_mb =
        (static_cast<double>(status_field("VmRSS")) - static_cast<double>(before)) / 1024.0;
    const std::string expected = "502 rewritten playlist exceeds 67108864 bytes";
    const auto answered = std::count(answers.begin(), answers.end(), expected);
    std::fprintf(stderr, "eight at once: peak +%.0f MB, after +%.0f MB, %d answered \"%s\"\n", peak_mb,
                 after_mb, static_cast<int>(answered), expected.c_str());
    const bool bounded = !kResidentMemoryCounts || (peak_mb < 80 && after_mb < 16);
    end_child(proxy, answered == 8 && bounded);
}

TEST(MediaProxyLimits, HostilePlaylistsAtOnceStayBounded) {
    // The address sanitizer holds freed memory back (its quarantine), so resident memory says nothing.
    if (testing::kAddressSanitizer)
        GTEST_SKIP() << "resident memory is not measurable under the address sanitizer";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(hostile_playlists_at_once(), ::testing::ExitedWithCode(0), "");
}

TEST(MediaProxyLimits, RunningOutOfThreadsOrDescriptorsNeitherEndsNorSpins) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sanitizers need descriptors of their own (the undefined-behaviour checker reads memory
    // through a pipe) and map memory beyond any address limit, so neither case is run under them.
    if (testing::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizers cannot run without descriptors or address space";
    EXPECT_EXIT(idle_connections_past_the_descriptor_limit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(idle_connections_past_the_thread_limit(), ::testing::ExitedWithCode(0), "");
}

// ---- clients that leave, upstreams that go quiet, readers that stall ---------------------------------

// Limits that show one rule at a time: a spare thread ends soon, and only the rule a test shows ends a
// transfer in time.
ProxyLimits quick_limits() {
    ProxyLimits limits;
    limits.spare_thread_idle = 200ms;
    limits.send = std::chrono::minutes(10);
    limits.upstream_stall = std::chrono::minutes(10);
    limits.upstream_connect = std::chrono::minutes(10);
    limits.quiet_upstream = std::chrono::minutes(10);
    return limits;
}

// A player that seeks away from a segment its origin has not sent yet closes its connection: the
// proxy lets go of the thread, the client socket and the upstream connection, whether the origin sent
// nothing, a head and one byte, or the request was for a playlist.
TEST_F(MediaProxy, ClientsThatLeaveWhileTheirUpstreamIsQuietLeaveNothingBehind) {
    ProxyLimits limits = quick_limits();
    limits.quiet_upstream = 300ms;
    restart(limits);
    struct Case {
        const char* name;
        std::string reply;
        bool hls;
    };
    const Case cases[] = {
        {"an upstream that sends nothing", "", false},
        {"an upstream that sends a head and one byte", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx",
         false},
        {"a playlist upstream that sends nothing", "", true},
    };
    constexpr std::size_t kClients = 10;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        testing::QuietUpstream upstream(each.reply);
        const std::size_t threads_before = proxy_threads();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(start_.port));
            clients.back()->send("GET " +
                                 proxy(upstream.url("/seg" + std::to_string(i) + ".ts"), each.hls)
                                     .substr(start_.base_url.size()) +
                                 host);
        }
        ASSERT_TRUE(eventually([&] { return upstream.open() == kClients; }));
        if (!each.reply.empty()) {
            // Each client reads all it was sent, the head and the byte: its close is then a plain end.
            for (auto& client : clients) {
                client->set_timeout(10s);
                std::string got;
                while (!got.ends_with("\r\n\r\nx")) {
                    const std::string byte = client->read(1);
                    if (byte.empty())
                        break;
                    got += byte;
                }
                ASSERT_TRUE(got.ends_with("\r\n\r\nx")) << got;
            }
        }
        clients.clear();  // each closes its connection
        EXPECT_TRUE(eventually([&] { return upstream.open() == 0; })) << upstream.open() << " upstream left";
        EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "08") == 0; }))
            << testing::sockets_in_state(start_.port, "08") << " proxy sockets in CLOSE-WAIT";
        EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 1; }))
            << proxy_threads() << " proxy threads, " << threads_before << " before";
    }
}

// An upstream that does not accept in time, or then sends nothing for the stall deadline, is given up:
// before its head the client is answered 502, after it the answer is cut. A stop ends the transfers
// that wait on a quiet upstream too.
TEST_F(MediaProxy, QuietUpstreamsMeetTheirDeadlinesAndAStop) {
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
        ProxyLimits limits = quick_limits();
        limits.upstream_connect = 300ms;
        restart(limits);
        testing::FullBacklog unreachable;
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
        testing::QuietUpstream one_byte("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nx");
        auto after_head = ask(one_byte.url("/a.ts"));
        const std::optional<std::string> cut = read_until_closed(*after_head);
        ASSERT_TRUE(cut.has_value()) << "not cut in time";
        EXPECT_TRUE(cut->starts_with("HTTP/1.1 200")) << *cut;
        EXPECT_TRUE(cut->ends_with("\r\n\r\nx")) << *cut;
        EXPECT_TRUE(eventually([&] { return silent.open() + one_byte.open() == 0; }));
    }
    {
        SCOPED_TRACE("stop");
        ProxyLimits limits = quick_limits();
        limits.quiet_upstream = 300ms;
        restart(limits);
        testing::QuietUpstream silent;
        auto client = ask(silent.url("/a.ts"));
        ASSERT_TRUE(eventually([&] { return silent.open() == 1; }));
        context_->stop();
        EXPECT_TRUE(read_until_closed(*client).has_value()) << "still open after the stop";
        EXPECT_TRUE(eventually([&] { return silent.open() == 0; }));
    }
}

// A connection that the idle deadline lets go while answers it never read still wait in its send queue
// is reset, as a plain close would leave its end queued behind them (FIN-WAIT-1); and so is one whose
// later request's head does not come in time.
TEST_F(MediaProxy, IdleConnectionsWithUnreadAnswersAreReset) {
    for (const bool head_deadline : {false, true}) {
        SCOPED_TRACE(head_deadline ? "the head deadline of a later request" : "the idle deadline");
        ProxyLimits limits = quick_limits();
        limits.keep_alive_idle = head_deadline ? std::chrono::minutes(10) : 300ms;
        if (head_deadline)
            limits.request_head = 300ms;
        restart(limits);
        const std::string request = "GET /playlist?id=none&t=" + start_.token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                                    "\r\n\r\n";
        std::string many;
        for (int i = 0; i < 32; ++i)
            many += request;
        // Their answers fit in the kernel's buffers: the proxy has nothing of its own left to send.
        const testing::StalledReaders readers(start_.port, 8,
                                              head_deadline ? many + "GET /playlist?id=none" : many, false);
        ASSERT_EQ(readers.connected(), 8u);
        EXPECT_EQ(readers.wait_closed(20s), 8u);
        EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "04") == 0; }))
            << testing::sockets_in_state(start_.port, "04") << " proxy sockets in FIN-WAIT-1";
    }
}

// A burst of requests grows the pool; once it is over, the spare threads end, while a stream goes on
// (its watcher wakes the reactor every few milliseconds).
TEST_F(MediaProxy, SpareThreadsEndWhileAStreamGoesOn) {
    // Longer than the watcher's period times the threads of the burst: each thread has something to
    // run within it, one tick after another.
    ProxyLimits limits = quick_limits();
    limits.spare_thread_idle = 2s;
    restart(limits);
    origin_.stalling("/seg.ts", 1ull << 30, 1024);
    const std::size_t threads_before = proxy_threads();
    const std::string target = proxy(origin_.url("/seg.ts")).substr(start_.base_url.size());
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 24; ++i) {
        burst.push_back(std::make_unique<RawClient>(start_.port));
        burst.back()->send("GET " + target + host);
    }
    ASSERT_TRUE(eventually([&] { return origin_.open_stalls() == 24; }));
    const std::size_t threads_peak = proxy_threads();
    burst.resize(1);  // one stream goes on
    ASSERT_TRUE(eventually([&] { return origin_.open_stalls() == 1; }));
    // The stream's thread, the one that waits for events, and the first.
    EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 2; }))
        << proxy_threads() << " proxy threads while one stream runs; " << threads_before << " before, "
        << threads_peak << " in the burst";
    EXPECT_EQ(origin_.open_stalls(), 1);
}

// Clients that ask for a large playlist and never read it hold no rewrite slot: a small playlist asked
// meanwhile is answered. The texts that wait for their clients stay within their budget: past it, a
// client is let go without its answer.
TEST_F(MediaProxy, PlaylistsThatWaitForTheirClientsHoldNoSlotAndStayWithinTheirBudget) {
    const std::size_t rewritten = large_and_small_playlists();
    ASSERT_GT(rewritten, 10000000u);  // far more than the sockets' buffers hold
    for (const bool within_budget : {true, false}) {
        SCOPED_TRACE(within_budget ? "within the budget" : "past the budget");
        ProxyLimits limits = quick_limits();
        limits.held_bytes = within_budget ? 8 * rewritten : rewritten + rewritten / 2;
        restart(limits);
        const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
        const testing::StalledReaders readers(
            start_.port, 4,
            "GET " + file_url(downloads_ / "large.m3u8").substr(start_.base_url.size()) + host, false);
        ASSERT_EQ(readers.connected(), 4u);
        // The small playlist is asked once two texts, as many as there are slots, wait for their
        // clients; past the budget, one text waits for its client at a time and the other three are let
        // go: the one that waits, whose client takes nothing, gives way to the next.
        const std::size_t let_go = within_budget ? 0 : 3;
        const auto texts_waiting = [&] {
            return readers.answered() >= (within_budget ? 2 : 1) && readers.closed_by_server() == let_go;
        };
        ASSERT_TRUE(eventually(texts_waiting, 60s))
            << readers.answered() << " answered, " << readers.closed_by_server() << " let go";
        expect_small_playlist_answered();
        EXPECT_TRUE(eventually([&] { return readers.answered() >= 4 - let_go; }, 60s)) << readers.answered();
        EXPECT_EQ(readers.closed_by_server(), let_go);
    }
}

// Clients without the token that pipeline request after request and never read: each gets one answer
// and its connection ends, and none of them takes a thread (the refusals are answered on the reactor).
TEST_F(MediaProxy, FloodsOfRefusedRequestsTakeNoThreadAndEndTheirConnections) {
    restart(quick_limits());
    const std::size_t threads_before = proxy_threads();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> threads_peak{threads_before};
    std::thread sampler([&] {
        while (!done) {
            threads_peak = std::max(threads_peak.load(), proxy_threads());
            std::this_thread::sleep_for(2ms);
        }
    });
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders wrong_token(start_.port, 40,
                                              "GET /proxy?t=wrong&u=" + b64("http://a/") + host, true);
    const testing::StalledReaders no_token(start_.port, 40, "GET /file?p=" + b64("/etc/hosts") + host, true);
    const std::size_t closed = wrong_token.wait_closed(10s) + no_token.wait_closed(10s);
    done = true;
    sampler.join();
    EXPECT_EQ(closed, 80u);
    EXPECT_LE(threads_peak.load(), threads_before)
        << "proxy threads during the flood; " << threads_before << " before";
}

// The target of a proxied upstream URL, as a raw client sends it: a playlist, or an image.
std::string collected_target(const ProxyStart& start, const std::string& url, bool playlist) {
    const std::string full = proxied_url(start.base_url, start.token, url, {}, playlist, std::nullopt);
    return full.substr(start.base_url.size()) + (playlist ? "" : "&img=1");
}

// Playlists and images are collected whole before they are answered, so their clients are sent nothing
// meanwhile, however much their upstream trickles: a client that leaves is let go all the same (its
// thread, its socket and its upstream connection), and so is every one of them when the run stops.
TEST_F(MediaProxy, CollectedBodiesLetGoOfClientsThatLeaveWhileTheirUpstreamTrickles) {
    ProxyLimits limits = quick_limits();
    limits.quiet_upstream = 300ms;
    constexpr std::size_t kClients = 10;
    for (const bool playlist : {true, false}) {
        for (const bool by_stop : {false, true}) {
            SCOPED_TRACE(std::string(playlist ? "playlists" : "images") +
                         (by_stop ? ", a stop" : ", a close"));
            restart(limits);
            const std::string host =
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
            // A byte every 100 ms: far more often than the clients' end is taken as final.
            testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#EXTM3U\n",
                                            100ms);
            const std::size_t threads_before = proxy_threads();
            std::vector<std::unique_ptr<RawClient>> clients;
            for (std::size_t i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<RawClient>(start_.port));
                clients.back()->set_timeout(20s);
                clients.back()->send(
                    "GET " + collected_target(start_, upstream.url("/p" + std::to_string(i)), playlist) +
                    host);
            }
            ASSERT_TRUE(eventually([&] { return upstream.open() == kClients; }))
                << upstream.open() << " open, " << upstream.accepted() << " accepted, " << proxy_threads();
            if (by_stop) {
                context_->stop();
                for (auto& client : clients)
                    EXPECT_TRUE(read_until_closed(*client).has_value()) << "still open after the stop";
            }
            clients.clear();
            EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }))
                << upstream.open() << " upstream left";
            if (!by_stop) {
                EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "08") == 0; }))
                    << testing::sockets_in_state(start_.port, "08") << " proxy sockets in CLOSE-WAIT";
                EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 1; }))
                    << proxy_threads() << " proxy threads, " << threads_before << " before";
            }
        }
    }
}

// A body collected before its answer must come whole within the collect deadline: a client that stays
// while its upstream trickles is answered 502 then, as for any upstream that fails before its answer.
TEST_F(MediaProxy, CollectedBodiesMeetTheirDeadline) {
    ProxyLimits limits = quick_limits();
    limits.collect = 500ms;
    restart(limits);
    testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#EXTM3U\n", 50ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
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

// The bodies being collected are bytes kept for clients, under one budget with the texts that wait for
// them: clients whose upstreams send most of a large body and then trickle fill it, and those that have
// moved least give way to the ones that come after them.
TEST_F(MediaProxy, BodiesBeingCollectedStayWithinTheBudgetOfBytesKeptForClients) {
    constexpr std::size_t kBody = 1 << 20;
    ProxyLimits limits = quick_limits();
    limits.held_bytes = 3 * kBody + kBody / 2;
    restart(limits);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                              "\r\n\r\n#EXTM3U\n" + std::string(kBody - 4096, '#');
    testing::QuietUpstream upstream(reply, 200ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(start_.port));
        clients.back()->set_timeout(30s);
        clients.back()->send("GET " + collected_target(start_, upstream.url("/p" + std::to_string(i)), true) +
                             host);
        // Each one has its body, and so its rate, before the next comes.
        std::this_thread::sleep_for(kHolderGrace + 200ms);
    }
    // Three fit: the first three give way to the last three, each let go without an answer.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(read_until_closed(*clients[i]), "") << i;
    EXPECT_TRUE(eventually([&] { return upstream.open() == 3; })) << upstream.open() << " upstreams open";
}

// When the bytes kept for clients are all taken by readers that take their texts slowly, a playlist
// asked then is answered: the reader that has moved least gives way.
TEST_F(MediaProxy, ReadersThatHoldTheBudgetGiveWayToANewPlaylist) {
    const std::size_t rewritten = large_and_small_playlists();
    ProxyLimits limits = quick_limits();
    limits.held_bytes = 4 * rewritten;
    restart(limits);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders readers(
        start_.port, 4, "GET " + file_url(downloads_ / "large.m3u8").substr(start_.base_url.size()) + host,
        false);
    ASSERT_TRUE(eventually([&] { return readers.answered() == 4; }, 60s)) << readers.answered();
    std::this_thread::sleep_for(kHolderGrace + 200ms);
    expect_small_playlist_answered();
    EXPECT_EQ(readers.wait_closed(10s), 1u);
}

// The descriptors the connections hold stay within the proxy's share: trickling transfers that fill it
// give way to a new request, which is answered, and their upstream connections end with them.
TEST_F(MediaProxy, TransfersStayWithinTheShareOfDescriptors) {
    ProxyLimits limits = quick_limits();
    // Eight transfers, each its client's socket and the three of its upstream transfer.
    limits.descriptors = 8 * (1 + kTransferDescriptors);
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx", 200ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // One after another, so that each holds its four before the next comes.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(start_.port));
        clients.back()->send(
            "GET " + proxy(upstream.url("/s" + std::to_string(i))).substr(start_.base_url.size()) + host);
        ASSERT_TRUE(eventually([&] { return upstream.open() == i + 1; })) << upstream.open();
    }
    std::this_thread::sleep_for(kHolderGrace + 200ms);
    EXPECT_EQ(upstream.open(), 8u);
    const Reply normal = request(proxy(origin_.url("/a.ts")));
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.body, "abc");
    EXPECT_TRUE(eventually([&] { return upstream.open() <= 7; })) << upstream.open() << " upstreams open";
}

// A file being answered holds its open file besides its client's socket: clients that never read a long
// file fill the share with two descriptors each, and one of them gives way to a new request.
TEST_F(MediaProxy, FileAnswersCountTheirOpenFileInTheShareOfDescriptors) {
    ProxyLimits limits = quick_limits();
    limits.descriptors = 10;
    restart(limits);
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << binary_segment(16 << 20, 3);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders readers(
        start_.port, 5, "GET " + file_url(downloads_ / "long.mp4").substr(start_.base_url.size()) + host,
        false);
    ASSERT_TRUE(eventually([&] { return readers.answered() == 5; })) << readers.answered();
    std::this_thread::sleep_for(kHolderGrace);
    EXPECT_EQ(request(start_.base_url + "/playlist?id=none&t=" + start_.token).status, 404);
    EXPECT_EQ(readers.wait_closed(10s), 1u);
}

// A refusal needs only the request's head: a request without the token whose body has not come is
// refused at once, and its body is never read. Two Host headers are refused as well.
TEST_F(MediaProxy, RefusalsNeedOnlyTheHead) {
    const std::string port = std::to_string(start_.port);
    RawClient pending(start_.port);
    pending.set_timeout(10s);
    pending.send("GET /proxy?u=" + b64("http://a/") + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                 "\r\nContent-Length: 65536\r\n\r\n");
    const std::optional<std::string> refused = read_until_closed(pending);
    ASSERT_TRUE(refused.has_value()) << "no answer before the body";
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 400")) << *refused;
    EXPECT_NE(refused->find("Connection: close"), std::string::npos) << *refused;

    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string target = proxy(origin_.url("/a.ts")).substr(start_.base_url.size());
    RawClient twice(start_.port);
    twice.set_timeout(10s);
    twice.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nHost: elsewhere.example\r\n\r\n");
    const std::optional<std::string> answer = read_until_closed(twice);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;
    EXPECT_TRUE(answer->ends_with("invalid host")) << *answer;
}

// An upstream answer longer than it said, whose surplus comes once the proxy has read the declared
// body: the next request to that upstream gets its own answer, not the surplus nor an error.
TEST_F(MediaProxy, AnUpstreamAnswerLongerThanItSaidSpoilsNoLaterRequest) {
    testing::OverlongAnswer overlong("0123456789", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale");
    origin_.server().route("/overlong.ts", overlong.handler());
    const std::string segment = binary_segment(188 * 10, 4);
    origin_.file("/next.ts", segment, "video/mp2t");
    const Reply first = request(proxy(origin_.url("/overlong.ts")));
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body, "0123456789");
    ASSERT_TRUE(overlong.send_surplus());
    for (int i = 0; i < 2; ++i) {
        const Reply next = request(proxy(origin_.url("/next.ts")));
        EXPECT_EQ(next.status, 200) << i << ": " << next.body;
        EXPECT_TRUE(next.body == segment) << i;
    }
}

}  // namespace
}  // namespace zephra_desktop::media
