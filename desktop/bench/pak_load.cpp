// Opening a pack at start, as a start does it: load_pak in a fresh process (a child started from
// this program), against the primitives it is made of run in this warm process on the same files in
// the same run: SHA-256 of the file, AES-128-GCM of the ciphertext and, when compressed, inflation.
// A fresh process has no memory of its own yet, so the first touch of every page it fills is part of
// the open; the warm primitives work on buffers that are already there.
// Prints, per pack, the ratio of the fresh open to the primitives (target <= 1.5) and the peak memory
// of the open (target <= file + 1.1 x decoded). Beside them, what the open cannot do without in a fresh
// process: a second fresh child only obtains and writes once as many fresh bytes as the open fills (the
// file, and the decoded archive when compressed). On a virtual machine whose host takes freed memory
// back, that alone can cost more than the cryptography; the floor ratio is primitives + that / primitives.
// Child runs and primitive repetitions are interleaved at random, and each child is paired with the
// primitives run just before it, so that a busy machine slows both sides of each ratio alike: the headline
// ratio is the median of those pairs.
//   child modes (used by the benchmark itself): bench_pak_load --open-child PAK MANIFEST
//                                               bench_pak_load --fresh-child FILE_BYTES DECODED_BYTES
//   the packs alone, kept in DIR (to profile a child by hand): bench_pak_load --write-packs DIR
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "leftovers.h"
#include "median.h"
#include "packs/archive.h"
#include "pak_writer.h"
#include "support/bounded_read.h"
#include "support/crypto.h"
#include "support/deflate.h"
#include "support/page_buffer.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

using namespace zephra_desktop;
using support::Bytes;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kEntrySize = 64 << 10;
constexpr double kTimeTarget = 1.5;
constexpr double kMemoryDecodedFactor = 1.1;
constexpr int kRepetitions = 21;

struct Fixture {
    std::string name;
    std::size_t decoded = 0;
    std::size_t file_size = 0;
    bool compressed = false;
    std::filesystem::path pak;
    std::filesystem::path manifest;
    support::AesKey key{};

    // Warm buffers of the primitives: the file, its ciphertext's plaintext, the inflated archive.
    Bytes file;
    Bytes plaintext;
    Bytes inflated;
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    std::size_t payload_length = 0;

    // What the fresh opens measured, one value per child.
    std::vector<double> open_ms;
    std::vector<double> open_cpu_ms;
    std::vector<double> paired_ratios;      // each open against the primitives timed just before it
    std::vector<double> paired_cpu_ratios;  // the same in CPU time
    std::vector<double> peak_mib;
    std::vector<double> setup_ms;
    std::vector<double> fresh_ms;      // the fresh-memory child, one value per open
    std::vector<double> floor_ratios;  // (primitives + fresh memory) / primitives, per open
};

// Text-like content: words from a small vocabulary, so deflate gets a realistic ratio.
std::string content(std::mt19937& random, std::size_t size) {
    static const std::vector<std::string> words = [] {
        std::mt19937 seed(42);
        std::vector<std::string> list;
        for (int i = 0; i < 512; ++i) {
            std::string word;
            for (std::size_t n = 2 + seed() % 9; n > 0; --n) {
                word.push_back(static_cast<char>('a' + seed() % 26));
            }
            list.push_back(word);
        }
        return list;
    }();
    std::string out;
    out.reserve(size + 16);
    while (out.size() < size) {
        out += words[random() % words.size()];
        out.push_back(random() % 13 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

std::unique_ptr<Fixture> make_fixture(const std::filesystem::path& folder, std::size_t mib, bool compressed) {
    auto fixture = std::make_unique<Fixture>();
    fixture->name = std::to_string(mib) + "MiB/" + (compressed ? "deflate" : "plain");
    fixture->compressed = compressed;
    std::mt19937 random(static_cast<unsigned>(mib * 2 + compressed));

    std::vector<pak_tool::PackFile> files;
    files.push_back({"index.html", "text/html", support::to_bytes("<!doctype html><p>bench</p>")});
    const std::size_t count = mib * kMiB / kEntrySize;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back({"assets/chunk-" + std::to_string(i) + ".js", "text/javascript",
                         support::to_bytes(content(random, kEntrySize))});
    }
    pak_tool::BuildOptions options;
    options.compress = compressed;
    const pak_tool::BuiltPack pack = pak_tool::build_pack(files, options);
    const std::filesystem::path dir = folder / (std::to_string(mib) + (compressed ? "-deflate" : "-plain"));
    if (auto written = pak_tool::write_pack(pack, dir); !written) {
        std::fprintf(stderr, "cannot write the pack: %s\n", written.error().c_str());
        std::exit(1);
    }
    fixture->pak = dir / "resource.pak";
    fixture->manifest = dir / "manifest.json";
    fixture->key = pack.key;
    fixture->file_size = pack.pak.size();

    // The writer puts the container at offset 0.
    fixture->file = support::read_file(fixture->pak).value();
    const Bytes& file = fixture->file;
    std::copy_n(file.begin() + 8, 12, fixture->nonce.begin());
    std::copy_n(file.begin() + 20, 16, fixture->tag.begin());
    fixture->decoded = std::size_t{file[36]} << 24 | std::size_t{file[37]} << 16 |
                       std::size_t{file[38]} << 8 | std::size_t{file[39]};
    fixture->payload_length = std::size_t{file[40]} << 24 | std::size_t{file[41]} << 16 |
                              std::size_t{file[42]} << 8 | std::size_t{file[43]};
    fixture->plaintext.resize(fixture->payload_length);
    fixture->inflated.resize(compressed ? fixture->decoded : 0);
    return fixture;
}

// The primitives of one open, on warm buffers.
void primitives(Fixture& fixture) {
    benchmark::DoNotOptimize(support::sha256(fixture.file));
    const support::ByteView ciphertext(fixture.file.data() + 44, fixture.payload_length);
    if (!support::aes128_gcm_decrypt(fixture.key, fixture.nonce, {}, ciphertext, fixture.plaintext,
                                     fixture.tag)) {
        std::abort();
    }
    if (fixture.compressed) {
        auto written = support::inflate_raw(fixture.plaintext, fixture.inflated);
        if (!written || *written != fixture.decoded) {
            std::abort();
        }
    }
    benchmark::ClobberMemory();
}

// CPU time used so far by this process's threads (helpers included), in ms.
double process_cpu_ms() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

struct Timing {
    double wall_ms = 0;
    double cpu_ms = 0;
};

// The primitives' time right now: the run of median wall time among a few warm runs.
Timing time_primitives(Fixture& fixture) {
    std::vector<Timing> runs;
    for (int i = 0; i < 3; ++i) {
        const double cpu = process_cpu_ms();
        const auto start = std::chrono::steady_clock::now();
        primitives(fixture);
        runs.push_back(
            {std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count(),
             process_cpu_ms() - cpu});
    }
    std::sort(runs.begin(), runs.end(),
              [](const Timing& a, const Timing& b) { return a.wall_ms < b.wall_ms; });
    return runs[1];
}

long status_kib(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(field, 0) == 0) {
            return std::stol(line.substr(std::string(field).size()));
        }
    }
    return -1;
}

// The child: one load_pak in this fresh process; prints its time and CPU time (all its threads) in
// ms, its peak memory in KiB (the high-water mark above the resident size before the call) and the
// time of OpenSSL's one-time set-up.
// That set-up is done first, as the program does it at start before any pack is opened (its
// single-instance guard hashes its key), so it is not counted as part of the open.
int open_in_child(const char* pak, const char* manifest) {
    const auto setup_start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(support::sha256(support::as_bytes("single-instance key")));
    const double setup_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - setup_start).count();
    {
        std::ofstream clear("/proc/self/clear_refs");
        clear << "5";  // resets the high-water mark to the resident size
    }
    const long before = status_kib("VmRSS:");
    const double cpu = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    auto archive = archive::load_pak(pak, manifest);
    const auto end = std::chrono::steady_clock::now();
    const double cpu_ms = process_cpu_ms() - cpu;
    const long peak = status_kib("VmHWM:");
    if (!archive) {
        std::fprintf(stderr, "load_pak failed: %s\n", archive.error().c_str());
        return 1;
    }
    std::printf("%.6f %.6f %ld %.6f\n", std::chrono::duration<double, std::milli>(end - start).count(),
                cpu_ms, peak - before, setup_ms);
    return 0;
}

// The other child: obtains the fresh buffers an open of this size fills, as the open obtains them,
// and writes every byte once; prints the time in ms.
int fresh_memory_child(const char* file_bytes, const char* decoded_bytes) {
    const auto start = std::chrono::steady_clock::now();
    support::PageBuffer file(std::stoull(file_bytes));
    std::memset(file.data(), 0x5a, file.size());
    support::PageBuffer decoded(std::stoull(decoded_bytes));
    std::memset(decoded.data(), 0x5a, decoded.size());
    benchmark::ClobberMemory();
    const auto end = std::chrono::steady_clock::now();
    std::printf("%.6f\n", std::chrono::duration<double, std::milli>(end - start).count());
    return 0;
}

// Runs this program with `args` (a child mode) and gives what it printed, or nothing when it failed.
std::optional<std::string> run_self(std::vector<std::string> args) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::string self = "/proc/self/exe";
    std::vector<char*> argv{self.data()};
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    std::string output;
    char buffer[256];
    ssize_t got = 0;
    while ((got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0) {
        output.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        return std::nullopt;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return std::nullopt;
    }
    return output;
}

// Opens `fixture` in a fresh child and records what the child measured.
bool run_child(Fixture& fixture) {
    auto output = run_self({"--open-child", fixture.pak.string(), fixture.manifest.string()});
    double ms = 0;
    double cpu_ms = 0;
    long peak_kib = 0;
    double setup_ms = 0;
    if (!output || std::sscanf(output->c_str(), "%lf %lf %ld %lf", &ms, &cpu_ms, &peak_kib, &setup_ms) != 4) {
        return false;
    }
    fixture.open_ms.push_back(ms);
    fixture.open_cpu_ms.push_back(cpu_ms);
    fixture.setup_ms.push_back(setup_ms);
    fixture.peak_mib.push_back(static_cast<double>(peak_kib) / 1024.0);
    return true;
}

// The fresh-memory child for `fixture`: gives its time in ms.
std::optional<double> run_fresh_memory_child(const Fixture& fixture) {
    auto output = run_self({"--fresh-child", std::to_string(fixture.file_size),
                            std::to_string(fixture.compressed ? fixture.decoded : 0)});
    double ms = 0;
    if (!output || std::sscanf(output->c_str(), "%lf", &ms) != 1) {
        return std::nullopt;
    }
    return ms;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--open-child") == 0) {
        return open_in_child(argv[2], argv[3]);
    }
    if (argc == 4 && std::strcmp(argv[1], "--fresh-child") == 0) {
        return fresh_memory_child(argv[2], argv[3]);
    }
    if (argc == 3 && std::strcmp(argv[1], "--write-packs") == 0) {
        // The same packs, kept, to profile a child by hand.
        for (std::size_t mib : {16, 64}) {
            for (bool compressed : {false, true}) {
                make_fixture(argv[2], mib, compressed);
            }
        }
        return 0;
    }
    zephra_desktop::bench::Leftovers::start();
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    zephra_desktop::testing::TempDir folder("velune-bench-pak");
    zephra_desktop::bench::Leftovers::folder(folder.path());
    std::vector<std::unique_ptr<Fixture>> fixtures;
    for (std::size_t mib : {16, 64}) {
        for (bool compressed : {false, true}) {
            fixtures.push_back(make_fixture(folder.path(), mib, compressed));
        }
    }
    for (const auto& fixture : fixtures) {
        Fixture* f = fixture.get();
        benchmark::RegisterBenchmark(("primitives/" + f->name).c_str(),
                                     [f](benchmark::State& state) {
                                         for (auto _ : state) {
                                             primitives(*f);
                                         }
                                     })
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.2)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
        // One child per repetition; its own measurement of load_pak is the iteration's time.
        benchmark::RegisterBenchmark(
            ("fresh_open/" + f->name).c_str(),
            [f](benchmark::State& state) {
                for (auto _ : state) {
                    const Timing reference = time_primitives(*f);
                    if (!run_child(*f)) {
                        state.SkipWithError("the child did not open the pack");
                        break;
                    }
                    f->paired_ratios.push_back(f->open_ms.back() / reference.wall_ms);
                    f->paired_cpu_ratios.push_back(f->open_cpu_ms.back() / reference.cpu_ms);
                    if (auto fresh = run_fresh_memory_child(*f)) {
                        f->fresh_ms.push_back(*fresh);
                        f->floor_ratios.push_back((reference.wall_ms + *fresh) / reference.wall_ms);
                    }
                    state.SetIterationTime(f->open_ms.back() / 1000.0);
                }
            })
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(kRepetitions)
            ->ReportAggregatesOnly(true);
    }
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf(
        "\nload_pak in a fresh process against the primitives in this warm one (%d children each):\n"
        "  ratio: median of each open / the primitives timed just before it (target <= %.2f); cpu: the\n"
        "  same in CPU time (the open's helper threads included), which waiting for a busy machine's\n"
        "  processors does not inflate; medians: of the opens and of the primitives' repetitions\n"
        "  above; peak: of the opens (target <= file + %.1f x decoded)\n"
        "  %-14s %6s %6s %6s %7s %7s %10s %7s | %8s %8s %8s %8s\n",
        kRepetitions, kTimeTarget, kMemoryDecodedFactor, "pack", "ratio", "", "cpu", "open", "min",
        "primitives", "medians", "file", "decoded", "peak", "bound");
    std::vector<double> setups;
    for (const auto& fixture : fixtures) {
        auto raw = reporter.medians.find("primitives/" + fixture->name);
        if (raw == reporter.medians.end() || fixture->open_ms.empty()) {
            std::printf("  %-14s no measurement\n", fixture->name.c_str());
            continue;
        }
        const double ratio = median(fixture->paired_ratios);
        const double open = median(fixture->open_ms);
        const double peak = median(fixture->peak_mib);
        const double bound = (static_cast<double>(fixture->file_size) +
                              kMemoryDecodedFactor * static_cast<double>(fixture->decoded)) /
                             kMiB;
        std::printf(
            "  %-14s %5.2fx %6s %5.2fx %4.0f ms %4.0f ms %7.0f ms %6.2fx | %4.1f MiB %4.1f MiB %4.1f MiB "
            "%4.1f MiB %s\n",
            fixture->name.c_str(), ratio, ratio <= kTimeTarget ? "within" : "OVER",
            median(fixture->paired_cpu_ratios), open,
            *std::min_element(fixture->open_ms.begin(), fixture->open_ms.end()), raw->second,
            open / raw->second, static_cast<double>(fixture->file_size) / kMiB,
            static_cast<double>(fixture->decoded) / kMiB, peak, bound, peak <= bound ? "within" : "OVER");
        setups.insert(setups.end(), fixture->setup_ms.begin(), fixture->setup_ms.end());
    }
    std::printf(
        "  OpenSSL's one-time set-up in each child, before the open and not counted: median %.2f ms\n",
        median(setups));
    std::printf(
        "\nwhat any fresh process pays before the work (medians): fresh: a child that obtains the fresh\n"
        "  buffers of an open as the open does and writes each byte once; floor: (primitives + fresh) /\n"
        "  primitives, each paired as above: the least ratio an open could reach at that moment\n"
        "  %-14s %7s %6s\n",
        "pack", "fresh", "floor");
    for (const auto& fixture : fixtures) {
        if (fixture->fresh_ms.empty()) {
            continue;
        }
        std::printf("  %-14s %4.0f ms %5.2fx\n", fixture->name.c_str(), median(fixture->fresh_ms),
                    median(fixture->floor_ratios));
    }
    benchmark::Shutdown();
    return 0;
}
