// Requests per second through the API client (disguised name, signed token, decoded answer, state
// saved) against the fake service, beside plain libcurl sending the same request to the same fake in
// the same run. Prints the ratio of the two, and the same calls with the node-choice time held still,
// which leaves the state file as it is: what the client costs apart from replacing that file.
//
// The client replaces the network state file after every answer whose record changed (the node
// choice's millisecond changes it at most once per millisecond); VELUNE_BENCH_STATE_DIR puts that
// file on another file system (e.g. /dev/shm) to see what the file system's renames cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "median.h"
#include "network/network.h"
#include "support/fake_service.h"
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
        context = network::new_network_context(zephra_desktop::diagnostics::new_native_diagnostic_log(),
                                               zephra_desktop::user_agent::new_playback_user_agent(),
                                               zephra_desktop::testing::service_config_for(fake));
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

// The same calls with the clock held still: the node-choice time no longer changes, so after the first
// call the record is the one on disk and the save finds nothing to write. Everything else (disguise,
// token, headers, decoding, the state comparison) runs as in BM_ApiClient: the difference between the
// two is what replacing the state file after every answer costs.
void BM_ApiClientRecordUnchanged(benchmark::State& state) {
    Setup& s = setup();
    network::NetworkContext still = s.context;
    still.entropy.now_ms = [at = network::unix_time_ms()] { return at; };
    for (auto _ : state) {
        auto result = network::call(still, s.app, nullptr, "request", kOptions);
        if (!result || (*result)["code"] != 200) {
            state.SkipWithError(result ? "unexpected code" : result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.SetItemsProcessed(state.iterations());
}

// Short repetitions, interleaved at random and summed up by their medians: a neighbour that slows the
// machine for a while slows every variant alike.
BENCHMARK(BM_PlainLibcurl)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_HttpClientWrapper)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_ApiClient)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_ApiClientRecordUnchanged)
    ->UseRealTime()
    ->MinTime(0.3)
    ->Repetitions(12)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    zephra_desktop::bench::MedianReporter reporter;
    setup().fake.set_journaling(false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Median nanoseconds per request, as requests per second.
    auto rate = [&reporter](const std::string& name) {
        auto found = reporter.medians.find(name);
        return found == reporter.medians.end() || found->second <= 0 ? 0.0 : 1e9 / found->second;
    };
    const double plain = rate("BM_PlainLibcurl");
    const double client = rate("BM_ApiClient");
    const double unchanged = rate("BM_ApiClientRecordUnchanged");
    if (plain > 0 && client > 0 && unchanged > 0) {
        std::printf(
            "API client %.0f requests/s, plain libcurl %.0f requests/s, ratio %.2f (target >= 0.80)\n",
            client, plain, client / plain);
        std::printf(
            "API client without the state file replacement %.0f requests/s, ratio %.2f; the "
            "replacement costs %.1f us per request\n",
            unchanged, unchanged / plain, 1e6 / client - 1e6 / unchanged);
    }
    benchmark::Shutdown();
    return 0;
}
