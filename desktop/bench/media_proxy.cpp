// The media proxy beside nginx on loopback, in one run:
// - "/proxy" in front of an origin beside nginx as a reverse proxy (proxy_pass) in front of the same
//   origin (nginx serving static files), for 1 MB bodies and for small requests;
// - "/file" beside nginx serving the same file;
// - the growth of resident memory while 1 GiB streams through each.
// Prints throughput and request-rate ratios (proxy / nginx) and the memory figures.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "media/proxy.h"
#include "median.h"
#include "support/base64.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
namespace media = zephra_desktop::media;
namespace support = zephra_desktop::support;
using zephra_desktop::testing::TempDir;

constexpr std::size_t kLarge = 1'000'000;
constexpr std::size_t kSmall = 100;
constexpr std::uint64_t kStream = 1ull << 30;

std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

std::uint64_t rss_kib(pid_t pid) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:"))
            return std::stoull(line.substr(6));
    }
    return 0;
}

// nginx with one worker: static files on `origin_port`, proxy_pass to them on `proxy_port`.
class Nginx {
  public:
    Nginx(const fs::path& dir, const fs::path& root) : dir_(dir) {
        origin_port = free_port();
        proxy_port = free_port();
        fs::create_directories(dir / "logs");
        std::ofstream(dir / "nginx.conf")
            << fmt::format(R"(
user root;
daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/logs/error.log error;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
  upstream origin {{ server 127.0.0.1:{1}; keepalive 32; }}
  server {{ listen 127.0.0.1:{1}; root {3}; }}
  server {{
    listen 127.0.0.1:{2};
    location / {{ proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection ""; }}
  }}
}}
)",
                           dir.string(), origin_port, proxy_port, root.string());
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string conf = (dir / "nginx.conf").string();
            const std::string prefix = dir.string() + "/";
            ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), "-e",
                     (dir / "logs" / "stderr.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (int i = 0; i < 200 && !(accepts(origin_port) && accepts(proxy_port)); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool running() const { return accepts(origin_port) && accepts(proxy_port); }
    // The resident memory of nginx's processes (master and worker).
    std::uint64_t rss() const {
        std::uint64_t total = rss_kib(pid_);
        std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid_, pid_));
        pid_t child = 0;
        while (children >> child)
            total += rss_kib(child);
        return total;
    }
    std::uint16_t origin_port = 0;
    std::uint16_t proxy_port = 0;

  private:
    fs::path dir_;
    pid_t pid_ = -1;
};

struct Bench {
    TempDir dir{"velune-media-bench"};
    fs::path www = dir / "www";
    std::unique_ptr<Nginx> nginx;
    media::ProxyEnvironment env;
    std::unique_ptr<media::ProxyContext> proxy;
    media::ProxyStart start;

    Bench() {
        fs::create_directories(www);
        std::ofstream(www / "large.bin", std::ios::binary) << std::string(kLarge, 'L');
        std::ofstream(www / "small.bin", std::ios::binary) << std::string(kSmall, 's');
        std::ofstream(www / "stream.bin").close();
        fs::resize_file(www / "stream.bin", kStream);
        nginx = std::make_unique<Nginx>(dir / "nginx", www);
        env.image_dir = [this]() -> std::expected<fs::path, std::string> { return dir / "images"; };
        env.file_access.allowed_folders = [this] { return std::vector<fs::path>{www}; };
        proxy = std::make_unique<media::ProxyContext>(zephra_desktop::user_agent::new_playback_user_agent(),
                                                      std::nullopt);
        start = *proxy->start(env);
    }
    std::string origin(const std::string& name) const {
        return fmt::format("http://127.0.0.1:{}/{}", nginx->origin_port, name);
    }
    std::string via_nginx(const std::string& name) const {
        return fmt::format("http://127.0.0.1:{}/{}", nginx->proxy_port, name);
    }
    std::string via_proxy(const std::string& name) const {
        return media::proxied_url(start.base_url, start.token, origin(name), {}, false, std::nullopt);
    }
    std::string via_file(const std::string& name) const {
        return start.base_url +
               "/file?p=" + support::base64url_encode(support::as_bytes((www / name).string())) +
               "&t=" + start.token;
    }
};

Bench* bench = nullptr;

// Counts the body and drops it.
class Discard final : public support::http::ResponseHandler {
  public:
    bool on_head(const support::http::ResponseHead& head) override {
        status = head.status;
        return true;
    }
    bool on_body(support::ByteView bytes) override {
        received += bytes.size();
        return true;
    }
    long status = 0;
    std::uint64_t received = 0;
};

std::uint64_t get(support::http::HttpClient& client, const std::string& url) {
    support::http::Request request;
    request.url = url;
    Discard sink;
    auto head = client.exchange(request, sink);
    if (!head || sink.status != 200)
        return 0;
    return sink.received;
}

void run_gets(benchmark::State& state, const std::string& url, std::size_t expected) {
    support::http::HttpClient client;
    for (auto _ : state) {
        if (get(client, url) != expected) {
            state.SkipWithError("short or failed answer");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * expected));
    state.SetItemsProcessed(state.iterations());
}

void BM_ProxyLarge(benchmark::State& s) {
    run_gets(s, bench->via_proxy("large.bin"), kLarge);
}
void BM_NginxProxyLarge(benchmark::State& s) {
    run_gets(s, bench->via_nginx("large.bin"), kLarge);
}
void BM_ProxySmall(benchmark::State& s) {
    run_gets(s, bench->via_proxy("small.bin"), kSmall);
}
void BM_NginxProxySmall(benchmark::State& s) {
    run_gets(s, bench->via_nginx("small.bin"), kSmall);
}
void BM_FileLarge(benchmark::State& s) {
    run_gets(s, bench->via_file("large.bin"), kLarge);
}
void BM_NginxFileLarge(benchmark::State& s) {
    run_gets(s, bench->origin("large.bin"), kLarge);
}
void BM_FileSmall(benchmark::State& s) {
    run_gets(s, bench->via_file("small.bin"), kSmall);
}
void BM_NginxFileSmall(benchmark::State& s) {
    run_gets(s, bench->origin("small.bin"), kSmall);
}

#define MEDIA_BENCH(name) BENCHMARK(name)->Repetitions(5)->ReportAggregatesOnly(true)->UseRealTime()
MEDIA_BENCH(BM_ProxyLarge);
MEDIA_BENCH(BM_NginxProxyLarge);
MEDIA_BENCH(BM_ProxySmall);
MEDIA_BENCH(BM_NginxProxySmall);
MEDIA_BENCH(BM_FileLarge);
MEDIA_BENCH(BM_NginxFileLarge);
MEDIA_BENCH(BM_FileSmall);
MEDIA_BENCH(BM_NginxFileSmall);

// Streams 1 GiB from `url` while sampling `rss`; answers the peak growth in KiB.
std::uint64_t stream_peak(const std::string& url, const std::function<std::uint64_t()>& rss) {
    const std::uint64_t before = rss();
    std::atomic<bool> done{false};
    std::uint64_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, rss());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    support::http::HttpClient client;
    const std::uint64_t got = get(client, url);
    done = true;
    sampler.join();
    if (got != kStream)
        std::printf("warning: streamed %llu of %llu bytes from %s\n", static_cast<unsigned long long>(got),
                    static_cast<unsigned long long>(kStream), url.c_str());
    return peak - before;
}

}  // namespace

int main(int argc, char** argv) {
    Bench setup;
    if (!setup.nginx->running()) {
        std::fprintf(stderr, "nginx did not start (scripts/install-deps installs nginx-light)\n");
        return 1;
    }
    bench = &setup;
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        // Medians are times per request: the rate ratio is theirs / ours.
        return reporter.medians[theirs] / reporter.medians[ours];
    };
    std::printf(
        "/proxy vs nginx proxy_pass: 1 MB bodies ratio %.2f, small requests ratio %.2f (target >= 0.90)\n",
        ratio("BM_ProxyLarge", "BM_NginxProxyLarge"), ratio("BM_ProxySmall", "BM_NginxProxySmall"));
    std::printf(
        "/file vs nginx static:      1 MB bodies ratio %.2f, small requests ratio %.2f (target >= 0.90)\n",
        ratio("BM_FileLarge", "BM_NginxFileLarge"), ratio("BM_FileSmall", "BM_NginxFileSmall"));
    // The client runs in this process too, so its share is in the proxy's figure.
    const auto self = [] { return rss_kib(0); };
    const auto nginx = [&] { return setup.nginx->rss(); };
    const std::uint64_t proxy_peak = stream_peak(setup.via_proxy("stream.bin"), self);
    const std::uint64_t file_peak = stream_peak(setup.via_file("stream.bin"), self);
    const std::uint64_t nginx_proxy_peak = stream_peak(setup.via_nginx("stream.bin"), nginx);
    const std::uint64_t nginx_file_peak = stream_peak(setup.origin("stream.bin"), nginx);
    std::printf(
        "resident memory growth while 1 GiB streams: /proxy %llu KiB (nginx proxy_pass %llu KiB), "
        "/file %llu KiB (nginx static %llu KiB)\n",
        static_cast<unsigned long long>(proxy_peak), static_cast<unsigned long long>(nginx_proxy_peak),
        static_cast<unsigned long long>(file_peak), static_cast<unsigned long long>(nginx_file_peak));
    benchmark::Shutdown();
    return 0;
}
