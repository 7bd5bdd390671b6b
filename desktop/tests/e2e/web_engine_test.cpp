// What the web engine's processes and their sandbox meet in the real program: a window whose web
// process is killed (as a renderer crash) gets its page back, with its init scripts and its bridge,
// up to a bound, after which it shows that the page stopped until the page is loaded again (by
// itself after a span, by its button, by a second start); and a runtime folder the program will not
// use is kept from the engine too, so that the program starts.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <fstream>
#include <iterator>
#include <list>
#include <sstream>

#include "clipboard.h"
#include "harness.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

const std::string kPlayerWindowTitle = kProduct + "播放器";
const Json kOpenRequest{
    {"videoId", 7}, {"launchMode", "online"}, {"initialPlayFrom", nullptr}, {"initialEpisodeIndex", nullptr}};

// When the process started, in clock ticks since boot (the 22nd field of /proc/PID/stat); 0 when it
// is gone.
unsigned long long start_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto name_end = text.rfind(')');
    if (name_end == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(name_end + 2));
    std::string field;
    // From the 3rd field (the state) to the 22nd.
    for (int i = 3; i <= 22 && fields >> field; ++i) {
        if (i == 22)
            return std::stoull(field);
    }
    return 0;
}

// The program's web processes, the earliest started first.
std::vector<pid_t> web_processes_by_start(pid_t program) {
    std::vector<std::pair<unsigned long long, pid_t>> found;
    for (const auto& process : web_processes_of(program))
        found.emplace_back(start_ticks(process.pid), process.pid);
    std::sort(found.begin(), found.end());
    std::vector<pid_t> pids;
    for (const auto& [ticks, pid] : found)
        pids.push_back(pid);
    return pids;
}

// How often `text` occurs in `log`.
std::size_t occurrences(const std::string& log, const std::string& text) {
    std::size_t count = 0;
    for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size()))
        ++count;
    return count;
}

std::string lost_line(const std::string& window) {
    return "[warning] web process of window \"" + window + "\" ended: it crashed; loading its page again";
}

// The span of the page reload rule the program is given where a case reaches it: long enough for
// three reloads on a loaded machine (up to 7 s each on two busy cores), shorter than the minute that a
// stopped page would wait.
constexpr std::chrono::milliseconds kReloadSpan = 30s;
const std::map<std::string, std::string> kShortReloadSpan = {{"VELUNE_PAGE_RELOAD_SPAN_MS", "30000"}};

std::string stopped_line(const std::string& window) {
    return "[warning] web process of window \"" + window +
           "\" ended: it crashed; its page is not loaded again for now: it was loaded again 3 times within "
           "30 s; the window shows that it stopped and loads it again once 30 s pass without another end";
}

std::string back_line(const std::string& window, const std::string& why) {
    return "[warning] page of window \"" + window + "\" that stopped is loaded again: " + why;
}

// What the local page of a stopped page says.
const std::string kStoppedTitle = "页面已停止响应";
const std::string kStoppedMessage = kProduct + "的页面多次意外停止运行，稍后会自动重新加载。";

class WebEngineTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    WebEngineTest() : home_(dir_.path()) {}

    void serve() { service_.emplace(dir_.path(), web_fixture("crash", dir_.path())); }

    Process& start(const std::string& log_name = "program",
                   const std::map<std::string, std::string>& env = {}) {
        programs_.push_back(start_program(home_, service_->config_file(), log_name, env));
        return programs_.back();
    }

    // A second start of the program, which hands over to the running one and ends.
    void start_again() {
        auto second = start_program(home_, service_->config_file(), "second");
        EXPECT_EQ(second.wait_exit(kStepLimit), 0) << home_.program_log("second");
    }

    // The text of the window's page, selected and copied as a user would, once it holds the title of
    // the page that says a page stopped (as it was at the limit when it never does).
    static std::string shown_text(const std::string& window) {
        std::string shown;
        poll_until(
            [&] {
                desktop::press_keys(window, {"ctrl+a", "ctrl+c"});
                shown = desktop::clipboard_text().value_or("");
                return shown.find(kStoppedTitle) != std::string::npos;
            },
            kStepLimit);
        return shown;
    }

    // Kills `window`'s web process each time its page reports `event` (the newest process then is
    // that page's), until `done` holds; false when the limit passed or the program ended.
    bool kill_each_load_until(Process& program, const std::string& window, const std::string& event,
                              const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const bool held = poll_until(
            [&] {
                if (reports_of(window, event).size() > killed_[window]) {
                    const auto processes = web_processes_by_start(program.pid());
                    if (!processes.empty())
                        ::kill(processes.back(), SIGKILL);
                    ++killed_[window];
                }
                return done() || !program.running();
            },
            limit, 20ms);
        return held && program.running();
    }

    std::vector<Json> reports_of(const std::string& window, const std::string& event) const {
        return service_->reports_of(window, event);
    }
    // Waits until `window`'s page has sent `count` reports of `event`; the last of them.
    std::optional<Json> wait_reports(const std::string& window, const std::string& event, std::size_t count,
                                     std::chrono::milliseconds limit = kStepLimit) const {
        std::optional<Json> last;
        poll_until(
            [&] {
                auto found = reports_of(window, event);
                if (found.size() < count)
                    return false;
                last = found.back();
                return true;
            },
            limit);
        return last;
    }

    // A page that came (back) with the program's globals, and whose bridge answered.
    static void expect_whole_page(const Json& page) {
        EXPECT_EQ(page.value("runtime", ""), "object") << page.dump();
        EXPECT_EQ(page.value("runtimeFrozen", false), true) << page.dump();
        EXPECT_EQ(page.value("platform", Json()), Json("windows")) << page.dump();
        const Json info = page.value("info", Json::object());
        EXPECT_EQ(info.value("ok", false), true) << page.dump();
        EXPECT_EQ(info.value("value", Json::object()).value("sdkBuild", 0), 1) << page.dump();
    }

    TempDir dir_{"velune-e2e-engine"};
    ProgramHome home_;
    std::optional<DemoService> service_;
    std::list<Process> programs_;
    std::map<std::string, std::size_t> killed_;  // loads killed, by window
};

// The main window's web process killed (SIGKILL, as a renderer crash): the log names the window and
// why, and the page is loaded again, with the runtime object, the platform global and a bridge that
// answers its commands. The program's own end is no crash.
TEST_F(WebEngineTest, AMainPageWhoseWebProcessIsKilledIsLoadedAgainAndAnswers) {
    serve();
    auto& program = start();
    auto first = wait_reports("main", "page", 1, kStartLimit);
    ASSERT_TRUE(first) << home_.program_log() << service_->reports_text();
    expect_whole_page(*first);
    ASSERT_TRUE(wait_reports("main", "confirmed", 1)) << service_->reports_text();

    // The main window's process is the first the program started: the player's comes later.
    const auto processes = web_processes_by_start(program.pid());
    ASSERT_FALSE(processes.empty()) << "the program runs no web process";
    ASSERT_EQ(::kill(processes.front(), SIGKILL), 0);

    auto again = wait_reports("main", "page", 2, kStartLimit);
    ASSERT_TRUE(again) << "the page was not loaded again\n"
                       << home_.program_log() << service_->reports_text();
    expect_whole_page(*again);
    auto confirmed = wait_reports("main", "confirmed", 2);
    ASSERT_TRUE(confirmed) << service_->reports_text();
    EXPECT_EQ(confirmed->value("ok", false), true) << confirmed->dump();
    const std::string log = home_.program_log();
    EXPECT_EQ(occurrences(log, lost_line("main")), 1u) << log;
    EXPECT_EQ(occurrences(log, "web process of window \"player\""), 0u) << log;
    ASSERT_TRUE(program.running()) << log;

    // The web processes end with the program: nothing is brought back on the way out.
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(kStepLimit), 0) << home_.program_log();
    EXPECT_EQ(occurrences(home_.program_log(), "web process of window"), 1u) << home_.program_log();
}

// The hidden, prepared player's web process killed: its page comes back, and the next open request
// reaches the page that came back while it listens but has not asked for its request yet (the
// fixture asks once it has heard of one): the open event carries the request, the answer of its
// desktop_player_ready carries it too, and the player shows. (Whether the open found the player's
// page ready is said only in an info record, which the program's log leaves out: the shell's tests
// hold that a lost page is not ready.)
TEST_F(WebEngineTest, AHiddenPlayerWhoseWebProcessIsKilledComesBackAndTheNextOpenReachesIt) {
    serve();
    auto& program = start();
    ASSERT_TRUE(wait_reports("main", "confirmed", 1, kStartLimit))
        << home_.program_log() << service_->reports_text();
    auto ready = wait_reports("player", "ready", 1, kStartLimit);
    ASSERT_TRUE(ready) << "the player was not prepared\n" << home_.program_log() << service_->reports_text();
    EXPECT_EQ((*ready)["value"], Json(nullptr)) << ready->dump();
    auto main_window = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(main_window);

    // The player's process is the last the program started.
    const auto processes = web_processes_by_start(program.pid());
    ASSERT_EQ(processes.size(), 2u) << "one web process for each window";
    ASSERT_EQ(::kill(processes.back(), SIGKILL), 0);
    auto listening = wait_reports("player", "listening", 2, kStartLimit);
    ASSERT_TRUE(listening) << home_.program_log() << service_->reports_text();
    EXPECT_EQ(listening->value("loads", 0), 2) << listening->dump();
    expect_whole_page(reports_of("player", "page")[1]);

    // "p" on the main page opens the player; a press that reached the display before the page had the
    // keyboard is repeated.
    ASSERT_TRUE(poll_until(
        [&] {
            desktop::press_keys(*main_window, {"p"});
            return wait_reports("main", "opened", 1, 5s).has_value();
        },
        kStepLimit))
        << service_->reports_text();
    EXPECT_EQ(reports_of("main", "opened").front().value("ok", false), true) << service_->reports_text();

    auto answer = wait_reports("player", "ready", 2, kStartLimit);
    ASSERT_TRUE(answer) << home_.program_log() << service_->reports_text();
    EXPECT_EQ(answer->value("ok", false), true) << answer->dump();
    EXPECT_EQ((*answer)["value"], kOpenRequest) << answer->dump();
    // Heard from the open, and again when its desktop_player_ready presented the request.
    const auto heard = reports_of("player", "open-event");
    ASSERT_FALSE(heard.empty()) << service_->reports_text();
    for (const auto& event : heard)
        EXPECT_EQ(event["payload"], kOpenRequest) << event.dump();
    EXPECT_TRUE(desktop::wait_window(kPlayerWindowTitle, kStepLimit)) << home_.program_log();
    const std::string log = home_.program_log();
    EXPECT_EQ(occurrences(log, lost_line("player")), 1u) << log;
    EXPECT_TRUE(program.running()) << log;
}

// A page whose web process ends at every load (killed here once the page reports that it runs) is
// loaded again 3 times; at the next end the window shows a local page that says the page stopped,
// and the program runs on. The page is loaded again by itself once the span has passed without
// another end (and stops again after 3 loads), by the button of that page, and at once by a second
// start of the program. (A process killed while WebKit is still launching it, before it has reported
// itself, ends the whole program inside WebKit's launcher: the test waits for the page.)
TEST_F(WebEngineTest, APageWhoseWebProcessEndsAtEveryLoadStopsSaysSoAndComesBack) {
    service_.emplace(dir_.path(), web_fixture("every-load", dir_.path()));
    auto& program = start("program", kShortReloadSpan);
    auto loads = [&] { return reports_of("main", "loaded").size(); };
    auto logged = [&](const std::string& line) { return occurrences(home_.program_log(), line); };
    // Only the main window runs a web process: this page never completes its start.
    auto stops_reach = [&](std::size_t count) {
        return kill_each_load_until(
            program, "main", "loaded", [&] { return logged(stopped_line("main")) >= count; },
            kStartLimit + kStepLimit);
    };

    // The bound: the first load and 3 more. Before the stop was seen, the log had no line of it.
    auto before_stop = std::chrono::steady_clock::now();
    ASSERT_TRUE(kill_each_load_until(
        program, "main", "loaded",
        [&] {
            if (logged(stopped_line("main")) > 0)
                return true;
            before_stop = std::chrono::steady_clock::now();
            return false;
        },
        kStartLimit + kStepLimit))
        << home_.program_log() << service_->reports_text();
    std::string log = home_.program_log();
    EXPECT_EQ(occurrences(log, lost_line("main")), 3u) << log;
    EXPECT_EQ(occurrences(log, stopped_line("main")), 1u) << log;
    EXPECT_EQ(loads(), 4u) << service_->reports_text();

    // The window shows the page that says so (its text, selected and copied as a user would).
    auto window = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(window);
    const std::string shown = shown_text(*window);
    EXPECT_NE(shown.find(kStoppedTitle), std::string::npos) << "the window shows: \"" << shown << "\"\n"
                                                            << home_.program_log();
    EXPECT_NE(shown.find(kStoppedMessage), std::string::npos) << shown;
    // Nothing loaded the page meanwhile, as far as the span surely has not passed since the stop.
    if (std::chrono::steady_clock::now() < before_stop + kReloadSpan) {
        EXPECT_EQ(loads(), 4u) << service_->reports_text();
    }
    EXPECT_TRUE(program.running());

    // Once the span has passed without another end, it is loaded again by itself, which counts: two
    // reloads more and it stops again.
    ASSERT_TRUE(wait_reports("main", "loaded", 5, kReloadSpan + kStartLimit)) << home_.program_log();
    EXPECT_GE(std::chrono::steady_clock::now() - before_stop, kReloadSpan);
    ASSERT_TRUE(stops_reach(2)) << home_.program_log() << service_->reports_text();
    log = home_.program_log();
    EXPECT_EQ(occurrences(log, back_line("main", "30 s passed without another end")), 1u) << log;
    EXPECT_EQ(occurrences(log, lost_line("main")), 5u) << log;
    EXPECT_EQ(loads(), 7u) << service_->reports_text();

    // Its button (which has the keyboard, once the page shows) loads it again; that load counts, and
    // the page stops again (at once, unless the machine was so slow that the loads before it have
    // left the span meanwhile).
    ASSERT_NE(shown_text(*window).find(kStoppedTitle), std::string::npos) << home_.program_log();
    desktop::press_keys(*window, {"Return"});
    ASSERT_TRUE(wait_reports("main", "loaded", 8, kStartLimit)) << home_.program_log();
    EXPECT_EQ(occurrences(home_.program_log(), back_line("main", "its button was pressed")), 1u)
        << home_.program_log();
    ASSERT_TRUE(stops_reach(3)) << home_.program_log() << service_->reports_text();

    // A second start hands over to this program, which loads the page again at once.
    const std::size_t before_second_start = loads();
    start_again();
    ASSERT_TRUE(wait_reports("main", "loaded", before_second_start + 1, kStartLimit)) << home_.program_log();
    log = home_.program_log();
    EXPECT_EQ(occurrences(log, back_line("main", "the program was started again")), 1u) << log;
    EXPECT_EQ(occurrences(log, back_line("main", "30 s passed without another end")), 1u) << log;
    EXPECT_EQ(occurrences(log, stopped_line("main")), 3u) << log;
    ASSERT_TRUE(program.running()) << log;
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(kStepLimit), 0) << home_.program_log();
}

// The hidden player's page, its process killed at every load, stops as the main page does; its
// window stays hidden, and a second start loads its page again without showing it.
TEST_F(WebEngineTest, AHiddenPlayerWhosePageStopsStaysHiddenAndASecondStartBringsItBack) {
    serve();
    auto& program = start("program", kShortReloadSpan);
    ASSERT_TRUE(wait_reports("main", "confirmed", 1, kStartLimit))
        << home_.program_log() << service_->reports_text();
    ASSERT_TRUE(wait_reports("player", "ready", 1, kStartLimit))
        << home_.program_log() << service_->reports_text();
    ASSERT_TRUE(desktop::wait_window(kProduct, kStepLimit));

    ASSERT_TRUE(kill_each_load_until(
        program, "player", "page",
        [&] { return occurrences(home_.program_log(), stopped_line("player")) > 0; },
        kStartLimit + kStepLimit))
        << home_.program_log() << service_->reports_text();
    EXPECT_EQ(reports_of("player", "page").size(), 4u) << service_->reports_text();
    EXPECT_EQ(occurrences(home_.program_log(), lost_line("player")), 3u) << home_.program_log();
    EXPECT_TRUE(desktop::visible_windows(kPlayerWindowTitle).empty());

    start_again();
    auto back = wait_reports("player", "page", 5, kStartLimit);
    ASSERT_TRUE(back) << home_.program_log() << service_->reports_text();
    expect_whole_page(*back);
    const std::string log = home_.program_log();
    EXPECT_EQ(occurrences(log, back_line("player", "the program was started again")), 1u) << log;
    EXPECT_TRUE(desktop::visible_windows(kPlayerWindowTitle).empty()) << "the second start showed the player";
    EXPECT_EQ(reports_of("main", "page").size(), 1u) << "the main page was loaded again";
    EXPECT_EQ(occurrences(log, "web process of window \"main\""), 0u) << log;
    EXPECT_TRUE(program.running()) << log;
}

// ---- an unusable runtime folder -----------------------------------------------------------------

constexpr uid_t kNobody = 65534;

// What stands at $XDG_RUNTIME_DIR and why the program does not use it.
struct RuntimeCase {
    std::string name;
    std::string why;
    bool needs_root = false;
    // Started in a mount namespace of its own, with a read-only file system mounted at the folder.
    bool read_only = false;
    // The cache folder is open to everyone too, so that it cannot take the folder's place.
    bool open_cache = false;
};

std::ostream& operator<<(std::ostream& out, const RuntimeCase& c) {
    return out << c.name;
}

class UnusableRuntimeFolderTest : public WebEngineTest, public ::testing::WithParamInterface<RuntimeCase> {};

// Everything under `folder`, as paths, with the sockets marked.
std::vector<std::string> contents(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
         it.increment(error)) {
        found.push_back(it->path().string() + (it->is_socket() ? " (socket)" : ""));
    }
    return found;
}

// What the web engine and GTK put in a runtime folder (its proxies' sockets, its sandbox records, the
// settings' and the accessibility bus's sockets) that is found under `folder`.
std::vector<std::string> engine_files(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& path : contents(folder)) {
        const std::string name = fs::path(path).filename().string();
        if (path.ends_with(" (socket)") || name == "webkitgtk" || name == ".flatpak" || name == "dconf" ||
            name == "at-spi")
            found.push_back(path);
    }
    return found;
}

// The program is given a runtime folder it will not use: it says which and why, the web engine's
// sandbox and D-Bus proxies keep out of it too (nothing of theirs lands there), and the program starts
// with its page answering. What takes the folder's place is as private as it should have been: the
// cache folder, or, when that is open to everyone too, the program's own folder in /tmp, and the
// engine's sockets never land in a cache folder open to everyone.
TEST_P(UnusableRuntimeFolderTest, TheProgramPassesItOverTheEngineKeepsOutAndThePageAnswers) {
    const RuntimeCase& c = GetParam();
    if (c.needs_root && ::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    serve();
    const fs::path runtime = home_.root() / "unusable-runtime";
    const fs::path cache = home_.root() / "cache";
    if (c.open_cache) {
        ASSERT_EQ(::chmod(cache.c_str(), 0777), 0);
    }
    if (c.name == "a regular file") {
        std::ofstream(runtime) << "not a folder\n";
    } else {
        fs::create_directory(runtime);
        ASSERT_EQ(::chmod(runtime.c_str(), c.name.starts_with("open to everyone") ? 0777 : 0700), 0);
        if (c.name == "another user's") {
            ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
        }
    }
    auto env = home_.environment(service_->config_file());
    env["XDG_RUNTIME_DIR"] = runtime.string();
    std::vector<std::string> argv{program_path().string()};
    if (c.read_only) {
        if (run_command({"/usr/bin/unshare", "--mount", "--propagation", "private", "true"}).exit_code != 0)
            GTEST_SKIP() << "no mount namespace can be made here";
        argv = {"/usr/bin/unshare",
                "--mount",
                "--propagation",
                "private",
                "/bin/sh",
                "-c",
                "mount -t tmpfs -o ro,mode=0700 velune-read-only \"$XDG_RUNTIME_DIR\" && exec \"$0\"",
                program_path().string()};
    }
    programs_.emplace_back(argv, env, home_.root() / "program.out", home_.root() / "program.err");
    auto& program = programs_.back();

    auto confirmed = wait_reports("main", "confirmed", 1, kStartLimit);
    ASSERT_TRUE(confirmed) << home_.program_log() << service_->reports_text();
    EXPECT_EQ(confirmed->value("ok", false), true) << confirmed->dump();
    ASSERT_TRUE(wait_reports("player", "ready", 1, kStartLimit)) << service_->reports_text();
    const std::string log = home_.program_log();
    const std::string fallback = "/tmp/velune-" + std::to_string(::geteuid());
    EXPECT_NE(log.find("[warning] single instance: not using XDG_RUNTIME_DIR " + runtime.string() + ": " +
                       c.why + "; " + fallback + " serves"),
              std::string::npos)
        << log;
    const std::string own = fallback + "/runtime";
    EXPECT_NE(
        log.find("[warning] runtime folder: not using XDG_RUNTIME_DIR " + runtime.string() + ": " + c.why +
                 (c.open_cache ? "; nor the cache folder " + cache.string() +
                                     ": it is open to other users (mode 777); " + own
                               : "; the cache folder " + cache.string()) +
                 " serves in its place"),
        std::string::npos)
        << log;
    if (fs::is_directory(runtime)) {
        EXPECT_EQ(contents(runtime), std::vector<std::string>{}) << "the engine used the folder";
    }
    if (c.open_cache) {
        EXPECT_EQ(engine_files(cache), std::vector<std::string>{}) << "the engine used the cache folder";
    }
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(kStepLimit), 0) << log;
}

// Under Wayland the display's socket lies in the runtime folder: one the program passes over (here the
// compositor's own folder, opened to everyone once it listens) still gives the program and its web
// processes their display, and nothing of the engine's lands there beside the compositor's files;
// whether the cache folder takes its place or, when that is open to everyone, the program's own folder.
TEST_F(WebEngineTest, AWaylandDisplayInARuntimeFolderPassedOverStaysReachable) {
    serve();
    const fs::path cache = home_.root() / "cache";
    // The cache folder that cannot serve first: the one that serves then holds the engine's files.
    for (const bool open_cache : {true, false}) {
        SCOPED_TRACE(open_cache ? "the cache folder is open to everyone" : "the cache folder is private");
        const std::string name = open_cache ? "own" : "cache";
        ASSERT_EQ(::chmod(cache.c_str(), open_cache ? 0777 : 0700), 0);
        const fs::path runtime = home_.root() / ("wayland-runtime-" + name);
        WaylandCompositor compositor(runtime, dir_.path() / ("weston-" + name + ".log"));
        ASSERT_EQ(::chmod(runtime.c_str(), 0777), 0);
        const auto before = contents(runtime);
        const auto confirmed_before = reports_of("main", "confirmed").size();
        const auto ready_before = reports_of("player", "ready").size();
        programs_.push_back(start_program(home_, service_->config_file(), "program-" + name,
                                          compositor.client_environment(), {"DISPLAY"}));
        auto& program = programs_.back();

        auto confirmed = wait_reports("main", "confirmed", confirmed_before + 1, kStartLimit);
        ASSERT_TRUE(confirmed) << home_.program_log("program-" + name) << compositor.log()
                               << service_->reports_text();
        EXPECT_EQ(confirmed->value("ok", false), true) << confirmed->dump();
        auto ready = wait_reports("player", "ready", ready_before + 1, kStartLimit);
        ASSERT_TRUE(ready) << home_.program_log("program-" + name) << service_->reports_text();
        expect_whole_page(reports_of("player", "page").back());
        const std::string log = home_.program_log("program-" + name);
        EXPECT_NE(log.find("[warning] single instance: not using XDG_RUNTIME_DIR " + runtime.string() +
                           ": it is open to other users (mode 777)"),
                  std::string::npos)
            << log;
        const std::string serves =
            open_cache ? "/tmp/velune-" + std::to_string(::geteuid()) + "/runtime" : cache.string();
        EXPECT_NE(log.find(serves + " serves in its place"), std::string::npos) << log;
        EXPECT_EQ(contents(runtime), before) << "the engine used the folder";
        if (open_cache) {
            EXPECT_EQ(engine_files(cache), std::vector<std::string>{}) << "the engine used the cache folder";
        }
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait_exit(kStepLimit), 0) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRuntimeFolderTest,
    ::testing::Values(RuntimeCase{"a regular file", "cannot open it: Not a directory"},
                      RuntimeCase{"open to everyone", "it is open to other users (mode 777)"},
                      RuntimeCase{"another user's", "it belongs to uid 65534", true},
                      RuntimeCase{"read-only", "it takes no new files: Read-only file system", true, true},
                      RuntimeCase{"open to everyone, and so is the cache folder",
                                  "it is open to other users (mode 777)", false, false, true}),
    [](const ::testing::TestParamInfo<RuntimeCase>& case_info) {
        std::string name;
        for (char ch : case_info.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

}  // namespace
}  // namespace zephra_desktop::e2e
