// The media proxy beside nginx on loopback, in one run:
// - "/proxy" in front of an origin beside nginx as a reverse proxy (proxy_pass) in front of the same
//   origin (another nginx serving static files), for 1 MB bodies and for small requests;
// - "/file" beside nginx serving the same file (the origin);
// - the growth of resident memory while 1 GiB streams through each;
// - hostile load on the media proxy alone: 4,000 connections that send half a head (memory, threads,
//   and a normal request meanwhile), the CPU the listener spends while no descriptor is left, and a
//   4 MiB playlist of 100,000 short entries behind a redirect to a 4,000-character folder (time, CPU,
//   memory; once, and eight at once); slow readers (threads); clients that leave while their
//   upstreams are quiet (threads, upstream connections, CLOSE-WAIT); a flood of refused requests
//   (threads, the host's TCP memory); clients that never read a large playlist (the time to answer a
//   small one meanwhile, memory); clients of collected bodies (playlists, images) whose upstreams
//   trickle, that leave or whose proxy stops (threads, upstream connections, CLOSE-WAIT) and that
//   collect 4 MiB each (memory); the budget of bytes kept for clients held by slow readers (the time
//   to answer a small playlist meanwhile); clients without the token that send bodies (memory);
//   trickling transfers under a low descriptor limit (free descriptors, a normal request meanwhile).
// The client, the media proxy, nginx's reverse proxy and the origin are four processes; one client
// makes every request. Prints throughput and request-rate ratios (proxy / nginx) of the medians and
// the memory figures. The small requests are also measured alternating one by one between ours and
// nginx, each side timed on its own, and so are the 1 MB bodies. nginx's reverse proxy streams
// (proxy_buffering off), as ours does, rather than spooling to disk. On a busy machine, --cpu=N gives
// steadier rates (see main).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <tuple>

#include "leftovers.h"
#include "loopback.h"
#include "media/proxy.h"
#include "median.h"
#include "network/user_agent.h"
#include "nginx.h"
#include "support/base64.h"
#include "support/fixed_folders.h"
#include "support/http_client.h"
#include "support/silent_connections.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace {

namespace fs = std::filesystem;
namespace media = zephra_desktop::media;
namespace support = zephra_desktop::support;
using zephra_desktop::testing::TempDir;

constexpr std::size_t kLarge = 1'000'000;
constexpr std::size_t kSmall = 100;
constexpr std::uint64_t kStream = 1ull << 30;

using zephra_desktop::bench::accepts;

using zephra_desktop::bench::rss_kib;
using zephra_desktop::bench::status_number;

double cpu_seconds(pid_t pid) {
    std::ifstream stat(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    unsigned long long user = 0, system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            user = std::stoull(field);
        if (i == 15)
            system = std::stoull(field);
    }
    return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

using zephra_desktop::bench::Nginx;

// The media proxy in a process of its own, as each nginx is, so that the client reaches either server
// through loopback and a wake-up of another process. (Beside the client in one process, the proxy's
// wake-ups would be thread switches, cheaper than nginx's process switches.)
//
// The process starts with `descriptors` as its descriptor limit when given (by default the benchmark's
// own), and then raises its soft limit to the hard one, as the program does at its start.
class ProxyProcess {
  public:
    ProxyProcess(const fs::path& www, const fs::path& local_root,
                 std::optional<rlimit> descriptors = std::nullopt, const media::ProxyLimits& limits = {}) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::_exit(serve(www, local_root, descriptors, limits, from_child[1], to_child[0]));
        }
        if (pid_ > 0)
            zephra_desktop::bench::Leftovers::process(pid_);
        ::close(to_child[0]);
        ::close(from_child[1]);
        control_ = to_child[1];
        std::string line;
        char buffer[256];
        ssize_t n = 0;
        while ((n = ::read(from_child[0], buffer, sizeof buffer)) > 0)
            line.append(buffer, static_cast<std::size_t>(n));
        ::close(from_child[0]);
        std::istringstream fields(line);
        fields >> start.token >> start.base_url >> start.port;
    }
    ~ProxyProcess() {
        if (control_ >= 0)
            ::close(control_);  // the child reads the end of the pipe and stops the proxy
        if (pid_ > 0) {
            ::waitpid(pid_, nullptr, 0);
            zephra_desktop::bench::Leftovers::ended(pid_);
        }
    }
    bool running() const { return start.port != 0 && accepts(start.port); }
    // Stops the proxy, as LocalProxy.stop does; the process ends when this object goes.
    void stop() {
        if (control_ >= 0)
            (void)::write(control_, "s", 1);
    }
    pid_t pid() const { return pid_; }
    std::uint64_t rss() const { return rss_kib(pid_); }
    std::uint64_t threads() const { return status_number(pid_, "Threads:"); }
    // User and system CPU time in seconds.
    double cpu() const { return cpu_seconds(pid_); }
    media::ProxyStart start;

  private:
    static int serve(const fs::path& www, const fs::path& local_root, std::optional<rlimit> descriptors,
                     const media::ProxyLimits& limits, int report, int control) {
        if (descriptors)
            ::setrlimit(RLIMIT_NOFILE, &*descriptors);
        // The program raises its soft limit to its hard one (up to 65,536) before anything opens.
        if (rlimit limit{}; ::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            const rlim_t raised = std::min<rlim_t>(limit.rlim_max, 65536);
            if (limit.rlim_cur < raised) {
                limit.rlim_cur = raised;
                ::setrlimit(RLIMIT_NOFILE, &limit);
            }
        }
        const auto facts =
            zephra_desktop::testing::test_facts(zephra_desktop::testing::local_folders(local_root));
        // As the program has them: every directory name's folder (under a data and a local root), the
        // download folders, and the program's state beside the page's files.
        const fs::path data = www.parent_path() / "data" / "Velune";
        const fs::path local = www.parent_path() / "local" / "Velune";
        fs::create_directories(data);
        fs::create_directories(local);
        std::ofstream(data / "desktop-network-state.json") << "{}";
        const media::FileAccess file_access{
            .allowed_folders =
                [=] {
                    return std::vector<fs::path>{data,  data,  data,  data, local, local,
                                                 local, local, local, www,  www,   data / "downloads"};
                },
            .private_paths =
                [=] {
                    return std::vector<fs::path>{data / "desktop-network-state.json",
                                                 data / "desktop-network-state.json.tmp"};
                },
        };
        auto proxy = std::make_unique<media::ProxyContext>(
            zephra_desktop::user_agent::new_playback_user_agent(), std::nullopt);
        auto started = proxy->start(media::ProxyDeps{facts, file_access, limits});
        if (!started)
            return 1;
        const std::string line = fmt::format("{} {} {}\n", started->token, started->base_url, started->port);
        if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
        ::close(report);
        char byte = 0;
        while (::read(control, &byte, 1) > 0) {
            if (byte == 's')
                proxy->stop();
        }
        proxy.reset();
        return 0;
    }

    pid_t pid_ = -1;
    int control_ = -1;
};

struct Bench {
    TempDir dir{"velune-media-bench"};
    fs::path www = dir / "www";
    // The origin serves the files; nginx's reverse proxy runs in a process of its own in front of it,
    // so that it reaches the origin through loopback and another process, as the media proxy does.
    // (With both servers in one worker, nginx's hop to the origin would need no wake-up of another
    // process, one that the media proxy cannot avoid.) Both send the origin the same request: nginx
    // sets the playback user agent that the media proxy adds to every upstream request.
    std::unique_ptr<Nginx> origin_server;
    std::unique_ptr<Nginx> front;
    std::unique_ptr<ProxyProcess> proxy;

    Bench() {
        zephra_desktop::bench::Leftovers::folder(dir.path());
        fs::create_directories(www);
        std::ofstream(www / "large.bin", std::ios::binary) << std::string(kLarge, 'L');
        std::ofstream(www / "small.bin", std::ios::binary) << std::string(kSmall, 's');
        std::ofstream(www / "stream.bin").close();
        fs::resize_file(www / "stream.bin", kStream);
        std::string hostile = "#EXTM3U\n";
        for (int i = 0; i < 100000; ++i)
            hostile += fmt::format("#EXTINF:2,\ns{:06}.ts\n", i);
        hostile += "#" + std::string(media::kPlaylistLimit - 16 - hostile.size(), 'x') + "\n";
        std::ofstream(www / "hostile.m3u8", std::ios::binary) << hostile;
        std::string entries = "#EXTM3U\n";
        for (int i = 0; i < 150000; ++i)
            entries += fmt::format("#EXTINF:2,\ns{:06}.ts\n", i);
        std::ofstream(www / "entries.m3u8", std::ios::binary) << entries;
        std::ofstream(www / "three.m3u8", std::ios::binary) << "#EXTM3U\n#EXTINF:2,\na.ts\n";
        // "/redirected.m3u8" answers with a redirect into a 4,000-character folder, where every path
        // serves the hostile playlist.
        origin_server = std::make_unique<Nginx>(
            dir / "nginx-origin",
            fmt::format("  server {{{{ listen 127.0.0.1:{{}}; root {}; "
                        "location = /redirected.m3u8 {{{{ return 302 /long/{}/hostile.m3u8; }}}} "
                        "location /long/ {{{{ rewrite ^ /hostile.m3u8 break; }}}} }}}}",
                        www.string(), std::string(4000, 'd')));
        front = std::make_unique<Nginx>(
            dir / "nginx-front",
            fmt::format(R"(  upstream origin {{{{ server 127.0.0.1:{}; keepalive 32; }}}}
  server {{{{
    listen 127.0.0.1:{{}};
    location / {{{{
      proxy_pass http://origin; proxy_http_version 1.1; proxy_set_header Connection "";
      proxy_buffering off;
      proxy_set_header User-Agent "{}";
    }}}}
  }}}})",
                        origin_server->port, zephra_desktop::user_agent::kDefaultPlaybackUserAgent));
        proxy = std::make_unique<ProxyProcess>(www, dir.path());
    }
    std::string origin(const std::string& name) const { return origin_server->url(name); }
    std::string via_nginx(const std::string& name) const { return front->url(name); }
    std::string via_proxy(const std::string& name) const {
        return media::proxied_url(proxy->start.base_url, proxy->start.token, origin(name), {}, false,
                                  std::nullopt);
    }
    std::string via_file(const std::string& name) const {
        return proxy->start.base_url +
               "/file?p=" + support::base64url_encode(support::as_bytes((www / name).string())) +
               "&t=" + proxy->start.token;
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

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// One request to `ours` and one to `theirs` in turn, each side timed on its own (each through a client
// of its own, as in the benchmarks above): a machine that slows down for a while slows both sides of
// the same pairs. Reports each side's time per request as a counter.
void run_alternating(benchmark::State& state, const std::string& ours, const std::string& theirs,
                     std::size_t expected) {
    support::http::HttpClient our_client;
    support::http::HttpClient their_client;
    std::int64_t our_total = 0;
    std::int64_t their_total = 0;
    for (auto _ : state) {
        const std::int64_t start = now_ns();
        const std::uint64_t our_bytes = get(our_client, ours);
        const std::int64_t middle = now_ns();
        const std::uint64_t their_bytes = get(their_client, theirs);
        const std::int64_t end = now_ns();
        if (our_bytes != expected || their_bytes != expected) {
            state.SkipWithError("short or failed answer");
            break;
        }
        our_total += middle - start;
        their_total += end - middle;
    }
    const double requests = static_cast<double>(state.iterations());
    state.counters["ours_ns"] = benchmark::Counter(static_cast<double>(our_total) / requests);
    state.counters["nginx_ns"] = benchmark::Counter(static_cast<double>(their_total) / requests);
}

void BM_AlternatingProxyLarge(benchmark::State& s) {
    run_alternating(s, bench->via_proxy("large.bin"), bench->via_nginx("large.bin"), kLarge);
}
void BM_AlternatingFileLarge(benchmark::State& s) {
    run_alternating(s, bench->via_file("large.bin"), bench->origin("large.bin"), kLarge);
}
void BM_AlternatingProxySmall(benchmark::State& s) {
    run_alternating(s, bench->via_proxy("small.bin"), bench->via_nginx("small.bin"), kSmall);
}
void BM_AlternatingFileSmall(benchmark::State& s) {
    run_alternating(s, bench->via_file("small.bin"), bench->origin("small.bin"), kSmall);
}

// The rate ratio (nginx / ours) of an alternating benchmark; 0 when it did not run.
double alternating_ratio(const zephra_desktop::bench::MedianReporter& reporter, const std::string& name) {
    const double ours = reporter.counter_median(name + "/", "ours_ns");
    return ours > 0 ? reporter.counter_median(name + "/", "nginx_ns") / ours : 0;
}

// Every pair makes the same number of requests per repetition through the same client; the
// repetitions of all eight run interleaved at random and the median of each is compared.
constexpr int kRepetitions = 9;
constexpr benchmark::IterationCount kLargeRequests = 200;
constexpr benchmark::IterationCount kSmallRequests = 2000;
#define MEDIA_BENCH(name, requests)  \
    BENCHMARK(name)                  \
        ->Iterations(requests)       \
        ->Repetitions(kRepetitions)  \
        ->ReportAggregatesOnly(true) \
        ->UseRealTime()
MEDIA_BENCH(BM_ProxyLarge, kLargeRequests);
MEDIA_BENCH(BM_NginxProxyLarge, kLargeRequests);
MEDIA_BENCH(BM_ProxySmall, kSmallRequests);
MEDIA_BENCH(BM_NginxProxySmall, kSmallRequests);
MEDIA_BENCH(BM_FileLarge, kLargeRequests);
MEDIA_BENCH(BM_NginxFileLarge, kLargeRequests);
MEDIA_BENCH(BM_FileSmall, kSmallRequests);
MEDIA_BENCH(BM_NginxFileSmall, kSmallRequests);
MEDIA_BENCH(BM_AlternatingProxyLarge, kLargeRequests);
MEDIA_BENCH(BM_AlternatingFileLarge, kLargeRequests);
MEDIA_BENCH(BM_AlternatingProxySmall, kSmallRequests);
MEDIA_BENCH(BM_AlternatingFileSmall, kSmallRequests);

// 4,000 connections that send half a head and then nothing; a normal request meanwhile.
void idle_connections(Bench& setup) {
    constexpr int kConnections = 4000;
    support::http::HttpClient client;
    const std::string url = setup.via_proxy("small.bin");
    (void)get(client, url);
    const std::uint64_t rss_before = setup.proxy->rss();
    const std::uint64_t threads_before = setup.proxy->threads();
    const zephra_desktop::testing::SilentConnections idle(
        setup.proxy->start.port, kConnections,
        "GET /proxy?t=" + setup.proxy->start.token + " HTTP/1.1\r\nHo");
    support::http::HttpClient fresh;  // a connection of its own, opened after all of them
    const auto start = std::chrono::steady_clock::now();
    const bool served = get(fresh, url) == kSmall;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "%d connections with half a head: proxy resident memory +%.1f MB, threads %llu -> %llu; a "
        "normal request meanwhile: %s in %.1f ms (target: < 40 MB, no thread each)\n",
        kConnections, static_cast<double>(setup.proxy->rss() - rss_before) / 1024.0,
        static_cast<unsigned long long>(threads_before),
        static_cast<unsigned long long>(setup.proxy->threads()), served ? "served" : "NOT served", ms);
}

// Clients that ask and never read: 200 that keep pipelining refused requests (each until the proxy's
// answers fill both ends' buffers) and 20 that asked for the 1 GiB file. Their answers wait without a
// thread: the proxy's threads and memory while they wait, a normal request meanwhile, and the threads
// once the spare ones have been idle for ten seconds.
void stalled_readers(Bench& setup) {
    support::http::HttpClient client;
    const std::string url = setup.via_proxy("small.bin");
    (void)get(client, url);
    const std::uint64_t rss_before = setup.proxy->rss();
    const std::uint64_t threads_before = setup.proxy->threads();
    std::atomic<bool> done{false};
    std::uint64_t rss_peak = rss_before;
    std::uint64_t threads_peak = threads_before;
    std::thread sampler([&] {
        while (!done) {
            rss_peak = std::max(rss_peak, setup.proxy->rss());
            threads_peak = std::max(threads_peak, setup.proxy->threads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(setup.proxy->start.port) + "\r\n\r\n";
    const auto setup_start = std::chrono::steady_clock::now();
    const zephra_desktop::testing::StalledReaders pipelined(
        setup.proxy->start.port, 200,
        "GET /proxy?t=wrong&u=" + support::base64url_encode(support::as_bytes("http://example.com/")) +
            " HTTP/1.1" + host,
        true);
    const std::string file = setup.via_file("stream.bin");
    const zephra_desktop::testing::StalledReaders files(
        setup.proxy->start.port, 20,
        "GET " + file.substr(setup.proxy->start.base_url.size()) + " HTTP/1.1" + host, false);
    const double setup_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - setup_start).count();
    support::http::HttpClient fresh;
    const auto start = std::chrono::steady_clock::now();
    const bool served = get(fresh, url) == kSmall;
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The spare threads end after ten idle seconds, counted from the last pipelined request the proxy
    // took, which comes a moment after the readers have connected; the readers still wait meanwhile.
    const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (setup.proxy->threads() > threads_before && std::chrono::steady_clock::now() < given_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double waited_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::uint64_t threads_waiting = setup.proxy->threads();
    const std::uint64_t rss_waiting = setup.proxy->rss();
    const std::size_t let_go = pipelined.closed_by_server() + files.closed_by_server();
    done = true;
    sampler.join();
    std::printf(
        "%zu clients pipelining refused requests and %zu reading nothing of a 1 GiB file, never reading "
        "(%.1f s to fill the buffers): proxy resident memory +%.1f MB at most, +%.1f MB while they "
        "wait; threads %llu -> %llu at most, %llu while they wait (%.1f s on; %zu let go); a normal request "
        "meanwhile: %s in %.1f ms (target: < 100 MB, < +100 threads, no thread while they wait)\n",
        pipelined.connected(), files.connected(), setup_s,
        static_cast<double>(rss_peak - rss_before) / 1024.0,
        (static_cast<double>(rss_waiting) - static_cast<double>(rss_before)) / 1024.0,
        static_cast<unsigned long long>(threads_before), static_cast<unsigned long long>(threads_peak),
        static_cast<unsigned long long>(threads_waiting), waited_s, let_go, served ? "served" : "NOT served",
        ms);
}

std::string host_line(std::uint16_t port) {
    return " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

std::string host_line(const Bench& setup) {
    return host_line(setup.proxy->start.port);
}

// A client socket to 127.0.0.1:`port` with the given receive buffer (0: the system's), or -1.
int client_socket(std::uint16_t port, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!zephra_desktop::testing::connect_socket(fd, port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A client socket to the proxy with the given receive buffer (0: the system's), or -1.
int client_socket(const Bench& setup, int receive_buffer = 0) {
    return client_socket(setup.proxy->start.port, receive_buffer);
}

// Waits until the proxy's spare threads from the rows before have ended (they end after ten idle
// seconds), up to 20 s; gives its threads then.
std::uint64_t settled_threads(const ProxyProcess& proxy) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t threads = proxy.threads();
    auto steady_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - steady_since < std::chrono::seconds(11)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (const std::uint64_t now = proxy.threads(); now != threads) {
            threads = now;
            steady_since = std::chrono::steady_clock::now();
        }
        if (threads <= 2)
            break;
    }
    return threads;
}

// The host's TCP memory in MB (/proc/net/sockstat, "TCP: ... mem N" in pages).
double tcp_memory_mb() {
    std::ifstream sockstat("/proc/net/sockstat");
    std::string line;
    while (std::getline(sockstat, line)) {
        if (!line.starts_with("TCP:"))
            continue;
        const std::size_t at = line.find(" mem ");
        if (at != std::string::npos)
            return static_cast<double>(std::stoull(line.substr(at + 5))) *
                   static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
    }
    return 0;
}

// 100 clients with the token ask "/proxy" for upstreams that accept and then go quiet (a third send
// nothing, a third a head and one byte, a third are asked for a playlist), and close once the
// upstreams have the requests: how long until the proxy's threads are back within 10 of before and at
// most 5 upstream connections are left (up to 100 s), and what is left then.
void quiet_upstreams_and_leaving_clients(Bench& setup) {
    zephra_desktop::testing::QuietUpstream silent;
    zephra_desktop::testing::QuietUpstream one_byte("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx");
    const std::uint64_t threads_before = settled_threads(*setup.proxy);
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) {
        const bool playlist = i % 3 == 2;
        const auto& upstream = i % 3 == 1 ? one_byte : silent;
        const std::string url = media::proxied_url(
            "", setup.proxy->start.token, upstream.url(fmt::format("/s{}.{}", i, playlist ? "m3u8" : "ts")),
            {}, playlist, std::nullopt);
        const int fd = client_socket(setup);
        const std::string request = "GET " + url + host_line(setup);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        clients.push_back(fd);
    }
    const auto asked_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (silent.open() + one_byte.open() < 100 && std::chrono::steady_clock::now() < asked_by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The clients of the one-byte upstream read what they were sent (a head and the byte) before they
    // close: a plain end, as a player's.
    for (std::size_t i = 1; i < clients.size(); i += 3) {
        const timeval limit{5, 0};
        ::setsockopt(clients[i], SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string got;
        char byte = 0;
        while (!got.ends_with("\r\n\r\nx") && ::recv(clients[i], &byte, 1, 0) == 1)
            got += byte;
    }
    const std::uint64_t threads_asked = setup.proxy->threads();
    const std::size_t upstream_asked = silent.open() + one_byte.open();
    for (int fd : clients)
        ::close(fd);
    const auto closed_at = std::chrono::steady_clock::now();
    const auto given_up = closed_at + std::chrono::seconds(100);
    auto met = [&] {
        return setup.proxy->threads() <= threads_before + 10 && silent.open() + one_byte.open() <= 5;
    };
    while (!met() && std::chrono::steady_clock::now() < given_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - closed_at).count();
    std::printf(
        "100 clients with the token leave while their upstreams are quiet (upstream connections %zu, proxy "
        "threads %llu -> %llu): %s after %.1f s: threads %llu, upstream connections %zu, proxy sockets in "
        "CLOSE-WAIT %zu (target: within 100 s, threads within 10 of before, at most 5 upstream "
        "connections)\n",
        upstream_asked, static_cast<unsigned long long>(threads_before),
        static_cast<unsigned long long>(threads_asked), met() ? "met" : "NOT met", seconds,
        static_cast<unsigned long long>(setup.proxy->threads()), silent.open() + one_byte.open(),
        zephra_desktop::testing::sockets_in_state(setup.proxy->start.port, "08"));
}

// 200 clients without the token, each with a 2 KiB receive buffer, pipeline wrong-token requests for
// 20 s and never read: the proxy's threads and the host's TCP memory at their highest.
void refused_request_flood(Bench& setup) {
    const std::uint64_t threads_before = settled_threads(*setup.proxy);
    const double memory_before = tcp_memory_mb();
    const std::string request =
        "GET /proxy?t=wrong&u=" + support::base64url_encode(support::as_bytes("http://example.com/")) +
        host_line(setup);
    std::string many;
    while (many.size() < 64 * 1024)
        many += request;
    std::vector<int> clients;
    std::vector<std::size_t> at;
    for (int i = 0; i < 200; ++i) {
        const int fd = client_socket(setup, 2048);
        if (fd < 0)
            continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
        at.push_back(0);
    }
    std::uint64_t threads_peak = threads_before;
    double memory_peak = memory_before;
    std::uint64_t sent_total = 0;
    std::size_t ended = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto next_sample = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until) {
        bool moved = false;
        ended = 0;
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (clients[i] < 0) {
                ++ended;
                continue;
            }
            const ssize_t sent = ::send(clients[i], many.data() + at[i], many.size() - at[i], MSG_NOSIGNAL);
            if (sent > 0) {
                at[i] = (at[i] + static_cast<std::size_t>(sent)) % many.size();
                sent_total += static_cast<std::uint64_t>(sent);
                moved = true;
            } else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                ::close(clients[i]);  // the proxy ended the connection
                clients[i] = -1;
            }
        }
        if (std::chrono::steady_clock::now() >= next_sample) {
            threads_peak = std::max(threads_peak, setup.proxy->threads());
            memory_peak = std::max(memory_peak, tcp_memory_mb());
            next_sample += std::chrono::milliseconds(100);
        }
        if (!moved)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (int fd : clients) {
        if (fd >= 0)
            ::close(fd);
    }
    std::printf(
        "200 clients without the token pipelining refused requests for 20 s, never reading (%.0f MB sent, "
        "%zu connections ended by the proxy): proxy threads %llu -> %llu at most, host TCP memory +%.0f MB "
        "at most (target: at most +16 threads, +100 MB)\n",
        static_cast<double>(sent_total) / 1e6, ended, static_cast<unsigned long long>(threads_before),
        static_cast<unsigned long long>(threads_peak), memory_peak - memory_before);
}

// 4, then 16, clients with the token ask for a 150,000-entry playlist (about 20 MB rewritten) with a
// small receive buffer and never read; a 3-line playlist asked meanwhile: how long its answer takes
// (up to 20 s), and the proxy's resident memory growth.
// The proxy's resident memory while `work` runs, sampled every `period`: its growth at the peak and
// after the work, in MB.
std::pair<double, double> proxy_memory_growth(Bench& setup, std::chrono::milliseconds period,
                                              const std::function<void()>& work) {
    const std::uint64_t before = setup.proxy->rss();
    std::atomic<bool> done{false};
    std::uint64_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, setup.proxy->rss());
            std::this_thread::sleep_for(period);
        }
    });
    work();
    done = true;
    sampler.join();
    return {static_cast<double>(peak - before) / 1024.0,
            (static_cast<double>(setup.proxy->rss()) - static_cast<double>(before)) / 1024.0};
}

void stalled_playlist_readers(Bench& setup) {
    support::http::HttpClient client;
    const std::string small = media::proxied_url(setup.proxy->start.base_url, setup.proxy->start.token,
                                                 setup.origin("three.m3u8"), {}, true, std::nullopt);
    const std::string large = media::proxied_url("", setup.proxy->start.token, setup.origin("entries.m3u8"),
                                                 {}, true, std::nullopt);
    for (const int readers : {4, 16}) {
        double seconds = -1;
        const double peak_mb =
            proxy_memory_growth(setup, std::chrono::milliseconds(5), [&] {
                const zephra_desktop::testing::StalledReaders stalled(
                    setup.proxy->start.port, readers, "GET " + large + host_line(setup), false);
                // Asked once as many texts as there are rewrite slots are being sent to their readers.
                const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (stalled.answered() < 2 && std::chrono::steady_clock::now() < given_up)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                support::http::Request request;
                request.url = small;
                request.total_timeout = std::chrono::seconds(20);
                const auto start = std::chrono::steady_clock::now();
                auto reply = client.fetch(request);
                if (reply && reply->head.status == 200)
                    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                // The rest of the readers' texts are rewritten and wait for them.
                std::this_thread::sleep_for(std::chrono::seconds(3));
            }).first;
        std::printf(
            "%d clients never reading a 150,000-entry playlist: a 3-line playlist asked meanwhile %s "
            "(target: within 2 s); proxy resident memory +%.0f MB at most (target with 16: at most 400 MB)\n",
            readers,
            seconds < 0 ? "NOT answered within 20 s" : fmt::format("answered in {:.3f} s", seconds).c_str(),
            peak_mb);
    }
}

// 60 clients read the 1 GiB file 2 KiB every 10 ms: the proxy's threads while they read.
void slow_readers(Bench& setup) {
    const std::uint64_t threads_before = settled_threads(*setup.proxy);
    const std::string file = setup.via_file("stream.bin");
    std::vector<int> clients;
    for (int i = 0; i < 60; ++i) {
        const int fd = client_socket(setup, 2048);
        if (fd < 0)
            continue;
        const std::string request =
            "GET " + file.substr(setup.proxy->start.base_url.size()) + host_line(setup);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        clients.push_back(fd);
    }
    std::uint64_t received = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < until) {
        char buffer[2048];
        for (int fd : clients) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            received += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::uint64_t threads_reading = setup.proxy->threads();
    for (int fd : clients)
        ::close(fd);
    std::printf("60 clients reading a file 2 KiB every 10 ms (%.1f MB in 5 s): proxy threads %llu -> %llu\n",
                static_cast<double>(received) / 1e6, static_cast<unsigned long long>(threads_before),
                static_cast<unsigned long long>(threads_reading));
}

// No descriptor left: connections wait in the backlog, and the listener must wait for descriptors
// rather than spin. Measured in a process of its own, whose descriptor limit it lowers.
void descriptor_exhaustion() {
    // Made and removed here: the child ends with _exit, which runs no destructor.
    TempDir dir{"velune-media-bench-fds"};
    zephra_desktop::bench::Leftovers::folder(dir.path());
    int report[2];
    if (::pipe(report) != 0)
        return;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(report[0]);
        const auto facts =
            zephra_desktop::testing::test_facts(zephra_desktop::testing::local_folders(dir.path()));
        const media::ProxyDeps deps{
            facts,
            {.allowed_folders = [&] { return std::vector<fs::path>{dir.path()}; }, .private_paths = {}},
            media::ProxyLimits{}};
        media::ProxyContext context(zephra_desktop::user_agent::new_playback_user_agent(), std::nullopt);
        auto started = context.start(deps);
        if (!started)
            ::_exit(1);
        zephra_desktop::testing::DescriptorsUsedUp used(started->port);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        (void)zephra_desktop::testing::connect_socket(used.late(), started->port);
        // getrusage needs no descriptor, unlike /proc.
        auto process_cpu = [] {
            rusage usage{};
            ::getrusage(RUSAGE_SELF, &usage);
            return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
        };
        const double before = process_cpu();
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double spent = process_cpu() - before;
        (void)::write(report[1], &spent, sizeof spent);
        used.free_idle();
        ::_exit(0);
    }
    ::close(report[1]);
    double spent = -1;
    if (::read(report[0], &spent, sizeof spent) != sizeof spent)
        spent = -1;
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    std::printf("CPU seconds over one second with no descriptor left: %.2f (target < 0.3)\n", spent);
}

// The hostile playlist through "/proxy": once (time, proxy CPU, peak memory), then eight at once
// (peak memory, and what stays once they are done).
void hostile_playlist(Bench& setup) {
    const std::string url = media::proxied_url(setup.proxy->start.base_url, setup.proxy->start.token,
                                               setup.origin("redirected.m3u8"), {}, true, std::nullopt);
    auto fetch = [&] {
        support::http::HttpClient client;
        support::http::Request request;
        request.url = url;
        auto reply = client.fetch(request);
        return reply ? fmt::format("{} {}", reply->head.status, support::as_text(reply->body))
                     : std::string("failed");
    };
    std::string answer;
    double seconds = 0;
    double cpu = 0;
    const auto [once_peak, once_after] = proxy_memory_growth(setup, std::chrono::milliseconds(2), [&] {
        const double cpu_before = setup.proxy->cpu();
        const auto start = std::chrono::steady_clock::now();
        answer = fetch();
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        cpu = setup.proxy->cpu() - cpu_before;
    });
    std::vector<std::string> answers(8);
    const std::uint64_t eight_before = setup.proxy->rss();
    const auto [eight_peak, eight_after] = proxy_memory_growth(setup, std::chrono::milliseconds(2), [&] {
        std::vector<std::thread> clients;
        for (auto& each : answers)
            clients.emplace_back([&each, &fetch] { each = fetch(); });
        for (auto& client : clients)
            client.join();
    });
    const auto same = std::count(answers.begin(), answers.end(), answer);
    // Threads beyond the spare one end after ten idle seconds, and with them what they hold.
    std::this_thread::sleep_for(std::chrono::seconds(11));
    const double settled =
        (static_cast<double>(setup.proxy->rss()) - static_cast<double>(eight_before)) / 1024.0;
    std::printf(
        "hostile playlist (4 MiB, 100,000 entries, 4,000-character folder): answer \"%s\" in %.3f s, "
        "proxy CPU %.2f s, peak +%.0f MB; eight at once: peak +%.0f MB, after them %+.0f MB (%+.0f MB "
        "once their threads have ended), %d of 8 answered alike\n",
        answer.substr(0, 60).c_str(), seconds, cpu, once_peak, eight_peak, eight_after, settled,
        static_cast<int>(same));
    (void)once_after;
}

// The highest resident memory (KiB) and thread count of a proxy process, sampled every 20 ms from
// its making until stop().
class Peaks {
  public:
    explicit Peaks(const ProxyProcess& proxy)
        : proxy_(proxy), rss_(proxy.rss()), threads_(proxy.threads()), sampler_([this] {
              while (!done_) {
                  rss_ = std::max<std::uint64_t>(rss_, proxy_.rss());
                  threads_ = std::max<std::uint64_t>(threads_, proxy_.threads());
                  std::this_thread::sleep_for(std::chrono::milliseconds(20));
              }
          }) {}
    ~Peaks() { stop(); }
    Peaks(const Peaks&) = delete;
    Peaks& operator=(const Peaks&) = delete;
    void stop() {
        done_ = true;
        if (sampler_.joinable())
            sampler_.join();
    }
    std::uint64_t rss() const { return rss_; }
    std::uint64_t threads() const { return threads_; }

  private:
    const ProxyProcess& proxy_;
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> rss_;
    std::atomic<std::uint64_t> threads_;
    std::thread sampler_;
};

double mb_between(std::uint64_t before_kib, std::uint64_t after_kib) {
    return (static_cast<double>(after_kib) - static_cast<double>(before_kib)) / 1024.0;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// How many of `fds` the server has ended: its end of the connection has finished or been reset.
std::size_t ended_by_server(const std::vector<int>& fds) {
    std::size_t ended = 0;
    for (int fd : fds) {
        pollfd poll_fd{fd, POLLRDHUP, 0};
        if (fd >= 0 && ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
            ++ended;
    }
    return ended;
}

void close_all(std::vector<int>& fds) {
    for (int fd : fds) {
        if (fd >= 0)
            ::close(fd);
    }
    fds.clear();
}

// Sends `request` on a new connection to 127.0.0.1:`port`; the socket, or -1.
int ask(std::uint16_t port, const std::string& request, int receive_buffer = 0) {
    const int fd = client_socket(port, receive_buffer);
    if (fd >= 0)
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

// The soft descriptor limit of process `pid` and the descriptors it has open.
std::pair<long, long> descriptor_use(pid_t pid) {
    std::ifstream limits(fmt::format("/proc/{}/limits", pid));
    std::string line;
    long limit = -1;
    while (std::getline(limits, line)) {
        if (line.starts_with("Max open files"))
            limit = std::atol(line.substr(std::string_view("Max open files").size()).c_str());
    }
    std::error_code error;
    long open = 0;
    for (fs::directory_iterator it(fmt::format("/proc/{}/fd", pid), error), end; !error && it != end;
         it.increment(error))
        ++open;
    return {limit, open};
}

const char* met(bool yes) {
    return yes ? "met" : "NOT met";
}

// 100 clients with the token ask for bodies the proxy collects before answering (50 playlists, 50
// images) from an upstream that sends a head with a 1,000,000-byte length and then one byte every 4 s;
// 3 s after asking, the clients close (or, with `stop`, the proxy is stopped while they stay): how long
// until the proxy's threads are back within 10 of before, at most 5 upstream connections are left and
// no proxy socket is in CLOSE-WAIT (up to 100 s), and what is left then.
void collected_clients_end(ProxyProcess& proxy, bool stop) {
    const std::uint64_t threads_before = settled_threads(proxy);
    zephra_desktop::testing::QuietUpstream trickling("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n",
                                                     std::chrono::seconds(4));
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) {
        const bool playlist = i % 2 == 0;
        std::string url = media::proxied_url(
            "", proxy.start.token, trickling.url(fmt::format("/c{}.{}", i, playlist ? "m3u8" : "jpg")), {},
            playlist, std::nullopt);
        if (!playlist)
            url += "&img=1";
        clients.push_back(ask(proxy.start.port, "GET " + url + host_line(proxy.start.port)));
    }
    const auto asked = std::chrono::steady_clock::now();
    while (trickling.open() < 100 && std::chrono::steady_clock::now() < asked + std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_until(
        std::max(asked + std::chrono::seconds(3), std::chrono::steady_clock::now()));
    const std::uint64_t threads_asked = proxy.threads();
    const std::size_t upstream_asked = trickling.open();
    const std::size_t ended_before = ended_by_server(clients);
    if (stop)
        proxy.stop();
    else
        close_all(clients);
    const auto ended_at = std::chrono::steady_clock::now();
    std::uint64_t threads = 0;
    std::size_t upstream = 0;
    std::size_t close_wait = 0;
    bool done = false;
    while (true) {
        threads = proxy.threads();
        upstream = trickling.open();
        close_wait = zephra_desktop::testing::sockets_in_state(proxy.start.port, "08");
        done = threads <= threads_before + 10 && upstream <= 5 && close_wait == 0;
        if (done || std::chrono::steady_clock::now() >= ended_at + std::chrono::seconds(100))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double seconds = seconds_since(ended_at);
    std::printf(
        "100 clients collecting (50 playlists, 50 images) from an upstream that trickles a byte every 4 s, "
        "%s 3 s in (upstream connections %zu, proxy threads %llu -> %llu, clients ended by the proxy %zu): "
        "%s after %.1f s: threads %llu, upstream connections %zu, proxy sockets in CLOSE-WAIT %zu%s (target: "
        "within 100 s, threads within 10 of before, at most 5 upstream connections, no CLOSE-WAIT)\n",
        stop ? "the proxy stopped" : "the clients close", upstream_asked,
        static_cast<unsigned long long>(threads_before), static_cast<unsigned long long>(threads_asked),
        ended_before, met(done), seconds, static_cast<unsigned long long>(threads), upstream, close_wait,
        stop ? fmt::format(", clients ended by the proxy {}", ended_by_server(clients)).c_str() : "");
    close_all(clients);
}

void collected_clients_leave(Bench& setup) {
    collected_clients_end(*setup.proxy, false);
}

// On a proxy of its own, which the stop ends.
void collected_clients_stop(Bench& setup) {
    ProxyProcess proxy(setup.www, setup.dir.path());
    if (!proxy.running()) {
        std::printf("collected clients and a stop: the proxy did not start\n");
        return;
    }
    collected_clients_end(proxy, true);
}

// 100 playlist clients with the token whose upstream sends a head with a 4 MiB length, 4 MiB - 4 KiB of
// it at once and then one byte every 4 s: the proxy's resident memory while they collect (for 10 s) and
// once they have closed and their transfers have ended (up to 100 s).
void collected_memory(Bench& setup) {
    ProxyProcess& proxy = *setup.proxy;
    const std::uint64_t threads_before = settled_threads(proxy);
    std::string reply =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n#EXTM3U\n", media::kPlaylistLimit);
    reply += std::string(media::kPlaylistLimit - 4096 - 8, '#');
    zephra_desktop::testing::QuietUpstream trickling(std::move(reply), std::chrono::seconds(4));
    const std::uint64_t before = proxy.rss();
    Peaks peaks(proxy);
    std::vector<int> clients;
    for (int i = 0; i < 100; ++i) {
        const std::string url = media::proxied_url(
            "", proxy.start.token, trickling.url(fmt::format("/m{}.m3u8", i)), {}, true, std::nullopt);
        clients.push_back(ask(proxy.start.port, "GET " + url + host_line(proxy.start.port)));
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    const std::uint64_t collecting = proxy.rss();
    const std::size_t accepted = trickling.accepted();
    const std::size_t let_go = ended_by_server(clients);
    close_all(clients);
    const auto closed_at = std::chrono::steady_clock::now();
    while ((trickling.open() > 0 || proxy.threads() > threads_before + 10) &&
           std::chrono::steady_clock::now() < closed_at + std::chrono::seconds(100))
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const double ended_s = seconds_since(closed_at);
    peaks.stop();
    const std::uint64_t after = proxy.rss();
    const double peak_mb = mb_between(before, peaks.rss());
    std::printf(
        "100 playlist clients collecting 4 MiB - 4 KiB of a 4 MiB body that then trickles (%zu upstream "
        "connections, %zu clients let go by the proxy): proxy resident memory +%.0f MB at most, "
        "%+.0f MB after 10 s; after the clients closed (transfers %s in %.1f s, %zu upstream connections "
        "left): %+.0f MB; %s (target: at most +256 MB)\n",
        accepted, let_go, peak_mb, mb_between(before, collecting),
        trickling.open() == 0 ? "ended" : "NOT ended", ended_s, trickling.open(), mb_between(before, after),
        met(peak_mb <= 256 && mb_between(before, after) <= 256));
}

// The budget of bytes kept for clients (192 MiB) filled by 11 clients with 2 KiB receive buffers, each
// asking for a playlist whose rewritten text is an eleventh of it (5 bytes stay free) and reading about
// 1 MiB of it every 40 s; one the proxy cuts is replaced at once, as a hostile client would, so that
// the budget is full before every ask. A 3-line playlist asked 10, 40 and 70 s after: the time to each
// answer (up to 20 s).
void held_budget_readers(Bench& setup) {
    constexpr std::size_t kHeldBudget = 192u << 20;
    constexpr std::size_t kReaders = 11;
    constexpr std::size_t kText = kHeldBudget / kReaders;
    constexpr std::uint64_t kReadEach = 1u << 20;
    ProxyProcess& proxy = *setup.proxy;
    const fs::path file = setup.www / "held.m3u8";
    const std::string url = media::proxied_url(proxy.start.base_url, proxy.start.token,
                                               setup.origin("held.m3u8"), {}, true, std::nullopt);
    support::http::HttpClient client;
    // Every entry is rewritten to an address of the same length, and a comment line is kept as it is:
    // the rewritten size is a + b * entries + padding.
    auto rewritten = [&](std::size_t entries, std::size_t padding) {
        std::string text = "#EXTM3U\n";
        for (std::size_t i = 0; i < entries; ++i)
            text += fmt::format("#EXTINF:2,\nh{:06}.ts\n", i);
        text += "#" + std::string(padding, 'x') + "\n";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
        return std::pair{get(client, url), text.size()};
    };
    const std::uint64_t one = rewritten(1000, 0).first;
    const std::uint64_t each = (rewritten(2000, 0).first - one) / 1000;
    const std::size_t entries = each > 0 ? (kText - (one - 1000 * each)) / each : 0;
    std::int64_t padding =
        static_cast<std::int64_t>(kText) - static_cast<std::int64_t>(one + (entries - 1000) * each);
    std::uint64_t size = 0;
    std::size_t upstream_size = 0;
    for (int tries = 0; tries < 4 && size != kText && padding >= 0; ++tries) {
        std::tie(size, upstream_size) = rewritten(entries, static_cast<std::size_t>(padding));
        padding += static_cast<std::int64_t>(kText) - static_cast<std::int64_t>(size);
    }
    if (size != kText) {
        std::printf("held budget: could not make a playlist of %zu rewritten bytes (got %llu)\n", kText,
                    static_cast<unsigned long long>(size));
        return;
    }
    const std::string request =
        "GET " + url.substr(proxy.start.base_url.size()) + host_line(proxy.start.port);
    struct Reader {
        int fd = -1;
        std::chrono::steady_clock::time_point next;
    };
    std::mutex mutex;
    std::vector<Reader> readers(kReaders);
    std::size_t cut = 0;
    std::size_t opened = 0;
    std::uint64_t read = 0;
    // Opens the readers that are missing, one after the other, each once its answer has begun.
    auto fill = [&] {
        std::size_t answered = 0;
        std::lock_guard lock(mutex);
        for (Reader& reader : readers) {
            if (reader.fd >= 0) {
                ++answered;
                continue;
            }
            reader.fd = ask(proxy.start.port, request, 2048);
            if (reader.fd < 0)
                continue;
            ++opened;
            reader.next = std::chrono::steady_clock::now() + std::chrono::seconds(40);
            pollfd poll_fd{reader.fd, POLLIN, 0};
            int unread = 0;
            if (::poll(&poll_fd, 1, 30000) > 0 && ::ioctl(reader.fd, FIONREAD, &unread) == 0 && unread > 0)
                ++answered;
            ::fcntl(reader.fd, F_SETFL, ::fcntl(reader.fd, F_GETFL) | O_NONBLOCK);
        }
        return answered;
    };
    const std::size_t first = fill();
    std::atomic<bool> done{false};
    // Each reader reads 1 MiB every 40 s; one that the proxy has ended is closed, for fill() to replace.
    std::thread reading([&] {
        std::vector<char> buffer(64 * 1024);
        while (!done) {
            {
                std::lock_guard lock(mutex);
                for (Reader& reader : readers) {
                    if (reader.fd < 0)
                        continue;
                    if (ended_by_server({reader.fd})) {
                        ::close(reader.fd);
                        reader.fd = -1;
                        ++cut;
                        continue;
                    }
                    if (std::chrono::steady_clock::now() < reader.next)
                        continue;
                    std::uint64_t taken = 0;
                    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                    while (taken < kReadEach && std::chrono::steady_clock::now() < until) {
                        pollfd poll_fd{reader.fd, POLLIN, 0};
                        if (::poll(&poll_fd, 1, 100) <= 0)
                            continue;
                        const ssize_t n = ::recv(reader.fd, buffer.data(),
                                                 std::min<std::size_t>(buffer.size(), kReadEach - taken), 0);
                        if (n <= 0)
                            break;
                        taken += static_cast<std::uint64_t>(n);
                    }
                    read += taken;
                    reader.next += std::chrono::seconds(40);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    const auto filled = std::chrono::steady_clock::now();
    const std::string small = media::proxied_url(proxy.start.base_url, proxy.start.token,
                                                 setup.origin("three.m3u8"), {}, true, std::nullopt);
    std::string answers;
    bool all_met = first == kReaders;
    for (const int at : {10, 40, 70}) {
        std::this_thread::sleep_until(filled + std::chrono::seconds(at));
        support::http::HttpClient fresh;
        support::http::Request asked;
        asked.url = small;
        asked.total_timeout = std::chrono::seconds(20);
        const auto start = std::chrono::steady_clock::now();
        auto reply = fresh.fetch(asked);
        const double seconds = seconds_since(start);
        const bool answered = reply && reply->head.status == 200;
        all_met = all_met && answered && seconds <= 2;
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::size_t cut_then = 0;
        {
            std::lock_guard lock(mutex);
            cut_then = cut;
        }
        answers +=
            fmt::format("{}at {} s {} in {:.3f} s ({} readers cut so far)", answers.empty() ? "" : "; ", at,
                        answered ? "answered" : "NOT answered", seconds, cut_then);
        (void)fill();
    }
    done = true;
    reading.join();
    for (Reader& reader : readers) {
        if (reader.fd >= 0)
            ::close(reader.fd);
    }
    std::printf(
        "%zu readers with 2 KiB receive buffers holding rewritten playlists of %zu bytes each (from %zu "
        "bytes upstream; %zu of %zu answered at first; %zu bytes of the budget left), each reading 1 MiB "
        "every 40 s (%.1f MiB read in all; %zu readers cut by the proxy, each replaced): a 3-line playlist "
        "%s; %s (target: within 2 s each)\n",
        kReaders, kText, upstream_size, first, kReaders, kHeldBudget - kReaders * kText,
        static_cast<double>(read) / (1 << 20), opened - std::min(opened, kReaders), answers.c_str(),
        met(all_met));
}

// 2,000 clients without the token send a head with "Content-Length: 65536" and then a third of them
// nothing, a third 32 KiB and a third all of the body but one byte, and wait 5 s: the proxy's resident
// memory while they wait and once they have gone.
void refused_bodies(Bench& setup) {
    constexpr int kClients = 2000;
    ProxyProcess& proxy = *setup.proxy;
    (void)settled_threads(proxy);
    const std::string head =
        "GET /proxy?u=" + support::base64url_encode(support::as_bytes(setup.origin("small.bin"))) +
        " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(proxy.start.port) +
        "\r\nContent-Length: 65536\r\n\r\n";
    const std::string body(65535, 'b');
    const std::uint64_t before = proxy.rss();
    Peaks peaks(proxy);
    std::vector<int> clients;
    std::uint64_t sent = 0;
    for (int i = 0; i < kClients; ++i) {
        const int fd = ask(proxy.start.port, head);
        if (fd < 0)
            continue;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const std::size_t part = i % 3 == 0 ? 0 : i % 3 == 1 ? 32 * 1024 : body.size();
        if (part > 0) {
            const ssize_t n = ::send(fd, body.data(), part, MSG_NOSIGNAL);
            sent += n > 0 ? static_cast<std::uint64_t>(n) : 0;
        }
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::uint64_t waiting = proxy.rss();
    const std::size_t connected = clients.size();
    const std::size_t ended = ended_by_server(clients);
    close_all(clients);
    (void)settled_threads(proxy);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peaks.stop();
    const double peak_mb = mb_between(before, peaks.rss());
    const double after_mb = mb_between(before, proxy.rss());
    std::printf(
        "%zu clients without the token sending a head with a 64 KiB body and part or none of it (%.1f MB of "
        "bodies sent; %zu ended by the proxy within 5 s): proxy resident memory +%.1f MB at most, %+.1f MB "
        "while they wait, %+.1f MB after they have gone; threads %llu at most; %s (target: at most +32 MB "
        "while they wait, back within 16 MB after)\n",
        connected, static_cast<double>(sent) / 1e6, ended, peak_mb, mb_between(before, waiting), after_mb,
        static_cast<unsigned long long>(peaks.threads()), met(peak_mb <= 32 && after_mb <= 16));
}

// A proxy of its own started with a soft descriptor limit of 1024 and a hard one of `hard`, which it
// raises its soft limit to, as the program does: 300 "/proxy" transfers whose upstream sends a head,
// a byte and then a byte every 4 s; then its free descriptors (its limit less those it has open) and a
// normal "/proxy" request (up to 10 s).
void descriptors_under_limit(Bench& setup, rlim_t hard) {
    ProxyProcess proxy(setup.www, setup.dir.path(), rlimit{1024, hard});
    if (!proxy.running()) {
        std::printf("descriptors: the proxy with limits 1024/%llu did not start\n",
                    static_cast<unsigned long long>(hard));
        return;
    }
    zephra_desktop::testing::QuietUpstream trickling("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx",
                                                     std::chrono::seconds(4));
    std::vector<int> clients;
    for (int i = 0; i < 300; ++i) {
        const std::string url = media::proxied_url(
            "", proxy.start.token, trickling.url(fmt::format("/d{}.ts", i)), {}, false, std::nullopt);
        clients.push_back(ask(proxy.start.port, "GET " + url + host_line(proxy.start.port)));
    }
    // Until no upstream connection has come for 2 s (up to 30 s), then past the young holders' grace.
    const auto asked = std::chrono::steady_clock::now();
    std::size_t accepted = trickling.accepted();
    auto last_change = asked;
    while (std::chrono::steady_clock::now() - last_change < std::chrono::seconds(2) &&
           std::chrono::steady_clock::now() < asked + std::chrono::seconds(30)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (trickling.accepted() != accepted) {
            accepted = trickling.accepted();
            last_change = std::chrono::steady_clock::now();
        }
    }
    const auto [limit, open] = descriptor_use(proxy.pid());
    const std::size_t transfers = trickling.open();
    const std::uint64_t threads = proxy.threads();
    support::http::HttpClient fresh;
    support::http::Request normal;
    normal.url = media::proxied_url(proxy.start.base_url, proxy.start.token, setup.origin("small.bin"), {},
                                    false, std::nullopt);
    normal.total_timeout = std::chrono::seconds(10);
    const auto start = std::chrono::steady_clock::now();
    auto reply = fresh.fetch(normal);
    const double ms = seconds_since(start) * 1000;
    const bool answered = reply && reply->head.status == 200 && reply->body.size() == kSmall;
    const auto [limit_after, open_after] = descriptor_use(proxy.pid());
    std::printf(
        "300 trickling /proxy transfers, proxy started with descriptor limits 1024/%llu (soft limit "
        "then %ld): %zu upstream connections open, %zu clients ended by the proxy, threads %llu; free "
        "descriptors %ld (%ld open), %ld after a normal request, which was %s in %.0f ms; %s (target: at "
        "least 64 free, the normal request answered)\n",
        static_cast<unsigned long long>(hard), limit, transfers, ended_by_server(clients),
        static_cast<unsigned long long>(threads), limit - open, open, limit_after - open_after,
        answered ? "answered"
                 : fmt::format("NOT answered ({})",
                               reply ? std::to_string(reply->head.status) : reply.error().message)
                       .c_str(),
        ms, met(limit - open >= 64 && answered));
    close_all(clients);
}

void descriptors_raised(Bench& setup) {
    descriptors_under_limit(setup, 4096);
}

void descriptors_hard_1024(Bench& setup) {
    descriptors_under_limit(setup, 1024);
}

// Connections without the token (strangers) on a proxy of its own: `count` of them each send a
// preflight ("OPTIONS /proxy") and keep their connection; the sockets, -1 for those that could not
// connect.
std::vector<int> preflight_strangers(std::uint16_t port, int count) {
    const std::string preflight = "OPTIONS /proxy" + host_line(port);
    std::vector<int> fds;
    fds.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        fds.push_back(ask(port, preflight));
    return fds;
}

std::size_t connected(const std::vector<int>& fds) {
    return static_cast<std::size_t>(std::count_if(fds.begin(), fds.end(), [](int fd) { return fd >= 0; }));
}

// A "/proxy" request with the token on a new connection, up to `limit`: answered 200 with its whole
// body, and how long it took in ms.
std::pair<bool, double> normal_request(const ProxyProcess& proxy, const Bench& setup,
                                       std::chrono::seconds limit) {
    support::http::HttpClient fresh;
    support::http::Request normal;
    normal.url = media::proxied_url(proxy.start.base_url, proxy.start.token, setup.origin("small.bin"), {},
                                    false, std::nullopt);
    normal.total_timeout = limit;
    const auto start = std::chrono::steady_clock::now();
    auto reply = fresh.fetch(normal);
    return {reply && reply->head.status == 200 && reply->body.size() == kSmall, seconds_since(start) * 1000};
}

// The connection cap: 4,200 strangers each send a preflight and keep their connection (a proxy of its
// own, at the program's descriptor limit); then 18 requests with the token, one every 0.5 s, each
// on a new connection (up to 5 s each): how many are answered, and how many strangers the proxy keeps.
void stranger_cap(Bench& setup) {
    ProxyProcess proxy(setup.www, setup.dir.path());
    if (!proxy.running()) {
        std::printf("stranger cap: the proxy did not start\n");
        return;
    }
    std::vector<int> strangers = preflight_strangers(proxy.start.port, 4200);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::size_t answered = 0;
    double slowest = 0;
    for (int i = 0; i < 18; ++i) {
        const auto [ok, ms] = normal_request(proxy, setup, std::chrono::seconds(5));
        answered += ok ? 1 : 0;
        slowest = std::max(slowest, ms);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const std::size_t open = connected(strangers) - ended_by_server(strangers);
    std::printf(
        "stranger cap: %zu strangers that each sent a preflight and kept their connection (%zu still open "
        "on the proxy's side): %zu of 18 requests with the token answered, the slowest in %.0f ms; %s "
        "(target: all answered)\n",
        connected(strangers), open, answered, slowest, met(answered == 18));
    close_all(strangers);
}

// Give-way with strangers, on a proxy of its own started at 1024/1024: 10 paused "/proxy" streams, 10
// paused "/file" streams and 10 keep-alive connections idle for 5 s, all with the token, then 1,900 strangers
// that each send a preflight and keep their connection: how many of the 30 clients the proxy ends
// within 5 s (none should be), how many strangers it keeps, and a normal request then.
void strangers_give_way(Bench& setup) {
    ProxyProcess proxy(setup.www, setup.dir.path(), rlimit{1024, 1024});
    if (!proxy.running()) {
        std::printf("give-way with strangers: the proxy did not start\n");
        return;
    }
    const std::uint16_t port = proxy.start.port;
    const std::string stream_url =
        media::proxied_url("", proxy.start.token, setup.origin("stream.bin"), {}, false, std::nullopt);
    const std::string file_url =
        "/file?p=" + support::base64url_encode(support::as_bytes((setup.www / "stream.bin").string())) +
        "&t=" + proxy.start.token;
    const std::string idle_url =
        media::proxied_url("", proxy.start.token, setup.origin("small.bin"), {}, false, std::nullopt);
    std::vector<int> clients;
    std::vector<char> buffer(64 * 1024);
    // A paused stream has taken 64 KiB of its body and reads no more.
    auto paused = [&](const std::string& target) {
        const int fd = ask(port, "GET " + target + host_line(port), 16 * 1024);
        std::size_t taken = 0;
        while (fd >= 0 && taken < buffer.size()) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size() - taken, 0);
            if (n <= 0)
                break;
            taken += static_cast<std::size_t>(n);
        }
        return fd;
    };
    for (int i = 0; i < 10; ++i)
        clients.push_back(paused(stream_url));
    for (int i = 0; i < 10; ++i)
        clients.push_back(paused(file_url));
    for (int i = 0; i < 10; ++i) {
        const int fd = ask(port, "GET " + idle_url + host_line(port));
        if (fd >= 0)
            (void)::recv(fd, buffer.data(), buffer.size(), 0);
        clients.push_back(fd);
    }
    // Idle long enough that the idle clients have moved little per second.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::size_t cut_before = ended_by_server(clients);
    std::vector<int> strangers = preflight_strangers(port, 1900);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const std::size_t cut = ended_by_server(clients) - cut_before;
    const std::size_t open = connected(strangers) - ended_by_server(strangers);
    const auto [ok, ms] = normal_request(proxy, setup, std::chrono::seconds(10));
    std::printf(
        "give-way with strangers (descriptor limits 1024/1024): %zu of 30 clients (10 paused /proxy "
        "streams, 10 paused /file streams, 10 idle keep-alive) ended by the proxy within 5 s of %zu "
        "strangers' preflights (%zu strangers kept); a normal request then %s in %.0f ms; %s (target: no "
        "client ended)\n",
        cut, connected(strangers), open, ok ? "answered" : "NOT answered", ms, met(cut == 0 && ok));
    close_all(strangers);
    close_all(clients);
}

// The preflight flood, on a proxy of its own: for 12 s, 3,000 strangers pipeline preflights and never
// read (once as they are, once each replaced as soon as the proxy ends it); a normal request every
// second meanwhile (up to 10 s each): their times, the proxy's CPU over the flood, and the host's TCP
// memory at its highest.
void preflight_flood_once(Bench& setup, bool replace) {
    ProxyProcess proxy(setup.www, setup.dir.path());
    if (!proxy.running()) {
        std::printf("preflight flood: the proxy did not start\n");
        return;
    }
    constexpr int kStrangers = 3000;
    const std::uint16_t port = proxy.start.port;
    std::string many;
    while (many.size() < 16 * 1024)
        many += "OPTIONS /proxy" + host_line(port);
    std::atomic<bool> done{false};
    std::atomic<std::uint64_t> opened{0};
    double tcp_peak = tcp_memory_mb();
    std::thread flood([&] {
        std::vector<int> fds(kStrangers, -1);
        std::vector<std::size_t> at(kStrangers, 0);
        while (!done) {
            std::vector<pollfd> waiting;
            waiting.reserve(kStrangers);
            for (std::size_t i = 0; i < fds.size() && !done; ++i) {
                if (fds[i] >= 0 && replace && ended_by_server({fds[i]})) {
                    ::close(fds[i]);
                    fds[i] = -1;
                }
                if (fds[i] < 0 && (replace || opened < kStrangers)) {
                    // Connected without waiting: a full backlog must not hold the flood up.
                    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                    if (fds[i] < 0)
                        continue;
                    const int small = 2048;
                    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
                    sockaddr_in address{};
                    address.sin_family = AF_INET;
                    address.sin_port = htons(port);
                    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                    (void)::connect(fds[i], reinterpret_cast<sockaddr*>(&address), sizeof address);
                    ++opened;
                }
                if (fds[i] < 0)
                    continue;
                const ssize_t sent = ::send(fds[i], many.data() + at[i], many.size() - at[i], MSG_NOSIGNAL);
                if (sent > 0)
                    at[i] = (at[i] + static_cast<std::size_t>(sent)) % many.size();
                waiting.push_back(pollfd{fds[i], POLLOUT | POLLRDHUP, 0});
            }
            (void)::poll(waiting.data(), waiting.size(), 50);
        }
        close_all(fds);
    });
    const double cpu_before = proxy.cpu();
    const auto began = std::chrono::steady_clock::now();
    std::vector<double> times;
    std::size_t answered = 0;
    std::this_thread::sleep_for(std::chrono::seconds(2));
    while (seconds_since(began) < 12) {
        const auto [ok, ms] = normal_request(proxy, setup, std::chrono::seconds(10));
        answered += ok ? 1 : 0;
        times.push_back(ms);
        tcp_peak = std::max(tcp_peak, tcp_memory_mb());
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const double cpu = (proxy.cpu() - cpu_before) / seconds_since(began);
    done = true;
    flood.join();
    std::sort(times.begin(), times.end());
    const double median = times.empty() ? 0 : times[times.size() / 2];
    const double slowest = times.empty() ? 0 : times.back();
    std::printf(
        "preflight flood: %d strangers pipelining preflights, never reading, %s (%llu "
        "connections in all): %zu of %zu normal requests answered, median %.1f ms, slowest %.1f ms; proxy "
        "CPU %.0f %% of a core; host TCP memory %.0f MB at most; %s (target: all answered within 1 s%s)\n",
        kStrangers, replace ? "each replaced when ended" : "not replaced",
        static_cast<unsigned long long>(opened.load()), answered, times.size(), median, slowest, cpu * 100,
        tcp_peak, met(answered == times.size() && slowest <= 1000 && (replace || cpu < 1)),
        // Strangers replaced as fast as they are reset cost what accepting them costs, whatever the
        // proxy does with them.
        replace ? "" : ", CPU below 100 % of a core");
}

void preflight_flood(Bench& setup) {
    preflight_flood_once(setup, false);
    preflight_flood_once(setup, true);
}

// Held images, on a proxy of its own whose bytes kept for clients are 32 MiB: 16 clients with 2 KiB
// receive buffers each ask a different 20 MiB image (each once the answer before has begun) and never
// read: the proxy's resident memory growth while they wait (10 s) and how many the proxy lets go;
// beside the same asks on another such proxy by clients that read their answers whole (the reference).
struct ImageGrowth {
    double peak_mb = 0;
    double waiting_mb = 0;
    std::size_t let_go = 0;
    bool started = false;
};

ImageGrowth image_clients(Bench& setup, bool read, const fs::path& root) {
    constexpr int kClients = 16;
    media::ProxyLimits limits;
    limits.held_bytes = 32u << 20;
    ProxyProcess proxy(setup.www, root, std::nullopt, limits);
    ImageGrowth growth;
    if (!proxy.running())
        return growth;
    growth.started = true;
    const std::uint64_t before = proxy.rss();
    Peaks peaks(proxy);
    std::vector<int> clients;
    std::vector<char> buffer(256 * 1024);
    for (int i = 0; i < kClients; ++i) {
        const std::string url = media::proxied_url(
            "", proxy.start.token, setup.origin(fmt::format("image{}.png", i)), {}, false, std::nullopt);
        const int fd =
            ask(proxy.start.port, "GET " + url + "&img=1" + host_line(proxy.start.port), read ? 0 : 2048);
        pollfd poll_fd{fd, POLLIN, 0};
        (void)::poll(&poll_fd, 1, 10000);
        // A reader takes its answer whole (20 MiB and its head) before the next asks.
        for (std::size_t taken = 0; read && fd >= 0 && taken < (20u << 20);) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                break;
            taken += static_cast<std::size_t>(n);
        }
        clients.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::seconds(10));
    growth.waiting_mb = mb_between(before, proxy.rss());
    growth.let_go = ended_by_server(clients);
    close_all(clients);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    peaks.stop();
    growth.peak_mb = mb_between(before, peaks.rss());
    return growth;
}

void held_images(Bench& setup) {
    constexpr std::size_t kImage = 20u << 20;
    if (!fs::exists(setup.www / "image0.png")) {
        std::ofstream(setup.www / "image0.png", std::ios::binary)
            << "\x89PNG\r\n\x1A\n" + std::string(kImage - 8, 'i');
        for (int i = 1; i < 16; ++i)
            fs::create_hard_link(setup.www / "image0.png", setup.www / fmt::format("image{}.png", i));
    }
    const ImageGrowth reading = image_clients(setup, true, setup.dir.path() / "images-read");
    const ImageGrowth waiting = image_clients(setup, false, setup.dir.path() / "images-unread");
    if (!reading.started || !waiting.started) {
        std::printf("held images: the proxy did not start\n");
        return;
    }
    std::printf(
        "held images: 16 clients that never read, each asking a different 20 MiB image, bytes kept for "
        "clients 32 MiB: proxy resident memory +%.1f MB at most, %+.1f MB while they wait, %zu clients let "
        "go; clients that read them: +%.1f MB at most; %s (target: at most the readers' growth + 56 MiB, "
        "the budget and one image being collected)\n",
        waiting.peak_mb, waiting.waiting_mb, waiting.let_go, reading.peak_mb,
        met(waiting.peak_mb <= reading.peak_mb + 56 * 1.048576));
}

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

// The rows of hostile load, in the order they run; --only names them.
struct HostileRow {
    std::string_view name;
    void (*run)(Bench&);
};
constexpr HostileRow kHostileRows[] = {
    {"idle_connections", idle_connections},
    {"stalled_readers", stalled_readers},
    {"descriptor_exhaustion", [](Bench&) { descriptor_exhaustion(); }},
    {"hostile_playlist", hostile_playlist},
    {"slow_readers", slow_readers},
    {"quiet_upstreams", quiet_upstreams_and_leaving_clients},
    {"refused_request_flood", refused_request_flood},
    {"stalled_playlist_readers", stalled_playlist_readers},
    {"collected_clients_leave", collected_clients_leave},
    {"collected_clients_stop", collected_clients_stop},
    {"collected_memory", collected_memory},
    {"held_budget_readers", held_budget_readers},
    {"refused_bodies", refused_bodies},
    {"descriptors_raised", descriptors_raised},
    {"descriptors_hard_1024", descriptors_hard_1024},
    {"stranger_cap", stranger_cap},
    {"strangers_give_way", strangers_give_way},
    {"preflight_flood", preflight_flood},
    {"held_images", held_images},
};

}  // namespace

int main(int argc, char** argv) {
    zephra_desktop::bench::Leftovers::start();
    // --no-stream leaves out the memory figures (four 1 GiB transfers), for quick rate runs.
    // --cpu=N runs the client, the proxy and both nginx on CPU N alone: on a shared machine the rates
    // then reflect the work per request rather than how long a woken process waits for a free CPU.
    // There the 1 MB rates also follow the congestion control's model of each connection (BBR's
    // differs with the timing of the acknowledgements), so the one in use is printed with them.
    // --no-hostile leaves out the hostile load (idle connections, no descriptors, hostile playlists).
    // --no-flood leaves out the flood of refused requests, which takes the host's TCP memory where the
    // proxy keeps its connections open (a shared machine's other users then feel it).
    // --only=ROW[,ROW...] runs only the named rows of hostile load (kHostileRows): no rates, no streams.
    bool stream = true;
    bool hostile = true;
    bool flood = true;
    std::vector<std::string_view> only;
    for (int i = 1; i < argc;) {
        const std::string_view arg = argv[i];
        if (arg == "--no-stream") {
            stream = false;
        } else if (arg == "--no-hostile") {
            hostile = false;
        } else if (arg == "--no-flood") {
            flood = false;
        } else if (arg.starts_with("--only=")) {
            for (std::string_view names = arg.substr(7); !names.empty();) {
                const std::size_t comma = std::min(names.find(','), names.size());
                const std::string_view name = names.substr(0, comma);
                if (std::none_of(std::begin(kHostileRows), std::end(kHostileRows),
                                 [&](const HostileRow& row) { return row.name == name; })) {
                    std::fprintf(stderr, "no row named \"%.*s\"; the rows:", static_cast<int>(name.size()),
                                 name.data());
                    for (const HostileRow& row : kHostileRows)
                        std::fprintf(stderr, " %.*s", static_cast<int>(row.name.size()), row.name.data());
                    std::fprintf(stderr, "\n");
                    return 1;
                }
                only.push_back(name);
                names.remove_prefix(std::min(comma + 1, names.size()));
            }
        } else if (arg.starts_with("--cpu=")) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(std::atoi(argv[i] + 6), &set);
            if (::sched_setaffinity(0, sizeof set, &set) != 0) {
                std::perror("sched_setaffinity");
                return 1;
            }
        } else {
            ++i;
            continue;
        }
        std::copy(argv + i + 1, argv + argc, argv + i);
        --argc;
    }
    // The idle-connection figure needs a client and a proxy descriptor per connection.
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0) {
        descriptors.rlim_cur = descriptors.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &descriptors);
    }
    Bench setup;
    if (!setup.origin_server->running() || !setup.front->running()) {
        std::fprintf(stderr, "nginx did not start (scripts/install-deps installs nginx-light)\n");
        return 1;
    }
    if (!setup.proxy->running()) {
        std::fprintf(stderr, "the media proxy did not start\n");
        return 1;
    }
    bench = &setup;
    if (!only.empty()) {
        for (const HostileRow& row : kHostileRows) {
            if (std::find(only.begin(), only.end(), row.name) != only.end()) {
                row.run(setup);
                std::fflush(stdout);
            }
        }
        return 0;
    }
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    auto ratio = [&](const char* ours, const char* theirs) {
        // Medians are times per request: the rate ratio is theirs / ours.
        return reporter.medians[theirs] / reporter.medians[ours];
    };
    std::string congestion;
    std::ifstream("/proc/sys/net/ipv4/tcp_congestion_control") >> congestion;
    std::printf("TCP congestion control: %s\n", congestion.empty() ? "unknown" : congestion.c_str());
    std::printf(
        "/proxy vs nginx proxy_pass: 1 MB bodies ratio %.2f, small requests ratio %.2f (target >= 0.90)\n",
        ratio("BM_ProxyLarge", "BM_NginxProxyLarge"), ratio("BM_ProxySmall", "BM_NginxProxySmall"));
    std::printf(
        "/file vs nginx static:      1 MB bodies ratio %.2f, small requests ratio %.2f (target >= 0.90)\n",
        ratio("BM_FileLarge", "BM_NginxFileLarge"), ratio("BM_FileSmall", "BM_NginxFileSmall"));
    std::printf(
        "alternating small requests: /proxy vs nginx proxy_pass ratio %.2f, /file vs nginx static "
        "ratio %.2f (target >= 0.90)\n",
        alternating_ratio(reporter, "BM_AlternatingProxySmall"),
        alternating_ratio(reporter, "BM_AlternatingFileSmall"));
    std::printf(
        "alternating 1 MB bodies:    /proxy vs nginx proxy_pass ratio %.2f, /file vs nginx static "
        "ratio %.2f (target >= 0.90)\n",
        alternating_ratio(reporter, "BM_AlternatingProxyLarge"),
        alternating_ratio(reporter, "BM_AlternatingFileLarge"));
    if (hostile) {
        for (const HostileRow& row : kHostileRows) {
            if (flood || row.name != "refused_request_flood") {
                row.run(setup);
                std::fflush(stdout);
            }
        }
    }
    if (!stream) {
        benchmark::Shutdown();
        return 0;
    }
    const auto proxy = [&] { return setup.proxy->rss(); };
    const auto nginx_front = [&] { return setup.front->rss(); };
    const auto nginx_origin = [&] { return setup.origin_server->rss(); };
    const std::uint64_t proxy_peak = stream_peak(setup.via_proxy("stream.bin"), proxy);
    const std::uint64_t file_peak = stream_peak(setup.via_file("stream.bin"), proxy);
    const std::uint64_t nginx_proxy_peak = stream_peak(setup.via_nginx("stream.bin"), nginx_front);
    const std::uint64_t nginx_file_peak = stream_peak(setup.origin("stream.bin"), nginx_origin);
    std::printf(
        "resident memory growth while 1 GiB streams: /proxy %llu KiB (nginx proxy_pass %llu KiB), "
        "/file %llu KiB (nginx static %llu KiB)\n",
        static_cast<unsigned long long>(proxy_peak), static_cast<unsigned long long>(nginx_proxy_peak),
        static_cast<unsigned long long>(file_peak), static_cast<unsigned long long>(nginx_file_peak));
    benchmark::Shutdown();
    return 0;
}
