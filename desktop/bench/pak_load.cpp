// Opening a pack with load_pak against the raw primitives it is made of, on the same files in the
// same run: read the file, SHA-256 it, copy the ciphertext once, AES-128-GCM decrypt in place,
// inflate into a fresh buffer when compressed, and copy every entry into a fresh buffer.
// Prints the median ratio load_pak / reference per pack and load_pak's peak memory against the
// bound file + 2 x decoded + a small per-entry overhead.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packs/archive.h"
#include "median.h"
#include "pak_writer.h"
#include "support/crypto.h"
#include "support/deflate.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

using namespace zephra_desktop;
using support::Bytes;

constexpr std::size_t kMiB = 1 << 20;
constexpr std::size_t kEntrySize = 64 << 10;
constexpr std::size_t kPerEntryOverhead = 256;  // map node, key text and allocator headers

struct Range {
    std::size_t offset;
    std::size_t length;
};

struct Fixture {
    std::string name;
    std::size_t decoded = 0;
    std::size_t file_size = 0;
    bool compressed = false;
    std::filesystem::path pak;
    std::filesystem::path manifest;
    support::AesKey key{};
    std::vector<Range> entries;  // where each entry's content lies in the decoded payload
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

Fixture make_fixture(const std::filesystem::path& folder, std::size_t mib, bool compressed) {
    Fixture fixture;
    fixture.name = std::to_string(mib) + "MiB/" + (compressed ? "deflate" : "plain");
    fixture.compressed = compressed;
    std::mt19937 random(static_cast<unsigned>(mib * 2 + compressed));

    std::vector<pak_tool::PackFile> files;
    files.push_back({"index.html", "text/html", support::to_bytes("<!doctype html><p>bench</p>")});
    const std::size_t count = mib * kMiB / kEntrySize;
    for (std::size_t i = 0; i < count; ++i) {
        files.push_back({"assets/chunk-" + std::to_string(i) + ".js", "text/javascript",
                         support::to_bytes(content(random, kEntrySize))});
    }
    std::size_t offset = 12;
    for (const auto& file : files) {
        offset += 8 + file.path.size() + file.mime.size();
        fixture.entries.push_back({offset, file.data.size()});
        offset += file.data.size();
    }
    fixture.decoded = offset;

    pak_tool::BuildOptions options;
    options.compress = compressed;
    const pak_tool::BuiltPack pack = pak_tool::build_pack(files, options);
    const std::filesystem::path dir = folder / (std::to_string(mib) + (compressed ? "-deflate" : "-plain"));
    if (auto written = pak_tool::write_pack(pack, dir); !written) {
        std::fprintf(stderr, "cannot write the pack: %s\n", written.error().c_str());
        std::exit(1);
    }
    fixture.pak = dir / "resource.pak";
    fixture.manifest = dir / "manifest.json";
    fixture.key = pack.key;
    fixture.file_size = pack.pak.size();
    return fixture;
}

// The same work as load_pak, done with the primitives alone (the writer puts the container at 0).
void reference(const Fixture& fixture) {
    Bytes file = support::read_file(fixture.pak).value();
    benchmark::DoNotOptimize(support::sha256(file));
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    std::copy_n(file.begin() + 8, 12, nonce.begin());
    std::copy_n(file.begin() + 20, 16, tag.begin());
    const std::size_t length = file[40] << 24 | file[41] << 16 | file[42] << 8 | file[43];
    Bytes payload(file.begin() + 44, file.begin() + 44 + static_cast<std::ptrdiff_t>(length));
    Bytes().swap(file);
    if (!support::aes128_gcm_decrypt_in_place(fixture.key, nonce, {}, payload, tag)) {
        std::abort();
    }
    if (fixture.compressed) {
        Bytes inflated;
        inflated.resize(fixture.decoded);
        if (!support::inflate_raw(payload, inflated)) {
            std::abort();
        }
        payload = std::move(inflated);
    }
    std::vector<Bytes> copies;
    copies.reserve(fixture.entries.size());
    for (const Range& range : fixture.entries) {
        auto begin = payload.begin() + static_cast<std::ptrdiff_t>(range.offset);
        copies.emplace_back(begin, begin + static_cast<std::ptrdiff_t>(range.length));
    }
    benchmark::DoNotOptimize(copies.data());
}

void load(const Fixture& fixture) {
    auto archive = archive::load_pak(fixture.pak, fixture.manifest);
    if (!archive) {
        std::fprintf(stderr, "load_pak failed: %s\n", archive.error().c_str());
        std::abort();
    }
    benchmark::DoNotOptimize(archive->entries.size());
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

bool reset_peak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

}  // namespace

int main(int argc, char** argv) {
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    zephra_desktop::testing::TempDir folder("velune-bench-pak");
    std::vector<std::unique_ptr<Fixture>> fixtures;
    for (std::size_t mib : {1, 16, 64}) {
        for (bool compressed : {false, true}) {
            fixtures.push_back(std::make_unique<Fixture>(make_fixture(folder.path(), mib, compressed)));
        }
    }
    for (const auto& fixture : fixtures) {
        const Fixture* f = fixture.get();
        for (const bool is_reference : {true, false}) {
            const std::string name = (is_reference ? "reference/" : "load_pak/") + f->name;
            benchmark::RegisterBenchmark(
                name.c_str(),
                [f, is_reference](benchmark::State& state) {
                    for (auto _ : state) {
                        is_reference ? reference(*f) : load(*f);
                    }
                    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                                            static_cast<std::int64_t>(f->decoded));
                })
                ->Unit(benchmark::kMillisecond)
                ->MinTime(0.2)
                ->Repetitions(15)
                ->ReportAggregatesOnly(true);
        }
    }
    zephra_desktop::bench::MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    std::printf("\nmedian ratio load_pak / reference (target <= 1.30):\n");
    for (const auto& fixture : fixtures) {
        auto loaded = reporter.medians.find("load_pak/" + fixture->name);
        auto raw = reporter.medians.find("reference/" + fixture->name);
        if (loaded == reporter.medians.end() || raw == reporter.medians.end()) {
            continue;
        }
        std::printf("  %-14s load_pak %9.3f ms  reference %9.3f ms  ratio %.3fx\n", fixture->name.c_str(),
                    loaded->second, raw->second, loaded->second / raw->second);
    }

    std::printf("\npeak memory of one load_pak (VmHWM above VmRSS before the call):\n");
    for (const auto& fixture : fixtures) {
        malloc_trim(0);
        if (!reset_peak()) {
            std::printf("  cannot reset the peak through /proc/self/clear_refs\n");
            break;
        }
        const long before = status_kib("VmRSS:");
        {
            auto archive = archive::load_pak(fixture->pak, fixture->manifest);
            benchmark::DoNotOptimize(archive->entries.size());
        }
        const long peak = status_kib("VmHWM:");
        const double used = static_cast<double>(peak - before) / 1024.0;
        const double bound = static_cast<double>(fixture->file_size + 2 * fixture->decoded +
                                                 fixture->entries.size() * kPerEntryOverhead) /
                             static_cast<double>(kMiB);
        std::printf("  %-14s file %7.2f MiB  decoded %7.2f MiB  peak %8.2f MiB  bound %8.2f MiB  %s\n",
                    fixture->name.c_str(), static_cast<double>(fixture->file_size) / kMiB,
                    static_cast<double>(fixture->decoded) / kMiB, used, bound,
                    used <= bound ? "within" : "OVER");
    }
    benchmark::Shutdown();
    return 0;
}
