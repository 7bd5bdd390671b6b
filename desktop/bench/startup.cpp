// The program's start-up against the web engine's floor, both started as real processes on one
// private display in the same run (the benchmark re-runs itself under run_with_display.sh):
//
// - program: velune_desktop with its own XDG folders holding a usable local pack ("state.json" records
//   it as good), so the start takes the pack at once and makes no network request;
// - floor: velune_minimal_webkit_window, one GTK window with one web view, the same page files served
//   on the same "zephra" scheme from a folder, a script-message handler with replies as its IPC;
// - sandboxed floor: the same window with its web process in WebKit's bubblewrap sandbox, as the
//   program runs every web process, so that the two compare like with like.
//
// The page (bench/fixtures/startup/page) marks its load event, calls launchReady, times round trips
// of desktop_runtime_info and posts the figures to a loopback listener of this process. Each start
// is one iteration (manual time: process spawn to the page's load event); repetitions of the two
// are interleaved at random. Peak memory is the largest sum of resident memory over the started
// process and every descendant (web and network processes), sampled from /proc every 10 ms until
// the report arrives and for a short settle time after it.
//
// The page posts with fetch (mode "no-cors", text/plain) from zephra://localhost to
// http://127.0.0.1: the engine treats loopback as a trustworthy origin, so the secure scheme's page
// may reach it, in both hosts alike.
//
// Prints the medians and the ratios program / sandboxed floor (target: start within 1.2 times it) and
// program / floor.
//
// With large string arguments: in starts of their own (a page built with "bigStrings" in bench.json),
// the round trip of desktop_runtime_info carrying a 10 MB and a 64 MiB string, against the floor's
// script message carrying the same JSON text (target: within 1.5 times the floor).
//
//   bench_startup [--startup_repetitions=N] [--big_string_repetitions=N] [--startup_settle_ms=MS]
//                 [--startup_verbose] [--startup_program=PATH] [Google Benchmark flags]
// --startup_program starts another build of the program in place of this build's (an earlier commit's,
// to compare two builds in alternating runs on the same cores).
// --startup_verbose prints each start's figures: when the engine's processes appeared, the page's
// navigation timings and each process's own peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "leftovers.h"
#include "packs/resource_update.h"
#include "pak_writer.h"
#include "shell/host.h"
#include "support/base64.h"
#include "support/contract_commands.h"
#include "support/fixed_folders.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace zephra_desktop;
using Clock = std::chrono::steady_clock;

constexpr const char* kOnDisplayVariable = "VELUNE_STARTUP_BENCH_ON_DISPLAY";
constexpr std::chrono::milliseconds kSampleEvery{10};
constexpr std::chrono::seconds kReportLimit{30};
// Starts that also time large string arguments.
constexpr std::chrono::seconds kBigReportLimit{180};

// The page's posts, in arrival order.
class ReportBox {
  public:
    void push(std::string body) {
        {
            std::lock_guard lock(mutex_);
            reports_.push_back(std::move(body));
        }
        ready_.notify_all();
    }
    std::optional<std::string> take_until(Clock::time_point deadline) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_until(lock, deadline, [this] { return !reports_.empty(); }))
            return std::nullopt;
        std::string body = std::move(reports_.front());
        reports_.pop_front();
        return body;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        reports_.clear();
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::string> reports_;
};

// ---- process tree ------------------------------------------------------------------------------

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> children;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", error)) {
        std::ifstream in(task.path() / "children");
        pid_t child = 0;
        while (in >> child)
            children.push_back(child);
    }
    return children;
}

// The process and all its descendants.
std::vector<pid_t> process_tree(pid_t root) {
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (pid_t child : children_of(tree[i])) {
            if (std::find(tree.begin(), tree.end(), child) == tree.end())
                tree.push_back(child);
        }
    }
    return tree;
}

long resident_bytes(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "statm");
    long size = 0;
    long resident = 0;
    if (!(in >> size >> resident))
        return 0;
    return resident * sysconf(_SC_PAGESIZE);
}

std::string process_name(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "comm");
    std::string name;
    std::getline(in, name);
    return name;
}

bool alive(pid_t pid) {
    // A zombie has no memory left; only running processes count.
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string text;
    std::getline(in, text);
    auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}

// ---- the two hosts -------------------------------------------------------------------------------

struct Host {
    std::string name;
    std::vector<std::string> argv;
    fs::path home;  // XDG folders and the log of the last start
};

struct Start {
    double loaded_ms = 0;
    double launch_ready_ms = 0;
    double navigation_ms = 0;       // spawn to the page's time origin (navigation start)
    double network_process_ms = 0;  // spawn until the web engine's network process was first seen
    double web_process_ms = 0;      // spawn until its web process was first seen
    double ipc_us = 0;
    double ipc_first_us = 0;
    double big10_ms = 0;  // desktop_runtime_info with a 10 MB string argument (big-string starts only)
    double big64_ms = 0;  // the same with 64 MiB
    double big10_stringify_ms = 0;  // the page's JSON.stringify of those arguments alone
    double big64_stringify_ms = 0;
    double peak_mib = 0;
    int processes = 0;
    std::string process_names;
    std::string timeline;   // the page's navigation and resource timings
    std::string own_peaks;  // each process's own peak resident size
};

double epoch_ms() {
    return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::vector<std::string> child_environment(const Host& host) {
    static const std::set<std::string> kReplaced = {
        "XDG_DATA_HOME",   "XDG_STATE_HOME",        "XDG_CACHE_HOME",   "XDG_CONFIG_HOME",
        "XDG_RUNTIME_DIR", "VELUNE_SERVICE_CONFIG", kOnDisplayVariable,
    };
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        if (!kReplaced.contains(text.substr(0, text.find('='))))
            env.push_back(std::move(text));
    }
    for (const auto& [name, folder] : std::map<std::string, std::string>{{"XDG_DATA_HOME", "data"},
                                                                         {"XDG_STATE_HOME", "state"},
                                                                         {"XDG_CACHE_HOME", "cache"},
                                                                         {"XDG_CONFIG_HOME", "config"},
                                                                         {"XDG_RUNTIME_DIR", "run"}}) {
        env.push_back(name + "=" + (host.home / folder).string());
    }
    return env;
}

void prepare_home(const fs::path& home) {
    for (const char* folder : {"data", "state", "cache", "config", "run"})
        fs::create_directories(home / folder);
    fs::permissions(home / "run", fs::perms::owner_all, fs::perm_options::replace);
}

pid_t spawn(const Host& host) {
    std::vector<std::string> env_text = child_environment(host);
    std::vector<char*> env;
    for (auto& entry : env_text)
        env.push_back(entry.data());
    env.push_back(nullptr);
    std::vector<std::string> args_text = host.argv;
    std::vector<char*> args;
    for (auto& arg : args_text)
        args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string log = (host.home / "last-start.log").string();

    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
        }
        execve(args[0], args.data(), env.data());
        _exit(127);
    }
    return pid;
}

// Ends the started process and waits until every process of its tree is gone, so that starts never
// overlap.
void stop_tree(pid_t root, bool ended, const std::vector<pid_t>& tree) {
    if (!ended)
        kill(root, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (!ended && waitpid(root, &status, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(root, SIGKILL);
            waitpid(root, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (pid_t pid : tree) {
        if (pid == root)
            continue;
        const auto child_deadline = Clock::now() + std::chrono::seconds(3);
        while (alive(pid) && Clock::now() < child_deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (alive(pid))
            kill(pid, SIGKILL);
    }
}

std::string fmt_seconds(const char* what, std::chrono::seconds limit) {
    return std::string(what) + " " + std::to_string(limit.count()) + " s";
}

std::string log_tail(const Host& host) {
    std::ifstream in(host.home / "last-start.log");
    std::stringstream text;
    text << in.rdbuf();
    std::string all = text.str();
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

std::string fmt_mib(const std::string& name, long bytes) {
    char text[128];
    std::snprintf(text, sizeof text, " %s %.1f MiB", name.c_str(),
                  static_cast<double>(bytes) / (1024.0 * 1024.0));
    return text;
}

std::expected<Start, std::string> start_once(const Host& host, ReportBox& reports,
                                             std::chrono::milliseconds settle,
                                             std::chrono::seconds report_limit = kReportLimit) {
    reports.clear();
    const double spawned_at = epoch_ms();
    const pid_t root = spawn(host);
    if (root < 0)
        return std::unexpected(std::string("fork failed: ") + std::strerror(errno));

    Start start;
    long peak = 0;
    std::map<pid_t, long> own_peak;      // each process's own largest resident size
    std::map<pid_t, double> first_seen;  // ms after the spawn
    std::set<pid_t> named;
    std::set<pid_t> still_bwrap;
    std::map<pid_t, std::string> names;
    std::vector<pid_t> tree{root};
    std::optional<std::string> body;
    std::optional<Clock::time_point> settle_end;
    const auto deadline = Clock::now() + report_limit;
    std::string failure;
    bool ended = false;
    while (true) {
        tree = process_tree(root);
        long sum = 0;
        for (pid_t pid : tree) {
            const long resident = resident_bytes(pid);
            sum += resident;
            long& own = own_peak[pid];
            own = std::max(own, resident);
            if (pid == root)
                continue;
            // A child carries its parent's name until it has exec'd: name it once it has its own. In
            // the sandbox a web process is first a bwrap, which then runs the engine's program: a bwrap
            // is named for good only when the start ends. The engine's processes count from when they
            // run its programs.
            first_seen.try_emplace(pid, epoch_ms() - spawned_at);
            if (!named.contains(pid)) {
                const std::string name = process_name(pid);
                if (name == process_name(root))
                    continue;
                if (name == "bwrap") {
                    still_bwrap.insert(pid);
                    continue;
                }
                still_bwrap.erase(pid);
                auto entry = first_seen.insert_or_assign(pid, epoch_ms() - spawned_at).first;
                named.insert(pid);
                names[pid] = name;
                start.process_names += (start.process_names.empty() ? "" : ",") + name;
                if (name.starts_with("WebKitNetwork") && start.network_process_ms == 0)
                    start.network_process_ms = entry->second;
                if (name.starts_with("WebKitWebProc") && start.web_process_ms == 0)
                    start.web_process_ms = entry->second;
            }
        }
        peak = std::max(peak, sum);
        const auto now = Clock::now();
        if (settle_end) {
            if (now >= *settle_end)
                break;
        } else if (auto got = reports.take_until(now + kSampleEvery)) {
            body = std::move(got);
            settle_end = Clock::now() + settle;
            continue;
        } else if (now > deadline) {
            failure = fmt_seconds("no report from the page within", report_limit);
            break;
        } else if (int status = 0; waitpid(root, &status, WNOHANG) == root) {
            failure = "the process ended before the page reported";
            ended = true;
            break;
        }
        if (settle_end)
            std::this_thread::sleep_for(kSampleEvery);
    }
    stop_tree(root, ended, tree);
    for (pid_t pid : still_bwrap) {
        names[pid] = "bwrap";
        start.process_names += (start.process_names.empty() ? "" : ",") + names[pid];
    }
    if (!failure.empty())
        return std::unexpected(failure + "; output:\n" + log_tail(host));

    auto marks = nlohmann::json::parse(*body, nullptr, false);
    if (marks.is_discarded())
        return std::unexpected("unreadable report: " + *body);
    if (marks.contains("error"))
        return std::unexpected("the page failed: " + marks["error"].dump());
    for (const char* key : {"loaded", "launchReady", "ipcMs", "ipcFirstMs", "navigationStart"}) {
        if (!marks.contains(key) || !marks[key].is_number())
            return std::unexpected(std::string("report without ") + key + ": " + *body);
    }
    start.loaded_ms = marks["loaded"].get<double>() - spawned_at;
    start.launch_ready_ms = marks["launchReady"].get<double>() - spawned_at;
    start.navigation_ms = marks["navigationStart"].get<double>() - spawned_at;
    start.ipc_us = marks["ipcMs"].get<double>() * 1000.0;
    start.ipc_first_us = marks["ipcFirstMs"].get<double>() * 1000.0;
    start.peak_mib = static_cast<double>(peak) / (1024.0 * 1024.0);
    start.processes = static_cast<int>(first_seen.size()) + 1;
    start.timeline = marks.value("timeline", nlohmann::json::object()).dump();
    start.big10_ms = marks.value("big10Ms", 0.0);
    start.big64_ms = marks.value("big64Ms", 0.0);
    start.big10_stringify_ms = marks.value("big10StringifyMs", 0.0);
    start.big64_stringify_ms = marks.value("big64StringifyMs", 0.0);
    for (const auto& [pid, bytes] : own_peak) {
        start.own_peaks += fmt_mib(pid == root ? host.name : names[pid], bytes);
    }
    return start;
}

// ---- fixtures ------------------------------------------------------------------------------------

// The page files plus "bench.json", which tells the page where to post and whether to time large
// string arguments.
void write_site(const fs::path& site, const std::string& report_url, bool big_strings = false) {
    fs::create_directories(site);
    fs::copy(VELUNE_STARTUP_PAGE_DIR, site,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    std::ofstream(site / "bench.json")
        << nlohmann::json{{"reportUrl", report_url}, {"bigStrings", big_strings}}.dump();
}

// A usable local pack of the site for the program: the pack folder under the local root and
// "state.json" recording it as the good bundle, written with the resource updater itself.
void install_pack(const fs::path& site, const fs::path& local_root) {
    auto pack = pak_tool::build_pack_from_folder(site);
    if (!pack) {
        std::fprintf(stderr, "cannot build the pack: %s\n", pack.error().c_str());
        std::exit(1);
    }
    resource_update::ResourceUpdater updater(
        resource_update::UpdaterConfig{zephra_desktop::testing::local_folders(local_root)});
    const fs::path folder = updater.resources_dir().value() / pack->sha256;
    if (auto written = pak_tool::write_pack(*pack, folder); !written) {
        std::fprintf(stderr, "cannot write the pack: %s\n", written.error().c_str());
        std::exit(1);
    }
    resource_update::State state;
    state.good = resource_update::Bundle{pack->version, pack->sha256, support::base64_encode(pack->key), {}};
    auto written_state =
        updater.update_state([&](resource_update::State& current) -> std::expected<bool, std::string> {
            current = state;
            return true;
        });
    if (!written_state) {
        std::fprintf(stderr, "cannot write state.json: %s\n", written_state.error().c_str());
        std::exit(1);
    }
    if (!resource_update::load_stored_pack(updater, *state.good)) {
        std::fprintf(stderr, "the installed pack does not load\n");
        std::exit(1);
    }
}

// ---- reporting -----------------------------------------------------------------------------------

class MedianReporter : public benchmark::ConsoleReporter {
  public:
    struct Medians {
        double time_ms = 0;
        std::map<std::string, double> counters;
    };
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // One repetition has no aggregates: its run stands for the median.
            const bool single = run.run_type == Run::RT_Iteration && run.repetitions == 1;
            if (single || (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")) {
                Medians& m = medians[run.run_name.function_name];
                m.time_ms = run.GetAdjustedRealTime();
                for (const auto& [name, counter] : run.counters)
                    m.counters[name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, Medians> medians;
};

void reexec_on_private_display(int argc, char** argv) {
    if (const char* set = std::getenv(kOnDisplayVariable); set != nullptr && std::strcmp(set, "1") == 0)
        return;
    setenv(kOnDisplayVariable, "1", 1);
    std::vector<std::string> args_text{VELUNE_RUN_WITH_DISPLAY, fs::read_symlink("/proc/self/exe").string()};
    for (int i = 1; i < argc; ++i)
        args_text.emplace_back(argv[i]);
    std::vector<char*> args;
    for (auto& arg : args_text)
        args.push_back(arg.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    std::fprintf(stderr, "cannot run on a private display: %s\n", std::strerror(errno));
    std::exit(1);
}

// Flags of this benchmark (Google Benchmark's own flags pass through).
struct Options {
    int repetitions = 9;
    int big_repetitions = 3;
    std::chrono::milliseconds settle{500};
    bool verbose = false;
    std::string program = VELUNE_DESKTOP_EXE;
};

Options take_options(std::vector<char*>& args) {
    Options options;
    for (auto it = args.begin() + 1; it != args.end();) {
        std::string arg(*it);
        if (arg.rfind("--startup_repetitions=", 0) == 0) {
            options.repetitions = std::stoi(arg.substr(arg.find('=') + 1));
        } else if (arg.rfind("--big_string_repetitions=", 0) == 0) {
            options.big_repetitions = std::stoi(arg.substr(arg.find('=') + 1));
        } else if (arg.rfind("--startup_program=", 0) == 0) {
            options.program = arg.substr(arg.find('=') + 1);
        } else if (arg == "--startup_verbose") {
            options.verbose = true;
        } else if (arg.rfind("--startup_settle_ms=", 0) == 0) {
            options.settle = std::chrono::milliseconds(std::stoi(arg.substr(arg.find('=') + 1)));
        } else {
            ++it;
            continue;
        }
        it = args.erase(it);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    reexec_on_private_display(argc, argv);
    zephra_desktop::bench::Leftovers::start();

    std::vector<char*> args(argv, argv + argc);
    const Options options = take_options(args);
    std::string interleave = "--benchmark_enable_random_interleaving=true";
    args.insert(args.begin() + 1, interleave.data());
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    ReportBox reports;
    zephra_desktop::testing::HttpServer listener;
    listener.route("/report", [&reports](const zephra_desktop::testing::RecordedRequest& request,
                                         zephra_desktop::testing::Responder& out) {
        if (request.method == "POST")
            reports.push(request.body);
        out.send(204, {{"Access-Control-Allow-Origin", "*"}}, "");
    });

    zephra_desktop::testing::TempDir folder("velune-bench-startup");
    zephra_desktop::bench::Leftovers::folder(folder.path());
    const fs::path site = folder / "site";
    write_site(site, listener.url("/report"));
    const fs::path runtime_json = folder / "runtime.json";
    const bridge::Contract contract = zephra_desktop::testing::program_contract();
    std::ofstream(runtime_json) << bridge::runtime_object(contract).dump();

    Host program{"program", {options.program}, folder / "program"};
    Host floor{"floor",
               {VELUNE_MINIMAL_WINDOW_EXE, "--site", site.string(), "--runtime-json", runtime_json.string()},
               folder / "floor"};
    Host sandboxed_floor{"sandboxed_floor",
                         {VELUNE_MINIMAL_WINDOW_EXE, "--site", site.string(), "--runtime-json",
                          runtime_json.string(), "--sandbox"},
                         folder / "sandboxed_floor"};
    prepare_home(program.home);
    prepare_home(floor.home);
    prepare_home(sandboxed_floor.home);
    install_pack(site, program.home / "state" / std::string(host::kIdentifier));

    // The same page timing large string arguments, in starts of their own so that the start-up
    // figures (peak memory above all) stay those of a plain start.
    const fs::path big_site = folder / "site-big";
    write_site(big_site, listener.url("/report"), true);
    Host big_program{"program", {options.program}, folder / "program-big"};
    Host big_floor{
        "floor",
        {VELUNE_MINIMAL_WINDOW_EXE, "--site", big_site.string(), "--runtime-json", runtime_json.string()},
        folder / "floor-big"};
    prepare_home(big_program.home);
    prepare_home(big_floor.home);
    install_pack(big_site, big_program.home / "state" / std::string(host::kIdentifier));

    // One start of each first: the engines create their data and cache folders, the page caches warm.
    for (Host* host : {&floor, &sandboxed_floor, &program}) {
        if (auto warm = start_once(*host, reports, options.settle); !warm) {
            std::fprintf(stderr, "warm-up start of the %s failed: %s\n", host->name.c_str(),
                         warm.error().c_str());
            return 1;
        }
    }

    std::map<std::string, std::string> trees;
    for (Host* host : {&floor, &sandboxed_floor, &program}) {
        benchmark::RegisterBenchmark(
            ("startup/" + host->name).c_str(),
            [host, &reports, &options, &trees](benchmark::State& state) {
                for (auto _ : state) {
                    auto start = start_once(*host, reports, options.settle);
                    if (!start) {
                        state.SkipWithError(start.error().c_str());
                        break;
                    }
                    state.SetIterationTime(start->loaded_ms / 1000.0);
                    state.counters["launchReady_ms"] = start->launch_ready_ms;
                    state.counters["navigation_ms"] = start->navigation_ms;
                    state.counters["nav_to_load_ms"] = start->loaded_ms - start->navigation_ms;
                    state.counters["netproc_ms"] = start->network_process_ms;
                    state.counters["webproc_ms"] = start->web_process_ms;
                    state.counters["ipc_us"] = start->ipc_us;
                    state.counters["ipc_first_us"] = start->ipc_first_us;
                    state.counters["peak_MiB"] = start->peak_mib;
                    state.counters["processes"] = start->processes;
                    trees[host->name] = start->process_names;
                    if (options.verbose) {
                        std::fprintf(
                            stderr,
                            "%s: network process %.0f ms, web process %.0f ms, navigation start %.0f ms, "
                            "load %.0f ms, launchReady %.0f ms; peaks:%s; %s\n",
                            host->name.c_str(), start->network_process_ms, start->web_process_ms,
                            start->navigation_ms, start->loaded_ms, start->launch_ready_ms,
                            start->own_peaks.c_str(), start->timeline.c_str());
                    }
                }
            })
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(options.repetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    for (Host* host : {&big_floor, &big_program}) {
        benchmark::RegisterBenchmark(("ipc_big_string/" + host->name).c_str(),
                                     [host, &reports, &options](benchmark::State& state) {
                                         for (auto _ : state) {
                                             auto start =
                                                 start_once(*host, reports, options.settle, kBigReportLimit);
                                             if (!start) {
                                                 state.SkipWithError(start.error().c_str());
                                                 break;
                                             }
                                             state.SetIterationTime(start->big64_ms / 1000.0);
                                             state.counters["big10_ms"] = start->big10_ms;
                                             state.counters["big64_ms"] = start->big64_ms;
                                             state.counters["big10_stringify_ms"] = start->big10_stringify_ms;
                                             state.counters["big64_stringify_ms"] = start->big64_stringify_ms;
                                         }
                                     })
            ->UseManualTime()
            ->Iterations(1)
            ->Repetitions(options.big_repetitions)
            ->ReportAggregatesOnly(true)
            ->Unit(benchmark::kMillisecond);
    }
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    auto big_counter = [](const MedianReporter::Medians& m, const char* name) {
        auto found = m.counters.find(name);
        return found == m.counters.end() ? 0.0 : found->second;
    };
    auto bp = reporter.medians.find("ipc_big_string/program");
    auto bf = reporter.medians.find("ipc_big_string/floor");
    if (bp != reporter.medians.end() && bf != reporter.medians.end()) {
        std::printf(
            "\nlarge string arguments, medians of %d starts (each the median of 5 calls), program's\n"
            "desktop_runtime_info against the floor's raw script message carrying the same JSON text\n"
            "(target: within 1.5x):\n",
            options.big_repetitions);
        auto big_row = [&](const char* what, const char* name) {
            const double program_ms = big_counter(bp->second, name);
            const double floor_ms = big_counter(bf->second, name);
            std::printf("  %-34s program %9.2f ms   floor %9.2f ms   ratio %.3fx%s\n", what, program_ms,
                        floor_ms, program_ms / floor_ms,
                        program_ms / floor_ms <= 1.5 ? "  within 1.5" : "  OVER 1.5");
        };
        big_row("(d) 10 MB string argument", "big10_ms");
        big_row("(e) 64 MiB string argument", "big64_ms");
        big_row("    of which the page's JSON.stringify, 10 MB", "big10_stringify_ms");
        big_row("    of which the page's JSON.stringify, 64 MiB", "big64_stringify_ms");
    }

    auto p = reporter.medians.find("startup/program");
    auto f = reporter.medians.find("startup/floor");
    auto sf = reporter.medians.find("startup/sandboxed_floor");
    if (p == reporter.medians.end() || f == reporter.medians.end() || sf == reporter.medians.end()) {
        std::printf("\nno start-up medians: a start failed or was filtered out (see above)\n");
        benchmark::Shutdown();
        return 1;
    }
    auto counter = [](const MedianReporter::Medians& m, const char* name) {
        auto found = m.counters.find(name);
        return found == m.counters.end() ? 0.0 : found->second;
    };
    // The target is against the sandboxed floor; the ratio to the bare floor shows the sandbox's share.
    auto row = [](const char* what, double program_value, double sandboxed_value, double floor_value,
                  const char* unit, bool target) {
        const double ratio = program_value / sandboxed_value;
        std::printf(
            "  %-34s program %8.2f %-3s sandboxed floor %8.2f %-3s ratio %.3fx%s   floor %8.2f %-3s "
            "ratio %.3fx\n",
            what, program_value, unit, sandboxed_value, unit, ratio,
            target ? (ratio <= 1.2 ? " within 1.2" : " OVER 1.2  ") : "            ", floor_value, unit,
            program_value / floor_value);
    };
    auto counter_row = [&](const char* what, const char* name, const char* unit) {
        row(what, counter(p->second, name), counter(sf->second, name), counter(f->second, name), unit, false);
    };
    std::printf(
        "\nmedians of %d starts each, program against the floor with its web process sandboxed as the\n"
        "program's are (target: start within 1.2x) and against the bare floor:\n",
        options.repetitions);
    row("(a) spawn -> page load event", p->second.time_ms, sf->second.time_ms, f->second.time_ms, "ms", true);
    row("(b) spawn -> launchReady answered", counter(p->second, "launchReady_ms"),
        counter(sf->second, "launchReady_ms"), counter(f->second, "launchReady_ms"), "ms", true);
    counter_row("(c) desktop_runtime_info round trip", "ipc_us", "us");
    counter_row("    first round trip", "ipc_first_us", "us");
    counter_row("    spawn -> network process seen", "netproc_ms", "ms");
    counter_row("    spawn -> web process seen", "webproc_ms", "ms");
    counter_row("    spawn -> navigation start", "navigation_ms", "ms");
    counter_row("    navigation start -> load event", "nav_to_load_ms", "ms");
    counter_row("peak RSS summed over the tree", "peak_MiB", "MiB");
    // Part of the program's round trip that the floor does not do: it builds the runtime object and
    // writes its JSON text on every call, where the floor answers with text it read once.
    const auto built = Clock::now();
    constexpr int kBuilds = 2000;
    for (int i = 0; i < kBuilds; ++i)
        benchmark::DoNotOptimize(bridge::runtime_object(contract).dump());
    std::printf("  runtime object built and written, per call: %.1f us\n",
                std::chrono::duration<double, std::micro>(Clock::now() - built).count() / kBuilds);
    std::printf("  processes: program %.0f (%s), sandboxed floor %.0f (%s), floor %.0f (%s)\n",
                counter(p->second, "processes"), trees["program"].c_str(), counter(sf->second, "processes"),
                trees["sandboxed_floor"].c_str(), counter(f->second, "processes"), trees["floor"].c_str());

    benchmark::Shutdown();
    return 0;
}
