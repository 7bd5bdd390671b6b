#pragma once
// The media proxy over real HTTP on loopback, in front of a fake origin: a fixture with a running proxy
// and a client, a raw socket client for requests an HTTP client would not make, a proxy of its own for
// the tests that run in a child process, and the limits that show one rule at a time.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "media/hls.h"
#include "media/proxy.h"
#include "network/user_agent.h"
#include "support/base64.h"
#include "support/bytes.h"
#include "support/fake_upstream.h"
#include "support/fixed_folders.h"
#include "support/http_client.h"
#include "support/sanitizers.h"
#include "support/silent_connections.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

inline const support::AesKey kKey = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87,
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
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
    int fd() const { return fd_; }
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
inline std::optional<std::string> read_until_closed(RawClient& client) {
    std::string out = client.read(1 << 20);
    if (client.timed_out())
        return std::nullopt;
    return out;
}

// The proxy's end of a client's loopback connection: the proxy runs in the test's process, so the
// descriptor it accepted is one of ours (its address the client's peer, its peer the client); -1 until
// it is accepted.
inline int proxy_end_of(int client_fd) {
    sockaddr_in client{};
    sockaddr_in server{};
    socklen_t size = sizeof client;
    if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&client), &size) != 0)
        return -1;
    size = sizeof server;
    if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&server), &size) != 0)
        return -1;
    const auto same = [](const sockaddr_in& a, const sockaddr_in& b) {
        return a.sin_family == b.sin_family && a.sin_port == b.sin_port &&
               a.sin_addr.s_addr == b.sin_addr.s_addr;
    };
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        sockaddr_in peer{};
        socklen_t local_size = sizeof local;
        socklen_t peer_size = sizeof peer;
        if (fd != client_fd && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) == 0 &&
            local_size == sizeof local &&
            ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_size) == 0 &&
            peer_size == sizeof peer && same(local, server) && same(peer, client))
            return fd;
    }
    return -1;
}

inline std::string b64(std::string_view text) {
    return support::base64url_encode(support::as_bytes(text));
}

inline std::string binary_segment(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xFF);
    return out;
}

// The proxy's own threads (it names them).
inline std::size_t proxy_threads() {
    std::size_t count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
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
        std::filesystem::create_directories(downloads_);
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
    std::string file_url(const std::filesystem::path& path, std::string_view extra = "") const {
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
        small.set_timeout(std::chrono::seconds(30));
        small.send("GET " + file_url(downloads_ / "small.m3u8").substr(start_.base_url.size()) +
                   " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
        auto [head, body] = small.read_answer();
        EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
        EXPECT_EQ(body, "#EXTM3U\n#EXTINF:2,\n" + file_url(downloads_ / "a.ts"));
    }

    testing::FakeUpstream origin_;
    testing::TempDir dir_;
    std::filesystem::path downloads_ = dir_ / "downloads";
    std::filesystem::path images_ = dir_ / "Velune" / "images";
    support::ProgramFacts facts_ = testing::test_facts(testing::local_folders(dir_.path()));
    ProxyDeps deps_{
        facts_,
        {.allowed_folders = [this] { return std::vector<std::filesystem::path>{downloads_}; },
         .private_paths = [this] { return std::vector<std::filesystem::path>{downloads_ / "state.json"}; }},
        ProxyLimits{}};
    std::unique_ptr<ProxyContext> context_;
    ProxyStart start_;
    support::http::HttpClient client_;
};

// Limits that show one rule at a time: a spare thread ends soon, and only the rule a test shows ends a
// transfer in time.
inline ProxyLimits quick_limits() {
    ProxyLimits limits;
    limits.spare_thread_idle = std::chrono::milliseconds(200);
    limits.send = std::chrono::minutes(10);
    limits.upstream_stall = std::chrono::minutes(10);
    limits.upstream_connect = std::chrono::minutes(10);
    limits.quiet_upstream = std::chrono::minutes(10);
    return limits;
}

// The target of a proxied upstream URL, as a raw client sends it: a playlist, or an image.
inline std::string collected_target(const ProxyStart& start, const std::string& url, bool playlist) {
    const std::string full = proxied_url(start.base_url, start.token, url, {}, playlist, std::nullopt);
    return full.substr(start.base_url.size()) + (playlist ? "" : "&img=1");
}

// A proxy of its own, for the tests that run in a child process (death-test style) and lower its limits.
struct LoneProxy {
    explicit LoneProxy(const ProxyLimits& limits = {})
        : deps{facts,
               {.allowed_folders = [this] { return std::vector<std::filesystem::path>{dir.path()}; },
                .private_paths = {}},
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
[[noreturn]] inline void end_child(const LoneProxy& proxy, bool passed) {
    std::error_code ignored;
    std::filesystem::remove_all(proxy.dir.path(), ignored);
    std::_Exit(passed ? 0 : 1);
}

// A socket connected to the proxy, or left unconnected when the connection failed.
inline int connect_to(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    (void)testing::connect_socket(fd, port);
    return fd;
}

// A field of /proc/self/status as a number (VmRSS in KiB, Threads).
inline std::uint64_t status_field(std::string_view name) {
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
inline constexpr bool kResidentMemoryCounts = !testing::kThreadSanitizer && !testing::kAddressSanitizer;

}  // namespace zephra_desktop::media
