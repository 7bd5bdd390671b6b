// The downloader against curl, both fetching from nginx (a static file sent with sendfile, in a
// process of its own that the benchmark starts) over loopback into the same download folder:
//
// - Throughput of a 1 GiB file. Each repetition downloads it once with the downloader (from the
//   `download` call to the completed event) and once with curl, whose own transfer time is taken
//   (`curl -w %{time_total}`: its process start is not counted); the side that goes first alternates.
//   Prints the median times and the ratio curl / downloader (target >= 0.95) and the growth of the
//   process's peak memory over the downloader's runs, after a warm-up download (target < 1 MiB).
//   Each side's file is removed and the disk synced after its run, counted on neither side, so no run
//   meets the write-back of an earlier one.
// - CPU while waiting: small downloads from a location that answers at once and from one that nginx
//   holds back about 10 ms (limit_req without nodelay: one request per 10 ms), alternating; the
//   process's CPU time per download (the downloader's run thread; the caller only sleeps) must be no
//   more at 10 ms than at once. Beside it, how often the threads went to sleep per download: CPU time
//   grows after any sleep (cold caches), while work done waiting would add a sleep per wake-up.
// - Downloads beside a full proxy share: the benchmark runs itself again as a child at a descriptor
//   limit of 1024/1024 that holds the media proxy's share of it open (as trickling proxy transfers
//   would), then starts 150 downloads of 4 MiB at once, each paced by nginx to 8 MiB/s. Prints how many
//   completed and how many failed (by their texts) and the time until the last one settled. The
//   reference is the same child at 6531f3f: run both builds of this file in one go.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "downloads/downloader_plugin.h"
#include "loopback.h"
#include "media/proxy_account.h"
#include "median.h"
#include "network/user_agent.h"
#include "nginx.h"
#include "support/downloads_fixture.h"
#include "support/plugin_call.h"

namespace {

using namespace zephra_desktop;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kLarge = 1ull << 30;
constexpr std::uint64_t kSmall = 64 * 1024;
constexpr std::uint64_t kWarm = 8 << 20;
constexpr std::uint64_t kPaced = 4 << 20;
constexpr int kCrowd = 150;
constexpr rlim_t kCrowdLimit = 1024;
constexpr const char* kCrowdFlag = "--crowd-child=";

using zephra_desktop::bench::Nginx;

// nginx serving `root`: "/" at once, "/slow/" one request per 10 ms.
std::unique_ptr<Nginx> origin_for(const fs::path& dir, const fs::path& root) {
    return std::make_unique<Nginx>(dir, fmt::format(R"(  tcp_nopush on;
  limit_req_zone $binary_remote_addr zone=paced:1m rate=100r/s;
  server {{{{
    listen 127.0.0.1:{{}};
    root {0};
    location /slow/ {{{{
      limit_req zone=paced burst=100000;
      alias {0}/;
    }}}}
    location /trickle/ {{{{
      limit_rate 8m;
      alias {0}/;
    }}}}
  }}}})",
                                                    root.string()));
}

void write_pattern(const fs::path& path, std::uint64_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string block = testing::pattern(1 << 20, 11);
    for (std::uint64_t written = 0; written < size; written += block.size())
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), size - written)));
}

struct Shared {
    testing::FoldersFixture folders;
    std::unique_ptr<Nginx> nginx;
    std::unique_ptr<downloads::DownloaderState> state =
        std::make_unique<downloads::DownloaderState>(user_agent::new_playback_user_agent());
    long peak_before_kib = 0;
    long peak_after_kib = 0;
    int run = 0;
    Shared() {
        bench::Leftovers::folder(folders.dir.path());
        const fs::path root = folders.dir.path() / "origin";
        fs::create_directories(root);
        write_pattern(root / "large.bin", kLarge);
        write_pattern(root / "small.bin", kSmall);
        write_pattern(root / "warm.bin", kWarm);
        write_pattern(root / "paced.bin", kPaced);
        nginx = origin_for(folders.dir.path() / "nginx", root);
        fs::create_directories(folders.downloads());
    }
};

Shared& shared() {
    static Shared instance;
    return instance;
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

std::int64_t process_cpu_ns() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto ns = [](const timeval& t) {
        return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_usec * 1000;
    };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// After a side's file is removed, outside the timed part of either side: what is still dirty on the
// disk (other programs' writes among it) is written back now, so no run inherits the write-back of
// what ran before it.
void settle_disk() {
    ::sync();
}

// How often the process's threads have gone to sleep so far (voluntary context switches).
std::int64_t process_sleeps() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw;
}

// One download through the downloader; its wall time in seconds, or a negative value on failure.
double download(Shared& s, const std::string& url, std::uint64_t size) {
    const std::string id = "bench" + std::to_string(++s.run);
    testing::EventRecorder events;
    const downloads::DownloadDeps deps{s.folders.facts, s.folders.folders, events.sink()};
    const auto start = Clock::now();
    auto started = downloads::downloader_call(
        *s.state, deps, zephra_desktop::testing::plugin_call(), "download",
        downloads::Json{{"id", id}, {"url", url}, {"destination", "downloads/ours.bin"}});
    if (!started ||
        !events.wait_for(std::string(bridge::kDownloadCompleted.name), id, std::chrono::minutes(5)))
        return -1;
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const fs::path file = s.folders.downloads() / "ours.bin";
    std::error_code ec;
    const bool whole = fs::file_size(file, ec) == size;
    (void)downloads::downloader_call(*s.state, deps, zephra_desktop::testing::plugin_call(), "stop",
                                     downloads::Json{{"id", id}});  // forgets it, removes the file
    return whole ? seconds : -1;
}

// curl into the same folder; its own transfer time in seconds, or a negative value on failure.
double curl(Shared& s, const std::string& url, std::uint64_t size) {
    const fs::path file = s.folders.downloads() / "curl.bin";
    const std::string command =
        fmt::format("curl -s -f -o '{}' -w '%{{time_total}}' '{}'", file.string(), url);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    char text[64] = {};
    const std::size_t got = std::fread(text, 1, sizeof text - 1, pipe);
    const int status = ::pclose(pipe);
    std::error_code ec;
    const bool whole = fs::file_size(file, ec) == size;
    fs::remove(file, ec);
    if (status != 0 || got == 0 || !whole)
        return -1;
    return std::strtod(text, nullptr);
}

void BM_Throughput(benchmark::State& state) {
    auto& s = shared();
    const std::string url = s.nginx->url("large.bin");
    if (s.peak_before_kib == 0) {
        // The client's handle and buffers, the run's thread: what every download reuses.
        if (download(s, s.nginx->url("warm.bin"), kWarm) < 0) {
            state.SkipWithError("warm-up download failed");
            return;
        }
        s.peak_before_kib = peak_rss_kib();
    }
    double ours_total = 0;
    double curl_total = 0;
    bool ours_first = true;
    for (auto _ : state) {
        double ours = 0;
        double theirs = 0;
        if (ours_first) {
            ours = download(s, url, kLarge);
            settle_disk();
            theirs = curl(s, url, kLarge);
            settle_disk();
        } else {
            theirs = curl(s, url, kLarge);
            settle_disk();
            ours = download(s, url, kLarge);
            settle_disk();
        }
        ours_first = !ours_first;
        if (ours < 0 || theirs < 0) {
            state.SkipWithError(ours < 0 ? "download failed" : "curl failed");
            break;
        }
        ours_total += ours;
        curl_total += theirs;
        state.SetIterationTime(ours + theirs);
    }
    s.peak_after_kib = std::max(s.peak_after_kib, peak_rss_kib());
    const double n = static_cast<double>(state.iterations());
    state.counters["downloader_ms"] = benchmark::Counter(ours_total / n * 1e3);
    state.counters["curl_ms"] = benchmark::Counter(curl_total / n * 1e3);
}

// Small downloads answered at once and after about 10 ms, one of each in turn; the process's CPU time
// per download on each side.
void BM_WaitingCpu(benchmark::State& state) {
    auto& s = shared();
    const std::string at_once = s.nginx->url("small.bin");
    const std::string held = s.nginx->url("slow/small.bin");
    std::int64_t cpu_at_once = 0;
    std::int64_t cpu_held = 0;
    double wall_held = 0;
    std::int64_t sleeps_at_once = 0;
    std::int64_t sleeps_held = 0;
    for (auto _ : state) {
        const std::int64_t sleeps0 = process_sleeps();
        const std::int64_t cpu0 = process_cpu_ns();
        const double first = download(s, at_once, kSmall);
        const std::int64_t cpu1 = process_cpu_ns();
        const std::int64_t sleeps1 = process_sleeps();
        const double second = download(s, held, kSmall);
        const std::int64_t cpu2 = process_cpu_ns();
        const std::int64_t sleeps2 = process_sleeps();
        if (first < 0 || second < 0) {
            state.SkipWithError("download failed");
            break;
        }
        cpu_at_once += cpu1 - cpu0;
        cpu_held += cpu2 - cpu1;
        sleeps_at_once += sleeps1 - sleeps0;
        sleeps_held += sleeps2 - sleeps1;
        wall_held += second;
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["at_once_cpu_us"] = benchmark::Counter(static_cast<double>(cpu_at_once) / n / 1e3);
    state.counters["held_cpu_us"] = benchmark::Counter(static_cast<double>(cpu_held) / n / 1e3);
    state.counters["held_wall_ms"] = benchmark::Counter(wall_held / n * 1e3);
    state.counters["at_once_sleeps"] = benchmark::Counter(static_cast<double>(sleeps_at_once) / n);
    state.counters["held_sleeps"] = benchmark::Counter(static_cast<double>(sleeps_held) / n);
}

// The child: at 1024/1024 with the proxy's share held, 150 downloads at once of `url`. Prints
// "done failed seconds" and then one line per failure text with its count.
int crowd_child(const std::string& url) {
    rlimit limits{kCrowdLimit, kCrowdLimit};
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0) {
        std::perror("setrlimit");
        return 1;
    }
    std::vector<int> proxy_share;
    for (std::size_t i = 0; i < media::descriptor_share(kCrowdLimit); ++i)
        proxy_share.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    testing::FoldersFixture folders;
    testing::EventRecorder events;
    downloads::DownloaderState state(user_agent::new_playback_user_agent());
    const downloads::DownloadDeps deps{folders.facts, folders.folders, events.sink()};
    const auto start = Clock::now();
    for (int i = 0; i < kCrowd; ++i)
        (void)downloads::downloader_call(
            state, deps, zephra_desktop::testing::plugin_call(), "download",
            downloads::Json{{"id", std::to_string(i)},
                            {"url", url},
                            {"destination", "downloads/crowd/" + std::to_string(i)}});
    int done = 0;
    int failed = 0;
    for (int i = 0; i < kCrowd; ++i) {
        const std::string id = std::to_string(i);
        while (true) {
            auto task = state.task(id);
            if (!task || task->state != "RUNNING") {
                done += task && task->state == "DONE";
                failed += task && task->state == "ERROR";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::map<std::string, int> texts;
    for (const auto& event : events.named(std::string(bridge::kDownloadFailed.name)))
        ++texts[event.payload["error"].get<std::string>()];
    // Marked: the log's warnings share the output.
    std::printf("crowd: %d %d %.2f\n", done, failed, seconds);
    for (const auto& [text, count] : texts)
        std::printf("crowd failure: %d x %s\n", count, text.c_str());
    std::fflush(stdout);
    state.shutdown();
    return 0;
}

// Runs the child and prints its row.
void crowd_row() {
    const std::string command = fmt::format("'/proc/{}/exe' '{}{}'", ::getpid(), kCrowdFlag,
                                            shared().nginx->url("trickle/paced.bin"));
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return;
    std::string out;
    char buffer[4096];
    while (std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, got);
    const int status = ::pclose(pipe);
    int done = -1, failed = -1;
    double seconds = 0;
    const auto marked = out.find("crowd: ");
    if (status != 0 || marked == std::string::npos ||
        std::sscanf(out.c_str() + marked, "crowd: %d %d %lf", &done, &failed, &seconds) != 3) {
        std::printf("%d downloads at 1024/1024 beside a full proxy share: the child failed (%d): %s\n",
                    kCrowd, status, out.c_str());
        return;
    }
    std::printf(
        "%d downloads of 4 MiB at 1024/1024 beside a full proxy share: %d completed, %d failed, %.2f s\n",
        kCrowd, done, failed, seconds);
    for (auto at = out.find("crowd failure: "); at != std::string::npos;
         at = out.find("crowd failure: ", at + 1)) {
        const auto end = out.find('\n', at);
        std::printf("  %s\n", out.substr(at + 15, end == std::string::npos ? end : end - at - 15).c_str());
    }
}

BENCHMARK(BM_Throughput)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7);
BENCHMARK(BM_WaitingCpu)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(100)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]).starts_with(kCrowdFlag))
        return crowd_child(
            std::string(std::string_view(argv[1]).substr(std::string_view(kCrowdFlag).size())));
    zephra_desktop::bench::Leftovers::start();
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    if (!shared().nginx->running()) {
        std::fprintf(stderr, "nginx did not start (scripts/install-deps installs nginx-light)\n");
        return 1;
    }
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.counter_median("BM_Throughput/", "downloader_ms");
    const double theirs = reporter.counter_median("BM_Throughput/", "curl_ms");
    if (ours > 0 && theirs > 0) {
        std::printf(
            "download 1 GiB from nginx: downloader %.1f ms, curl %.1f ms (its time_total), ratio "
            "(curl/downloader) %.3f (target >= 0.95)\n",
            ours, theirs, theirs / ours);
        std::printf("peak memory growth over the downloader's 1 GiB runs: %ld KiB (target < 1024)\n",
                    shared().peak_after_kib - shared().peak_before_kib);
    }
    const double at_once = reporter.counter_median("BM_WaitingCpu/", "at_once_cpu_us");
    const double held = reporter.counter_median("BM_WaitingCpu/", "held_cpu_us");
    if (at_once > 0 && held > 0) {
        std::printf(
            "CPU per 64 KiB download: answered at once %.1f us, held back %.1f ms: %.1f us (target: no more "
            "than at once)\n",
            at_once, reporter.counter_median("BM_WaitingCpu/", "held_wall_ms"), held);
        // CPU time rises after any sleep (cold caches). A wait that polled or woke on timeouts would
        // add a sleep per wake-up; an answer held back adds only the waits an instant one may skip.
        std::printf("sleeps per 64 KiB download: answered at once %.2f, held back %.2f\n",
                    reporter.counter_median("BM_WaitingCpu/", "at_once_sleeps"),
                    reporter.counter_median("BM_WaitingCpu/", "held_sleeps"));
    }
    crowd_row();
    return 0;
}
