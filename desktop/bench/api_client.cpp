// Requests per second through the API client (disguised name, signed token, decoded answer, state
// saved before the answer) against the fake service, beside a reference that does the same required
// work by hand: plain libcurl sending the same signed request to the same fake, plus an atomic
// replacement of a file of the state file's size (open, fchmod, write, close, rename) per request.
// Both run in the same process against the same fake, which answers at once, after 1 ms and after
// 10 ms. Prints the ratio at each delay and the client's own work per request (client minus
// reference at the same delay), in wall-clock time and in the CPU time of the calling thread.
//
// BM_Alternating makes one client request and one reference request in turn and times each side on
// its own, so both sides of every pair meet the same machine; its comparison is printed as well, with
// how often the calling thread went to sleep per request on each side: a transfer that waited by
// polling or by waking on timeouts would sleep more often than plain libcurl waiting as long.
//
// VELUNE_BENCH_STATE_DIR puts both files on another file system (e.g. /dev/shm) to see what the file
// system's renames cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "leftovers.h"
#include "median.h"
#include "network/network.h"
#include "network/protect.h"
#include "network/request.h"
#include "support/fake_service.h"
#include "support/fixed_folders.h"
#include "support/plugin_call.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace {

namespace json = zephra_desktop::support::json;
namespace network = zephra_desktop::network;
using zephra_desktop::testing::FakeService;
using zephra_desktop::testing::TempDir;

// The state folder, under VELUNE_BENCH_STATE_DIR when it is set.
std::unique_ptr<TempDir> state_dir() {
    const char* base = std::getenv("VELUNE_BENCH_STATE_DIR");
    if (base != nullptr && *base != '\0') {
        setenv("TMPDIR", base, 1);
    }
    auto dir = std::make_unique<TempDir>("velune-bench");
    zephra_desktop::bench::Leftovers::folder(dir->path());
    return dir;
}

struct Setup {
    FakeService fake{1};
    std::unique_ptr<TempDir> dir = state_dir();
    zephra_desktop::support::ProgramFacts facts =
        zephra_desktop::testing::test_facts(zephra_desktop::testing::data_folders(dir->path() / "data"));
    network::NetworkDeps app{facts};
    network::NetworkContext context;

    Setup() {
        fake.set_keep_alive(true);
        context = network::new_network_context(zephra_desktop::diagnostics::new_native_diagnostic_log(),
                                               zephra_desktop::user_agent::new_playback_user_agent(),
                                               zephra_desktop::testing::service_config_for(fake));
        network::PersistedState state;
        state.bundleId = facts.identity.bundle_id;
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
    (void)network::NativeNetworkPlugin{s.context, s.app, nullptr}(zephra_desktop::testing::plugin_call(),
                                                                  "request", kOptions);
    auto sent = s.fake.api_journal().at(0);
    s.fake.clear_journal();
    s.fake.set_journaling(false);
    return sent;
}

// The fake answers the benchmarked action after `delay` milliseconds.
void answer_after(Setup& s, std::int64_t delay) {
    s.fake.set_action_reply(0, "video_list",
                            zephra_desktop::testing::FakeReply::json(
                                {{"code", 200}, {"data", {{"list", json::Json::array()}}}, {"msg", "ok"}})
                                .after(std::chrono::milliseconds(delay)));
}

// Every call sees a later millisecond, so every answer changes the record and the client replaces
// the state file each time, as the reference does (at once, a real clock would let it skip the
// unchanged saves of requests answered within the same millisecond).
void BM_ApiClient(benchmark::State& state) {
    Setup& s = setup();
    answer_after(s, state.range(0));
    network::NetworkContext ticking = s.context;
    ticking.entropy.now_ms = [at = network::unix_time_ms()]() mutable { return ++at; };
    const network::NativeNetworkPlugin api{ticking, s.app, nullptr};
    for (auto _ : state) {
        auto result = api(zephra_desktop::testing::plugin_call(), "request", kOptions);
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

// One plain libcurl easy handle sending `sent` to the fake, its options set once and reused. Like the
// wrapper (and any program with threads) it runs without signals: otherwise libcurl swaps the SIGPIPE
// handler around every transfer, nine system calls a request that the client does not make.
struct PlainHandle {
    CURL* curl = curl_easy_init();
    curl_slist* headers = nullptr;
    std::string url;
    PlainHandle(Setup& s, const zephra_desktop::testing::JournalEntry& sent)
        : url(s.fake.node_address(0) + sent.target) {
        for (const auto& [name, value] : sent.headers) {
            if (name != "Host") {
                headers = curl_slist_append(headers, (name + ": " + value).c_str());
            }
        }
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 6000L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    }
    ~PlainHandle() {
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
    }
    PlainHandle(const PlainHandle&) = delete;
    PlainHandle& operator=(const PlainHandle&) = delete;
};

// The state file's replacement as the client does it, by hand: the same system calls.
bool replace_file(const std::string& temp, const std::string& path, const std::string& bytes) {
    int fd = ::open(temp.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ::fchmod(fd, 0600) == 0 &&
              ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

// The reference's side: the recorded signed request on a plain handle, and the file it replaces
// after every answer.
struct ReferenceRequests {
    PlainHandle plain;
    std::string path;
    std::string temp;
    std::string bytes;
    ReferenceRequests(Setup& s, const zephra_desktop::testing::JournalEntry& sent) : plain(s, sent) {
        const auto folder = s.dir->path() / "reference";
        std::filesystem::create_directories(folder);
        path = (folder / "state.json").string();
        temp = (folder / "state.json.tmp").string();
        const auto state_file = s.dir->path() / "data" / "Velune" / "desktop-network-state.json";
        bytes.assign(std::filesystem::file_size(state_file), 'x');
    }
    bool one() { return curl_easy_perform(plain.curl) == CURLE_OK && replace_file(temp, path, bytes); }
};

// The reference: the same signed request through plain libcurl, and a same-size file replaced
// atomically after every answer, before the next request.
void BM_Reference(benchmark::State& state) {
    Setup& s = setup();
    answer_after(s, state.range(0));
    ReferenceRequests reference(s, signed_request(s));
    for (auto _ : state) {
        if (!reference.one()) {
            state.SkipWithError("reference request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

std::int64_t thread_cpu_ns() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// How often the calling thread has gone to sleep so far (voluntary context switches): a transfer that
// waits without polling sleeps once per event it waits for, however long the wait.
std::int64_t thread_sleeps() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The client and the reference one request each in turn, each timed on its own: a machine that slows
// down for a while (a neighbour, the disk) slows both sides of the same pairs. Reports the time per
// request of each side, wall-clock and CPU of the calling thread, as counters.
void BM_Alternating(benchmark::State& state) {
    Setup& s = setup();
    answer_after(s, state.range(0));
    ReferenceRequests reference(s, signed_request(s));
    network::NetworkContext ticking = s.context;
    ticking.entropy.now_ms = [at = network::unix_time_ms()]() mutable { return ++at; };
    const network::NativeNetworkPlugin api{ticking, s.app, nullptr};
    std::int64_t client_wall = 0;
    std::int64_t client_cpu = 0;
    std::int64_t reference_wall = 0;
    std::int64_t reference_cpu = 0;
    std::int64_t client_sleeps = 0;
    std::int64_t reference_sleeps = 0;
    for (auto _ : state) {
        const std::int64_t sleeps0 = thread_sleeps();
        const std::int64_t wall0 = wall_ns();
        const std::int64_t cpu0 = thread_cpu_ns();
        auto result = api(zephra_desktop::testing::plugin_call(), "request", kOptions);
        const std::int64_t wall1 = wall_ns();
        const std::int64_t cpu1 = thread_cpu_ns();
        const std::int64_t sleeps1 = thread_sleeps();
        const bool referenced = reference.one();
        const std::int64_t wall2 = wall_ns();
        const std::int64_t cpu2 = thread_cpu_ns();
        const std::int64_t sleeps2 = thread_sleeps();
        if (!result || (*result)["code"] != 200 || !referenced) {
            state.SkipWithError(!referenced ? "reference request failed"
                                : result    ? "unexpected code"
                                            : result.error().c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
        client_wall += wall1 - wall0;
        client_cpu += cpu1 - cpu0;
        reference_wall += wall2 - wall1;
        reference_cpu += cpu2 - cpu1;
        client_sleeps += sleeps1 - sleeps0;
        reference_sleeps += sleeps2 - sleeps1;
    }
    const auto per_request = [&](std::int64_t total) {
        return benchmark::Counter(static_cast<double>(total) / static_cast<double>(state.iterations()));
    };
    state.counters["client_ns"] = per_request(client_wall);
    state.counters["client_cpu_ns"] = per_request(client_cpu);
    state.counters["reference_ns"] = per_request(reference_wall);
    state.counters["reference_cpu_ns"] = per_request(reference_cpu);
    state.counters["client_sleeps"] = per_request(client_sleeps);
    state.counters["reference_sleeps"] = per_request(reference_sleeps);
}

// The same request through the project's libcurl wrapper alone, at once: what the transport costs
// apart from the client's own work.
void BM_HttpClientWrapper(benchmark::State& state) {
    Setup& s = setup();
    answer_after(s, 0);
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

// The wrapper's own reference: the same request through one plain libcurl easy handle, reused, its
// options set once, without the file replacement.
void BM_PlainLibcurl(benchmark::State& state) {
    Setup& s = setup();
    answer_after(s, 0);
    auto sent = signed_request(s);
    PlainHandle plain(s, sent);
    CURL* curl = plain.curl;
    for (auto _ : state) {
        if (curl_easy_perform(curl) != CURLE_OK) {
            state.SkipWithError("plain libcurl request failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}

// The client's own steps for one request, one after another in a loop, with nothing else in between:
// the query, the disguised name, the signed token, reading the answer, the node description, the state
// record's text and the two diagnostic records. Beside the measured own work per request, this shows
// what the same steps cost when the caches hold them (the request path runs them after libcurl and the
// kernel have had the caches).
void BM_OwnSteps(benchmark::State& state) {
    Setup& s = setup();
    const network::ServiceConfig& config = **s.context.service_config;
    network::NetworkContext ticking = s.context;
    ticking.entropy.now_ms = [at = network::unix_time_ms()]() mutable { return ++at; };
    network::PersistedState record;
    record.bundleId = s.facts.identity.bundle_id;
    record.deviceId = "0123456789abcdef0123456789abcdef";
    record.endpoints = {s.fake.node_address(0)};
    record.selectedEndpoint = record.endpoints[0];
    record.refreshIntervalMs = 86'400'000;
    const std::string base = record.selectedEndpoint + "/v1";
    const std::string answer = R"({"code":200,"data":{"list":[]},"msg":"ok"})";
    auto& log = *s.context.native_log;
    for (auto _ : state) {
        const std::string query = network::encode_query_params(kOptions["params"]);
        auto disguised = network::disguise_action(config, ticking.entropy, "video_list");
        auto token = network::request_token(config, ticking.entropy, "video_list", record.deviceId,
                                            s.facts.identity.bundle_id, s.facts.identity.version, query, "");
        zephra_desktop::diagnostics::diagnostic_log_append(log, "info", "NativeNetwork", "GET video_list");
        auto parsed = json::parse_value(answer);
        zephra_desktop::diagnostics::diagnostic_log_append(log, "info", "NativeNetwork",
                                                           "GET video_list HTTP 200");
        record.selectedAtMs = ticking.entropy.now_ms();
        const std::string text = network::serialize_persisted_state(record);
        json::Json context = network::device_context(s.app, record, record.selectedEndpoint, base);
        if (!disguised || !token || !parsed) {
            state.SkipWithError("an own step failed");
            break;
        }
        benchmark::DoNotOptimize(text);
        benchmark::DoNotOptimize(context);
    }
}

// Short repetitions, interleaved at random and summed up by their medians: a neighbour that slows the
// machine for a while slows every variant alike.
void at_each_delay(benchmark::internal::Benchmark* benchmark) {
    benchmark->Arg(0)->Arg(1)->Arg(10);
    benchmark->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
}
BENCHMARK(BM_Reference)->Apply(at_each_delay);
BENCHMARK(BM_ApiClient)->Apply(at_each_delay);
BENCHMARK(BM_Alternating)->Apply(at_each_delay);
BENCHMARK(BM_HttpClientWrapper)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_PlainLibcurl)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);
BENCHMARK(BM_OwnSteps)->UseRealTime()->MinTime(0.3)->Repetitions(12)->ReportAggregatesOnly(true);

// Also keeps the median CPU time of the benchmark's own thread: on a busy machine the wall-clock
// difference is mostly waiting, while the CPU difference is the client's work itself (the fake runs
// on threads of its own and is not counted).
class CpuMedianReporter : public zephra_desktop::bench::MedianReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                cpu_medians[run.run_name.function_name + "/" + run.run_name.args] = run.GetAdjustedCPUTime();
            }
        }
        MedianReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu_medians;
};

// The median nanoseconds per request of `name`, if it ran.
std::optional<double> median_of(const std::map<std::string, double>& medians, const std::string& name) {
    auto found = medians.find(name);
    return found == medians.end() ? std::nullopt : std::optional(found->second);
}

// The client against the reference for the answers after `delay` ms: requests per second, their ratio
// and the client's own work per request in wall-clock time, then its own work in CPU time.
void print_comparison(const CpuMedianReporter& reporter, const std::string& delay) {
    const std::string client_name = "BM_ApiClient/" + delay;
    const std::string reference_name = "BM_Reference/" + delay;
    const auto client = median_of(reporter.medians, client_name);
    const auto reference = median_of(reporter.medians, reference_name);
    if (client && reference && *client > 0 && *reference > 0) {
        std::printf(
            "answer after %2s ms: API client %.0f requests/s, reference %.0f requests/s, ratio %.2f "
            "(target >= 0.90); client's own work %.1f us per request (target < 15)\n",
            delay.c_str(), 1e9 / *client, 1e9 / *reference, *reference / *client,
            (*client - *reference) / 1e3);
    }
    const auto client_cpu = median_of(reporter.cpu_medians, client_name);
    const auto reference_cpu = median_of(reporter.cpu_medians, reference_name);
    if (client_cpu && reference_cpu) {
        std::printf(
            "answer after %2s ms: client's own CPU work %.1f us per request (%.1f us against %.1f us)\n",
            delay.c_str(), (*client_cpu - *reference_cpu) / 1e3, *client_cpu / 1e3, *reference_cpu / 1e3);
    }
}

// The same comparison from the alternating runs: each client request timed beside a reference
// request made right after it.
void print_alternating(const CpuMedianReporter& reporter, const std::string& delay) {
    const std::string name = "BM_Alternating/" + delay;
    const double client = reporter.counter_median(name, "client_ns");
    const double reference = reporter.counter_median(name, "reference_ns");
    if (client <= 0 || reference <= 0) {
        return;
    }
    std::printf(
        "alternating, answer after %2s ms: ratio %.2f (%.1f us against %.1f us per request); client's own "
        "work %.1f us wall, %.1f us CPU per request\n",
        delay.c_str(), reference / client, client / 1e3, reference / 1e3, (client - reference) / 1e3,
        (reporter.counter_median(name, "client_cpu_ns") - reporter.counter_median(name, "reference_cpu_ns")) /
            1e3);
    // CPU time per request rises with the delay on both sides alike (a thread that slept finds its
    // caches and the core's clock cold); work done while waiting would show as more sleeps than plain
    // libcurl's, which sleeps once per event it waits for.
    std::printf(
        "alternating, answer after %2s ms: the thread slept %.2f times per client request, %.2f per "
        "reference request (target: no more than the reference)\n",
        delay.c_str(), reporter.counter_median(name, "client_sleeps"),
        reporter.counter_median(name, "reference_sleeps"));
}

// The wrapper alone against plain libcurl sending the same request: requests per second, their ratio
// and the wrapper's own work per request in wall-clock time, then in CPU time.
void print_wrapper_comparison(const CpuMedianReporter& reporter) {
    const auto wrapper = median_of(reporter.medians, "BM_HttpClientWrapper");
    const auto plain = median_of(reporter.medians, "BM_PlainLibcurl");
    if (wrapper && plain && *wrapper > 0 && *plain > 0) {
        std::printf(
            "HTTP client wrapper %.0f requests/s, plain libcurl %.0f requests/s, ratio %.2f; wrapper's own "
            "work %.1f us per request\n",
            1e9 / *wrapper, 1e9 / *plain, *plain / *wrapper, (*wrapper - *plain) / 1e3);
    }
    const auto wrapper_cpu = median_of(reporter.cpu_medians, "BM_HttpClientWrapper/");
    const auto plain_cpu = median_of(reporter.cpu_medians, "BM_PlainLibcurl/");
    if (wrapper_cpu && plain_cpu) {
        std::printf("HTTP client wrapper's own CPU work %.1f us per request (%.1f us against %.1f us)\n",
                    (*wrapper_cpu - *plain_cpu) / 1e3, *wrapper_cpu / 1e3, *plain_cpu / 1e3);
    }
}

}  // namespace

int main(int argc, char** argv) {
    zephra_desktop::bench::Leftovers::start();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    zephra_desktop::bench::initialize_interleaved(argc, argv);
    CpuMedianReporter reporter;
    setup().fake.set_journaling(false);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* delay : {"0", "1", "10"}) {
        print_comparison(reporter, delay);
    }
    for (const char* delay : {"0", "1", "10"}) {
        print_alternating(reporter, delay);
    }
    print_wrapper_comparison(reporter);
    if (const auto steps = median_of(reporter.medians, "BM_OwnSteps")) {
        std::printf("the client's own steps alone, in a loop: %.1f us per request\n", *steps / 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
