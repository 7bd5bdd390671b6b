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
//   small one meanwhile, memory).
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
#include <sched.h>
#include <signal.h>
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
#include <sstream>
#include <string_view>
#include <thread>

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
class ProxyProcess {
  public:
    ProxyProcess(const fs::path& www, const fs::path& local_root) {
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            ::_exit(serve(www, local_root, from_child[1], to_child[0]));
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
    std::uint64_t rss() const { return rss_kib(pid_); }
    std::uint64_t threads() const { return status_number(pid_, "Threads:"); }
    // User and system CPU time in seconds.
    double cpu() const { return cpu_seconds(pid_); }
    media::ProxyStart start;

  private:
    static int serve(const fs::path& www, const fs::path& local_root, int report, int control) {
        media::ProxyDeps env;
        env.folders = zephra_desktop::testing::local_folders(local_root);
        // As the program has them: every directory name's folder (under a data and a local root), the
        // download folders, and the program's state beside the page's files.
        const fs::path data = www.parent_path() / "data" / "Velune";
        const fs::path local = www.parent_path() / "local" / "Velune";
        fs::create_directories(data);
        fs::create_directories(local);
        std::ofstream(data / "desktop-network-state.json") << "{}";
        env.file_access.allowed_folders = [=] {
            return std::vector<fs::path>{data,  data,  data,  data, local, local,
                                         local, local, local, www,  www,   data / "downloads"};
        };
        env.file_access.private_paths = [=] {
            return std::vector<fs::path>{data / "desktop-network-state.json",
                                         data / "desktop-network-state.json.tmp"};
        };
        auto proxy = std::make_unique<media::ProxyContext>(
            zephra_desktop::user_agent::new_playback_user_agent(), std::nullopt);
        auto started = proxy->start(env);
        if (!started)
            return 1;
        const std::string line = fmt::format("{} {} {}\n", started->token, started->base_url, started->port);
        if (::write(report, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return 1;
        ::close(report);
        char byte = 0;
        while (::read(control, &byte, 1) > 0) {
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

std::string host_line(const Bench& setup) {
    return " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(setup.proxy->start.port) + "\r\n\r\n";
}

// A client socket to the proxy with the given receive buffer (0: the system's), or -1.
int client_socket(const Bench& setup, int receive_buffer = 0) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (receive_buffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    if (!zephra_desktop::testing::connect_socket(fd, setup.proxy->start.port)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Waits until the proxy's spare threads from the rows before have ended (they end after ten idle
// seconds), up to 20 s; gives its threads then.
std::uint64_t settled_threads(const Bench& setup) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::uint64_t threads = setup.proxy->threads();
    auto steady_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < until &&
           std::chrono::steady_clock::now() - steady_since < std::chrono::seconds(11)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (const std::uint64_t now = setup.proxy->threads(); now != threads) {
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
    const std::uint64_t threads_before = settled_threads(setup);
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
    const std::uint64_t threads_before = settled_threads(setup);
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
    const std::uint64_t threads_before = settled_threads(setup);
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
        media::ProxyDeps env;
        env.folders = zephra_desktop::testing::local_folders(dir.path());
        env.file_access.allowed_folders = [&] { return std::vector<fs::path>{dir.path()}; };
        media::ProxyContext context(zephra_desktop::user_agent::new_playback_user_agent(), std::nullopt);
        auto started = context.start(env);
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
    zephra_desktop::bench::Leftovers::start();
    // --no-stream leaves out the memory figures (four 1 GiB transfers), for quick rate runs.
    // --cpu=N runs the client, the proxy and both nginx on CPU N alone: on a shared machine the rates
    // then reflect the work per request rather than how long a woken process waits for a free CPU.
    // There the 1 MB rates also follow the congestion control's model of each connection (BBR's
    // differs with the timing of the acknowledgements), so the one in use is printed with them.
    // --no-hostile leaves out the hostile load (idle connections, no descriptors, hostile playlists).
    // --no-flood leaves out the flood of refused requests, which takes the host's TCP memory where the
    // proxy keeps its connections open (a shared machine's other users then feel it).
    bool stream = true;
    bool hostile = true;
    bool flood = true;
    for (int i = 1; i < argc;) {
        const std::string_view arg = argv[i];
        if (arg == "--no-stream") {
            stream = false;
        } else if (arg == "--no-hostile") {
            hostile = false;
        } else if (arg == "--no-flood") {
            flood = false;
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
        idle_connections(setup);
        stalled_readers(setup);
        descriptor_exhaustion();
        hostile_playlist(setup);
        slow_readers(setup);
        quiet_upstreams_and_leaving_clients(setup);
        if (flood)
            refused_request_flood(setup);
        stalled_playlist_readers(setup);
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
