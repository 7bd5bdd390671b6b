// Download throughput of the downloader against `curl -o` from the same loopback origin in the same
// run: both fetch one 128 MiB file into a fresh file of the same folder, repetitions interleaved at
// random. Prints the median times and the ratio curl / downloader (at least 0.95 is the target: the
// downloader is then no more than about 5 % slower than curl) and the process's peak memory growth
// during the downloader's runs, which stays flat whatever the file size.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "downloads/downloader.h"
#include "median.h"
#include "network/user_agent.h"
#include "support/downloads_fixture.h"
#include "support/fake_origin.h"

extern char** environ;

namespace {

using namespace zephra_desktop;
namespace fs = std::filesystem;

constexpr std::size_t kSize = 128u << 20;

struct Shared {
    testing::FakeOrigin origin;
    testing::FoldersFixture folders;
    std::unique_ptr<downloads::DownloaderState> state =
        std::make_unique<downloads::DownloaderState>(user_agent::new_playback_user_agent());
    long peak_before_kib = 0;
    long peak_after_kib = 0;
    int run = 0;
    Shared() {
        origin.set_content(testing::pattern(kSize, 11));
        origin.set_pacing(256 * 1024, std::chrono::milliseconds(0));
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

void BM_Downloader(benchmark::State& state) {
    auto& s = shared();
    if (s.peak_before_kib == 0)
        s.peak_before_kib = peak_rss_kib();
    for (auto _ : state) {
        const std::string id = "bench" + std::to_string(++s.run);
        const std::string destination = "downloads/" + id + ".bin";
        testing::EventRecorder events;
        downloads::DownloadEnv env;
        env.folders = s.folders.folders;
        env.emit = events.sink();
        auto started = downloads::call(
            *s.state, env, "download",
            downloads::Json{{"id", id}, {"url", s.origin.url()}, {"destination", destination}});
        if (!started ||
            !events.wait_for(std::string(downloads::kCompletedEvent), id, std::chrono::minutes(5))) {
            state.SkipWithError("download did not complete");
            break;
        }
        state.PauseTiming();
        const fs::path file = s.folders.downloads() / (id + ".bin");
        if (fs::file_size(file) != kSize)
            state.SkipWithError("wrong size");
        fs::remove(file);
        (void)downloads::call(*s.state, env, "stop", downloads::Json{{"id", id}});
        state.ResumeTiming();
    }
    s.peak_after_kib = peak_rss_kib();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Curl(benchmark::State& state) {
    auto& s = shared();
    const fs::path file = s.folders.downloads() / "curl.bin";
    fs::create_directories(file.parent_path());
    const std::string url = s.origin.url();
    const std::string out = file.string();
    for (auto _ : state) {
        const char* argv[] = {"curl", "-s", "-f", "-o", out.c_str(), url.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            state.SkipWithError("curl cannot be started");
            break;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        state.PauseTiming();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || fs::file_size(file) != kSize)
            state.SkipWithError("curl failed");
        fs::remove(file);
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_Downloader)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);
BENCHMARK(BM_Curl)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    (void)shared();
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const double ours = reporter.medians["BM_Downloader"];
    const double curl = reporter.medians["BM_Curl"];
    if (ours > 0 && curl > 0) {
        std::printf(
            "download 128 MiB: downloader %.1f ms, curl -o %.1f ms, throughput ratio (curl/downloader) %.3f "
            "(target >= 0.95)\n",
            ours, curl, curl / ours);
    }
    std::printf("peak memory growth during the downloader's runs: %ld KiB for a %zu MiB file\n",
                shared().peak_after_kib - shared().peak_before_kib, kSize >> 20);
    return 0;
}
