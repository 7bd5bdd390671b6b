// Requests per second through the API client (disguised name, signed token, decoded answer, state
// saved) against the fake service, beside plain libcurl sending the same request to the same fake in
// the same run. Prints the ratio of the two, then the state save's own cost per request and the ratio
// the client reaches without it.
//
// The client replaces the network state file after every answer whose record changed (the node
// choice's millisecond changes it at most once per millisecond); VELUNE_BENCH_STATE_DIR puts that
// file on another file system (e.g. /dev/shm) to see what the file system's renames cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "network/network.h"
#include "support/bytes.h"
#include "support/fake_service.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

namespace json = zephra_desktop::support::json;
namespace network = zephra_desktop::network;
using zephra_desktop::testing::FakeService;
using zephra_desktop::testing::TempDir;

struct Setup {
    FakeService fake{1};
    std::unique_ptr<TempDir> dir;
    network::NetworkApp app;
    network::NetworkContext context;

    Setup() {
        fake.set_keep_alive(true);
        const char* base = std::getenv("VELUNE_BENCH_STATE_DIR");
        if (base != nullptr && *base != '\0') {
            setenv("TMPDIR", base, 1);
        }
        dir = std::make_unique<TempDir>("velune-bench");
        auto root = dir->path() / "data";
        app = {"com.velune.desktop", "1.0.0", "Velune",
               [root]() -> std::expected<std::filesystem::path, std::string> { return root; }};
        network::ServiceConfig config;
        config.entry_endpoints = {fake.entry_endpoint(0)};
        config.api_body_key = fake.keys().api_body_key;
        config.application_key = fake.keys().application_key;
        config.disguise_key = fake.keys().disguise_key;
        config.time_slot_ms = fake.keys().time_slot_ms;
        context = network::new_network_context(zephra_desktop::diagnostics::new_native_diagnostic_log(),
                                               zephra_desktop::user_agent::new_playback_user_agent(), config);
        network::PersistedState state;
        state.bundleId = app.bundle_id;
        state.deviceId = "0123456789abcdef0123456789abcdef";
        state.endpoints = {fake.node_address(0)};
        state.selectedEndpoint = fake.node_address(0);
        state.refreshIntervalMs = 86'400'000;
        (void)network::save_persisted_state(app, state);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

const json::Json kOptions = {
    {"action", "video_list"}, {"method", "GET"}, {"params", {{"page", 1}, {"size", 20}}}};

// One request as the client sends it, as the fake received it.
zephra_desktop::testing::JournalEntry signed_request(Setup& s) {
    s.fake.set_journaling(true);
    s.fake.clear_journal();
    (void)network::call(s.context, s.app, nullptr, "request", kOptions);
    auto sent = s.fake.api_journal().at(0);
    s.fake.clear_journal();
    s.fake.set_journaling(false);
    return sent;
}

void BM_ApiClient(benchmark::State& state) {
    Setup& s = setup();
    for (auto _ : state) {
        auto result = network::call(s.context, s.app, nullptr, "request", kOptions);
        if (!result || (*result)["code"] != 200) {
            state.SkipWithError(result ? "unexpected code" : result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

void BM_PlainLibcurl(benchmark::State& state) {
    Setup& s = setup();
    // The same request the client sends, signed once: the fake checks it the same way.
    auto sent = signed_request(s);
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : sent.headers) {
        if (name != "Host") {
            headers = curl_slist_append(headers, (name + ": " + value).c_str());
        }
    }
    const std::string url = s.fake.node_address(0) + sent.target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 6000L);
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("libcurl request failed");
            break;
        }
    }
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    state.SetItemsProcessed(state.iterations());
}

// The same request through the project's libcurl wrapper alone: what the transport costs apart from
// the client's own work.
void BM_HttpClientWrapper(benchmark::State& state) {
    Setup& s = setup();
    auto sent = signed_request(s);
    zephra_desktop::support::http::Request request;
    request.url = s.fake.node_address(0) + sent.target;
    for (const auto& [name, value] : sent.headers) {
        if (name != "Host") {
            request.headers.emplace_back(name, value);
        }
    }
    request.total_timeout = std::chrono::milliseconds(6000);
    for (auto _ : state) {
        auto response = s.context.client->fetch(request);
        if (!response) {
            state.SkipWithError("wrapper request failed");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
}

// The state save every answered request ends with, on its own: a record whose node-choice time
// differs from the stored one, written to the same file the client writes.
void BM_StateSave(benchmark::State& state) {
    Setup& s = setup();
    auto loaded = zephra_desktop::support::read_file(*network::network_state_path(s.app));
    auto record = network::parse_persisted_state(zephra_desktop::support::as_text(*loaded));
    for (auto _ : state) {
        ++record->selectedAtMs;
        auto saved = network::save_persisted_state(s.app, *record);
        if (!saved) {
            state.SkipWithError(saved.error().c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_PlainLibcurl)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_StateSave)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_HttpClientWrapper)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ApiClient)->UseRealTime()->MinTime(2.0);

class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            auto found = run.counters.find("items_per_second");
            if (found != run.counters.end()) {
                rates_[run.benchmark_name()] = found->second.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    setup().fake.set_journaling(false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double client = 0;
    double plain = 0;
    double saves = 0;
    for (const auto& [name, rate] : reporter.rates_) {
        if (name.starts_with("BM_ApiClient")) {
            client = rate;
        } else if (name.starts_with("BM_PlainLibcurl")) {
            plain = rate;
        } else if (name.starts_with("BM_StateSave")) {
            saves = rate;
        }
    }
    if (plain > 0 && client > 0) {
        std::printf(
            "API client %.0f requests/s, plain libcurl %.0f requests/s, ratio %.2f (target >= 0.80)\n",
            client, plain, client / plain);
    }
    // Every answered request replaces the state file before it answers; the figure below takes
    // that write's own cost out of the client's time per request, to show what the rest costs.
    if (plain > 0 && client > 0 && saves > 0) {
        const double request_us = 1e6 / client;
        const double save_us = 1e6 / saves;
        if (request_us > save_us) {
            std::printf(
                "state save %.1f us of %.1f us per request; without it the client would reach %.0f "
                "requests/s, ratio %.2f\n",
                save_us, request_us, 1e6 / (request_us - save_us), 1e6 / (request_us - save_us) / plain);
        }
    }
    benchmark::Shutdown();
    return 0;
}
