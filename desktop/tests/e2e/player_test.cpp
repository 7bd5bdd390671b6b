// The two windows of the real program, driven from the demo pages with their keys as a person would
// press them: the player is prepared hidden, opens, goes fullscreen and back and hides when closed;
// the undecorated main window is minimised, maximised and closed from its page. The pages post every
// window event they receive to the demo service, whose report file gives the order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "harness.h"
#include "support/http_server.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

const std::string kPlayerTitle = kProduct + "播放器";

struct Geometry {
    int width = 0;
    int height = 0;
};

// The window's size as the X server has it.
std::optional<Geometry> window_geometry(const std::string& id) {
    auto result = run_command({"timeout", "20", "xdotool", "getwindowgeometry", "--shell", id});
    if (result.exit_code != 0)
        return std::nullopt;
    Geometry g;
    std::istringstream lines(result.out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("WIDTH=", 0) == 0)
            g.width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0)
            g.height = std::stoi(line.substr(7));
    }
    return g;
}

std::optional<Geometry> screen_geometry() {
    auto result = run_command({"timeout", "20", "xdotool", "getdisplaygeometry"});
    Geometry g;
    std::istringstream in(result.out);
    if (result.exit_code != 0 || !(in >> g.width >> g.height))
        return std::nullopt;
    return g;
}

class PlayerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    PlayerTest() : home_(dir_.path()) {}

    void start() {
        service_.emplace(dir_.path(), std::nullopt);
        program_.emplace(start_program(home_, service_->config_file(), "program"));
    }

    std::vector<Json> reports_of(const std::string& window, const std::string& event) const {
        return service_->reports_of(window, event);
    }
    // The window events the page of `window` received, as (name, payload), in order.
    std::vector<std::pair<std::string, Json>> events_of(const std::string& window) const {
        std::vector<std::pair<std::string, Json>> events;
        for (const auto& report : reports_of(window, "window-event"))
            events.emplace_back(report.value("name", ""), report.value("payload", Json()));
        return events;
    }
    // Waits until the page of `window` has received `count` window events.
    bool wait_events(const std::string& window, std::size_t count) const {
        return poll_until([&] { return events_of(window).size() >= count; }, kStepLimit);
    }
    // The payload of the last "desktop-player-fullscreen-changed" the page of `window` received; false
    // before the first, as the pages start.
    bool last_told(const std::string& window) const {
        bool told = false;
        for (const auto& [name, payload] : events_of(window)) {
            if (name == "desktop-player-fullscreen-changed")
                told = payload == Json(true);
        }
        return told;
    }
    // Waits until both pages were last told `fullscreen`. They learn a change when the window manager
    // makes it, which on a loaded machine may come after the command's bounded wait for it has ended
    // (the command then answers the state the window still had; see LateWindowManagerTest).
    bool wait_told(bool fullscreen) const {
        return poll_until(
            [&] { return last_told("main") == fullscreen && last_told("player") == fullscreen; }, kStepLimit);
    }
    // Waits for the outcome of the `nth` (from 1) call of `command` from the page of `window`.
    std::optional<Json> wait_command(const std::string& window, const std::string& command, std::size_t nth,
                                     std::chrono::milliseconds limit = kStepLimit) const {
        std::optional<Json> found;
        poll_until(
            [&] {
                std::size_t seen = 0;
                for (const auto& report : reports_of(window, "window-command")) {
                    if (report.value("command", "") == command && ++seen == nth) {
                        found = report;
                        return true;
                    }
                }
                return false;
            },
            limit);
        return found;
    }

    // Presses `key` in the window `id` until the page of `window` has reported its `nth` call of
    // `command`. Under load a press can reach the display before the page has the keyboard: a press
    // that changed nothing within a few seconds is repeated.
    std::optional<Json> press_for(const std::string& id, const std::string& key, const std::string& window,
                                  const std::string& command, std::size_t nth) const {
        const auto end = std::chrono::steady_clock::now() + kStepLimit;
        while (std::chrono::steady_clock::now() < end) {
            desktop::press_keys(id, {key});
            if (auto found = wait_command(window, command, nth, 8s))
                return found;
        }
        return std::nullopt;
    }

    // The program is up, its main page has reported readiness, and both pages' controls listen; the
    // player page loaded in its hidden, prewarmed window.
    void start_with_both_pages() {
        start();
        ASSERT_TRUE(service_->wait_report("window-controls-ready", kStartLimit,
                                          [](const Json& r) { return r.value("window", "") == "main"; }))
            << home_.program_log() << service_->reports_text();
        ASSERT_TRUE(service_->wait_report("window-controls-ready", kStartLimit,
                                          [](const Json& r) { return r.value("window", "") == "player"; }))
            << "the player was not prepared in advance\n"
            << home_.program_log() << service_->reports_text();
        // Prepared hidden: nothing on the screen yet.
        EXPECT_TRUE(desktop::visible_windows(kPlayerTitle).empty());
        auto ready = wait_command("player", "desktop_player_ready", 1);
        ASSERT_TRUE(ready);
        EXPECT_EQ((*ready)["value"], Json(nullptr));
        main_ = desktop::wait_window(kProduct, kStepLimit);
        ASSERT_TRUE(main_) << home_.program_log();
    }

    TempDir dir_{"velune-e2e-player"};
    ProgramHome home_;
    std::optional<DemoService> service_;
    std::optional<Process> program_;
    std::optional<std::string> main_;
};

const Json kRequest{
    {"videoId", 1}, {"launchMode", "online"}, {"initialPlayFrom", nullptr}, {"initialEpisodeIndex", nullptr}};

TEST_F(PlayerTest, DemoOpensThePlayerFullscreenAndBackAndClosingHidesIt) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_pages());
    auto screen = screen_geometry();
    ASSERT_TRUE(screen);

    ASSERT_TRUE(press_for(*main_, "p", "main", "desktop_open_player_window", 1)) << service_->reports_text();
    auto player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << home_.program_log() << service_->reports_text();
    ASSERT_TRUE(wait_events("main", 2)) << service_->reports_text();
    EXPECT_TRUE(desktop::screenshot(*player));

    // Fullscreen covers the whole screen; leaving it gives the window back its place. Each step goes on
    // once the pages were told of the last.
    ASSERT_TRUE(press_for(*player, "f", "player", "desktop_toggle_player_fullscreen", 1))
        << service_->reports_text();
    ASSERT_TRUE(wait_told(true)) << service_->reports_text();
    EXPECT_TRUE(poll_until(
        [&] {
            auto g = window_geometry(*player);
            return g && g->width == screen->width && g->height == screen->height;
        },
        kStepLimit));
    ASSERT_TRUE(press_for(*player, "f", "player", "desktop_toggle_player_fullscreen", 2))
        << service_->reports_text();
    ASSERT_TRUE(wait_told(false)) << service_->reports_text();

    // Closing the player hides it; the program keeps running.
    ASSERT_TRUE(press_for(*player, "w", "player", "desktop_control_player_window", 1))
        << service_->reports_text();
    EXPECT_TRUE(desktop::wait_window_gone(kPlayerTitle, kStepLimit)) << service_->reports_text();
    ASSERT_TRUE(wait_events("main", 6)) << service_->reports_text();
    const std::vector<std::pair<std::string, Json>> first{
        {"desktop-player-active-changed", true},
        {"desktop-player-open", kRequest},
        {"desktop-player-fullscreen-changed", true},
        {"desktop-player-fullscreen-changed", false},
        {"desktop-player-hide", nullptr},
        {"desktop-player-active-changed", false},
    };
    EXPECT_EQ(events_of("main"), first) << service_->reports_text();

    // Opened again and closed while fullscreen: the pages hear that fullscreen ended.
    ASSERT_TRUE(press_for(*main_, "p", "main", "desktop_open_player_window", 2)) << service_->reports_text();
    player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << service_->reports_text();
    ASSERT_TRUE(press_for(*player, "f", "player", "desktop_toggle_player_fullscreen", 3))
        << service_->reports_text();
    ASSERT_TRUE(wait_told(true)) << service_->reports_text();
    ASSERT_TRUE(press_for(*player, "w", "player", "desktop_control_player_window", 2))
        << service_->reports_text();
    EXPECT_TRUE(desktop::wait_window_gone(kPlayerTitle, kStepLimit)) << service_->reports_text();
    ASSERT_TRUE(wait_events("main", 12)) << service_->reports_text();
    auto events = events_of("main");
    const std::vector<std::pair<std::string, Json>> second{
        {"desktop-player-active-changed", true},
        {"desktop-player-open", kRequest},
        {"desktop-player-fullscreen-changed", true},
        {"desktop-player-hide", nullptr},
    };
    ASSERT_EQ(events.size(), 12u) << service_->reports_text();
    EXPECT_EQ(std::vector(events.begin() + 6, events.begin() + 10), second) << service_->reports_text();
    // The player is hidden once it has left fullscreen or the wait for the window manager has ended,
    // so the end of fullscreen may be told after the player went inactive.
    EXPECT_THAT(std::vector(events.begin() + 10, events.end()),
                ::testing::UnorderedElementsAre(
                    std::pair<std::string, Json>{"desktop-player-fullscreen-changed", false},
                    std::pair<std::string, Json>{"desktop-player-active-changed", false}))
        << service_->reports_text();
    // The player page heard the same, in the same order.
    EXPECT_TRUE(wait_events("player", 12)) << service_->reports_text();
    EXPECT_EQ(events_of("player"), events_of("main")) << service_->reports_text();
    EXPECT_TRUE(program_->running()) << home_.program_log();
}

TEST_F(PlayerTest, MainWindowIsMinimisedMaximisedAndClosedFromItsPage) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_pages());
    auto screen = screen_geometry();
    ASSERT_TRUE(screen);
    auto before = window_geometry(*main_);
    ASSERT_TRUE(before);

    // The answers (the state reached) are checked on the fake platform; here the window itself is:
    // on a loaded machine the window manager may take longer than the backend's bounded wait.
    ASSERT_TRUE(press_for(*main_, "m", "main", "desktop_control_main_window", 1)) << service_->reports_text();
    EXPECT_TRUE(poll_until(
        [&] {
            auto g = window_geometry(*main_);
            return g && g->width == screen->width;
        },
        kStepLimit));
    ASSERT_TRUE(press_for(*main_, "m", "main", "desktop_control_main_window", 2)) << service_->reports_text();
    EXPECT_TRUE(poll_until(
        [&] {
            auto g = window_geometry(*main_);
            return g && g->width == before->width && g->height == before->height;
        },
        kStepLimit));

    // Minimised from its page; the player's way back brings it forward again.
    ASSERT_TRUE(press_for(*main_, "p", "main", "desktop_open_player_window", 1)) << service_->reports_text();
    auto player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << service_->reports_text();
    ASSERT_TRUE(press_for(*main_, "n", "main", "desktop_control_main_window", 3)) << service_->reports_text();
    EXPECT_TRUE(desktop::wait_window_gone(kProduct, kStepLimit));
    ASSERT_TRUE(press_for(*player, "b", "player", "desktop_return_to_main_window", 1))
        << service_->reports_text();
    EXPECT_TRUE(desktop::wait_window(kProduct, kStepLimit)) << service_->reports_text();
    EXPECT_TRUE(poll_until(
        [&] {
            auto events = events_of("main");
            return !events.empty() &&
                   events.back() == std::pair<std::string, Json>{"desktop-main-open-home", Json::object()};
        },
        kStepLimit))
        << service_->reports_text();
    EXPECT_TRUE(desktop::visible_windows(kPlayerTitle).size() == 1) << "the player stays where it was";

    // Closed from its page with no tray icon on this desktop: as the window manager's close, it is
    // minimised, so the window is still there to bring back, and the program stays.
    auto closed = press_for(*main_, "w", "main", "desktop_control_main_window", 4);
    ASSERT_TRUE(closed) << service_->reports_text();
    EXPECT_EQ((*closed)["value"], false) << closed->dump();
    EXPECT_TRUE(desktop::wait_window_gone(kProduct, kStepLimit));
    EXPECT_TRUE(desktop::window_exists(*main_)) << "the main window is stranded";
    EXPECT_TRUE(poll_until(
        [&] { return desktop::net_wm_state(*main_).find("_NET_WM_STATE_HIDDEN") != std::string::npos; },
        kStepLimit))
        << desktop::net_wm_state(*main_);
    // A task bar's click brings it back.
    run_command({"timeout", "20", "xdotool", "windowactivate", *main_});
    EXPECT_TRUE(desktop::wait_window(kProduct, kStepLimit)) << "the main window cannot be brought back";
    EXPECT_TRUE(program_->running()) << home_.program_log();
}

// Fullscreen then close pressed 1 ms apart: the close arrives while the toggle waits for the window
// manager and takes effect after it, so the pages hear the steps in order and the player is not
// fullscreen when it is shown again. Whatever the window manager's delay, the pages end up told the
// state the player is in.
TEST_F(PlayerTest, FullscreenThenCloseAMillisecondApartTakeEffectInOrder) {
    ASSERT_NO_FATAL_FAILURE(start_with_both_pages());
    ASSERT_TRUE(press_for(*main_, "p", "main", "desktop_open_player_window", 1)) << service_->reports_text();
    auto player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << home_.program_log() << service_->reports_text();
    ASSERT_TRUE(wait_events("main", 2)) << service_->reports_text();

    // Both keys or neither reach the page: a press that changed nothing is repeated.
    std::optional<Json> toggled;
    std::optional<Json> closed;
    const auto end = std::chrono::steady_clock::now() + kStepLimit;
    while (!closed && std::chrono::steady_clock::now() < end) {
        desktop::press_keys(*player, {"f", "w"}, 1ms);
        closed = wait_command("player", "desktop_control_player_window", 1, 8s);
    }
    ASSERT_TRUE(closed) << service_->reports_text();
    toggled = wait_command("player", "desktop_toggle_player_fullscreen", 1);
    ASSERT_TRUE(toggled) << service_->reports_text();
    EXPECT_EQ((*closed)["value"], false) << closed->dump();
    EXPECT_TRUE(desktop::wait_window_gone(kPlayerTitle, kStepLimit)) << service_->reports_text();
    using Event = std::pair<std::string, Json>;
    const Event active{"desktop-player-active-changed", true};
    const Event open{"desktop-player-open", kRequest};
    const Event hide{"desktop-player-hide", nullptr};
    const Event inactive{"desktop-player-active-changed", false};
    const Event fullscreen{"desktop-player-fullscreen-changed", true};
    const Event windowed{"desktop-player-fullscreen-changed", false};
    const bool in_time = (*toggled)["value"] == Json(true);
    if (in_time) {
        // The window manager made the player fullscreen within the toggle's wait: the close came after
        // it. The player is hidden once it has left fullscreen or that wait has ended, so the end of
        // fullscreen may be told after the player went inactive.
        ASSERT_TRUE(wait_events("main", 6)) << service_->reports_text();
        auto events = events_of("main");
        ASSERT_EQ(events.size(), 6u) << service_->reports_text();
        EXPECT_EQ(std::vector(events.begin(), events.begin() + 4),
                  (std::vector<Event>{active, open, fullscreen, hide}))
            << service_->reports_text();
        EXPECT_THAT(std::vector(events.begin() + 4, events.end()),
                    ::testing::UnorderedElementsAre(windowed, inactive))
            << service_->reports_text();
    } else {
        // A loaded machine: the window manager had not answered within the toggle's wait, which then
        // answered the state the player still had; the close took effect after that answer.
        EXPECT_EQ((*toggled)["value"], false) << toggled->dump();
        ASSERT_TRUE(wait_events("main", 4)) << service_->reports_text();
        auto events = events_of("main");
        std::erase_if(events, [](const Event& e) { return e.first == "desktop-player-fullscreen-changed"; });
        EXPECT_EQ(events, (std::vector<Event>{active, open, hide, inactive})) << service_->reports_text();
    }
    EXPECT_TRUE(poll_until([&] { return events_of("player") == events_of("main"); }, kStepLimit))
        << service_->reports_text();

    // Shown again: what the pages were last told is what the player is, not fullscreen: the close
    // asked to leave fullscreen after the toggle asked for it, whenever the window manager granted that.
    // The next toggle goes the other way.
    ASSERT_TRUE(press_for(*main_, "p", "main", "desktop_open_player_window", 2)) << service_->reports_text();
    player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << service_->reports_text();
    auto is_fullscreen = [&] {
        return desktop::net_wm_state(*player).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    };
    EXPECT_TRUE(poll_until(
        [&] {
            const bool now = is_fullscreen();
            return last_told("main") == now && last_told("player") == now;
        },
        kStepLimit))
        << desktop::net_wm_state(*player) << service_->reports_text();
    const bool shown_fullscreen = is_fullscreen();
    EXPECT_FALSE(shown_fullscreen) << desktop::net_wm_state(*player);
    ASSERT_TRUE(press_for(*player, "f", "player", "desktop_toggle_player_fullscreen", 2))
        << service_->reports_text();
    EXPECT_TRUE(wait_told(!shown_fullscreen)) << service_->reports_text();
    EXPECT_EQ(is_fullscreen(), !shown_fullscreen) << desktop::net_wm_state(*player);
    EXPECT_TRUE(program_->running()) << home_.program_log();
}

// The player driven from its pages alone (the "player" fixture), on both kinds of display: an X server
// with a window manager, and a Wayland compositor whose output leaves less than the player's minimum
// size once its panel is taken (weston's headless output: 1024 x 640, 608 high when maximized). The
// player opens maximized, goes fullscreen and back, hides, opens again with a dialog over it, and a
// second start hands over to the first; the program stays up and logs no critical of its own.
enum class Display { X, Wayland };

class PlayerOnEachDisplayTest : public ::testing::TestWithParam<Display> {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    PlayerOnEachDisplayTest() : home_(dir_.path()) {}

    std::optional<Json> report_of(const std::string& window, const std::string& event,
                                  const std::function<bool(const Json&)>& also = {}) const {
        return service_->wait_report(event, kStepLimit, [&](const Json& r) {
            return r.value("window", "") == window && (!also || also(r));
        });
    }
    std::vector<std::pair<std::string, Json>> events_of(const std::string& window) const {
        std::vector<std::pair<std::string, Json>> events;
        for (const auto& report : service_->reports()) {
            if (report.is_object() && report.value("window", "") == window &&
                report.value("event", "") == "window-event")
                events.emplace_back(report.value("name", ""), report.value("payload", Json()));
        }
        return events;
    }
    // The environment of a program on the case's display: for Wayland, a weston of the case's own.
    struct DisplayEnvironment {
        std::map<std::string, std::string> set;
        std::vector<std::string> unset;
    };
    DisplayEnvironment open_display() {
        if (GetParam() != Display::Wayland)
            return {};
        compositor_.emplace(home_.root() / "runtime", dir_.path() / "weston.log");
        return {compositor_->client_environment(), {"DISPLAY"}};
    }
    std::string log() const {
        std::string text = home_.program_log() + home_.program_log("second") + service_->reports_text();
        if (compositor_)
            text += compositor_->log();
        return text;
    }

    TempDir dir_{"velune-e2e-player-display"};
    ProgramHome home_;
    std::optional<WaylandCompositor> compositor_;
    std::optional<DemoService> service_;
};

TEST_P(PlayerOnEachDisplayTest, OpensFullscreenAndBackHidesAndOutlivesADialogAndASecondStart) {
    const auto [env, unset] = open_display();
    service_.emplace(dir_.path(), web_fixture("player", dir_.path()));
    Process program = start_program(home_, service_->config_file(), "program", env, unset);

    auto opened = service_->wait_report("opened", kStartLimit);
    ASSERT_TRUE(opened) << log();
    EXPECT_EQ((*opened)["ok"], true) << opened->dump();
    auto shown = report_of("player", "shown", [](const Json& r) { return r.value("nth", 0) == 1; });
    ASSERT_TRUE(shown) << log();
    const Json& at_first = (*shown)["size"];
    EXPECT_GT(at_first.value("width", 0), 0) << shown->dump();
    EXPECT_LE(at_first.value("height", 0), at_first.value("screenHeight", 0)) << shown->dump();

    // Fullscreen covers the whole screen; back, the window is its maximized self again. Each toggle
    // answers the state reached: the new one, which the page then reads too, or the old one when the
    // window manager made the change only after the program's wait for it (a loaded machine; it may
    // make it before the page reads). The page is told of the change either way, and goes on once it
    // was.
    auto fullscreen = report_of("player", "fullscreen");
    ASSERT_TRUE(fullscreen) << log();
    EXPECT_EQ((*fullscreen)["ok"], true) << fullscreen->dump();
    ASSERT_TRUE((*fullscreen)["value"].is_boolean()) << fullscreen->dump();
    if ((*fullscreen)["value"] == Json(true)) {
        EXPECT_EQ((*fullscreen)["rightAfter"], true) << fullscreen->dump();
    }
    EXPECT_EQ((*fullscreen)["told"], true) << fullscreen->dump();
    const Json& whole = (*fullscreen)["size"];
    EXPECT_EQ(whole.value("width", 0), whole.value("screenWidth", -1)) << fullscreen->dump();
    EXPECT_EQ(whole.value("height", 0), whole.value("screenHeight", -1)) << fullscreen->dump();
    auto windowed = report_of("player", "windowed");
    ASSERT_TRUE(windowed) << log();
    EXPECT_EQ((*windowed)["ok"], true) << windowed->dump();
    ASSERT_TRUE((*windowed)["value"].is_boolean()) << windowed->dump();
    if ((*windowed)["value"] == Json(false)) {
        EXPECT_EQ((*windowed)["rightAfter"], false) << windowed->dump();
    }
    EXPECT_EQ((*windowed)["told"], false) << windowed->dump();
    EXPECT_EQ((*windowed)["size"], at_first) << windowed->dump();

    // Hidden by its page, then opened again by the main page.
    auto closed = report_of("player", "closed");
    ASSERT_TRUE(closed) << log();
    EXPECT_EQ((*closed)["ok"], true) << closed->dump();
    ASSERT_TRUE(report_of("player", "shown", [](const Json& r) { return r.value("nth", 0) == 2; })) << log();
    // A request made while the player page still loads is announced once more when the page is ready.
    auto main_events = [&] {
        auto events = events_of("main");
        if (events.size() >= 3 && events[2] == events[1])
            events.erase(events.begin() + 2);
        return events;
    };
    ASSERT_TRUE(poll_until([&] { return main_events().size() >= 8; }, kStepLimit)) << log();
    const std::vector<std::pair<std::string, Json>> expected{
        {"desktop-player-active-changed", true},
        {"desktop-player-open", kRequest},
        {"desktop-player-fullscreen-changed", true},
        {"desktop-player-fullscreen-changed", false},
        {"desktop-player-hide", nullptr},
        {"desktop-player-active-changed", false},
        {"desktop-player-active-changed", true},
        {"desktop-player-open", kRequest},
    };
    EXPECT_EQ(main_events(), expected) << log();

    // A folder dialog over the shown player: the second call finds it open.
    auto dialog = report_of("player", "dialog");
    ASSERT_TRUE(dialog) << log();
    EXPECT_EQ((*dialog)["value"], Json("`desktop_choose_download_directory` already has its dialog open"))
        << dialog->dump();

    // A second start hands over to the first and ends with 0; the first stays up.
    Process second = start_program(home_, service_->config_file(), "second", env, unset);
    EXPECT_EQ(second.wait_exit(kStartLimit), 0) << log();
    EXPECT_TRUE(program.running()) << log();
    EXPECT_EQ(criticals_of_the_program(home_.program_log()), std::vector<std::string>{}) << log();
    EXPECT_EQ(criticals_of_the_program(home_.program_log("second")), std::vector<std::string>{}) << log();
    // Only the first instance's pages ever loaded: one main page and one player page.
    const auto reports = service_->reports();
    EXPECT_EQ(std::count_if(reports.begin(), reports.end(),
                            [](const Json& r) { return r.is_object() && r.value("event", "") == "loaded"; }),
              2)
        << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, PlayerOnEachDisplayTest, ::testing::Values(Display::X, Display::Wayland),
                         [](const ::testing::TestParamInfo<Display>& param) {
                             return param.param == Display::X ? std::string("X") : std::string("Wayland");
                         });

// The steps of the "late-fullscreen" page, handed out one per request: the page asks for its next step
// and the answer waits until the test gives one.
class PageSteps {
  public:
    PageSteps() {
        server_.route("/next", [this](const testing::RecordedRequest&, testing::Responder& out) {
            std::unique_lock lock(mutex_);
            ++asked_;
            changed_.notify_all();
            changed_.wait_for(lock, 2 * kStepLimit, [&] { return ended_ || !steps_.empty(); });
            std::string step = "end";
            if (!steps_.empty()) {
                step = steps_.front();
                steps_.pop_front();
            }
            lock.unlock();
            out.send(200, {{"Access-Control-Allow-Origin", "*"}, {"Content-Type", "text/plain"}}, step);
        });
    }
    ~PageSteps() {
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
        }
        changed_.notify_all();
        server_.stop();
    }
    std::string url() const { return server_.url("/next"); }
    void give(std::string step) {
        {
            std::lock_guard lock(mutex_);
            steps_.push_back(std::move(step));
        }
        changed_.notify_all();
    }
    // The page has asked for its `nth` step: it is idle, waiting for it.
    bool wait_asked(std::size_t nth) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kStepLimit, [&] { return asked_ >= nth; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> steps_;
    std::size_t asked_ = 0;
    bool ended_ = false;
    testing::HttpServer server_;
};

// The window manager (or compositor) stopped while it lives, as one that is busy elsewhere: it answers
// nothing until it runs again.
class StoppedWindowManager {
  public:
    explicit StoppedWindowManager(pid_t pid) : pid_(pid), since_(std::chrono::steady_clock::now()) {
        EXPECT_EQ(::kill(pid_, SIGSTOP), 0);
    }
    ~StoppedWindowManager() { ::kill(pid_, SIGCONT); }
    StoppedWindowManager(const StoppedWindowManager&) = delete;
    StoppedWindowManager& operator=(const StoppedWindowManager&) = delete;
    // Keeps it stopped until `length` has passed since it was stopped.
    void hold_for(std::chrono::milliseconds length) const { std::this_thread::sleep_until(since_ + length); }

  private:
    pid_t pid_;
    std::chrono::steady_clock::time_point since_;
};

// A round trip through the X window manager: it takes the requests of every client in the order the X
// server received them, so once it has changed the number of desktops as asked here, it has taken every
// request the program made before. The number goes back and forth between 1 and 2.
bool window_manager_round_trip() {
    auto desktops = []() -> std::optional<int> {
        auto read = run_command({"timeout", "20", "xprop", "-root", "_NET_NUMBER_OF_DESKTOPS"});
        const auto equals = read.out.rfind('=');
        if (read.exit_code != 0 || equals == std::string::npos)
            return std::nullopt;
        return std::atoi(read.out.c_str() + equals + 1);
    };
    const auto now = desktops();
    if (!now)
        return false;
    const int next = *now == 1 ? 2 : 1;
    if (run_command({"timeout", "20", "xdotool", "set_num_desktops", std::to_string(next)}).exit_code != 0)
        return false;
    return poll_until([&] { return desktops() == next; }, kStepLimit, 20ms);
}

class LateWindowManagerTest : public PlayerOnEachDisplayTest {
  protected:
    std::vector<bool> fullscreen_events_of(const std::string& window) const {
        std::vector<bool> told;
        for (const auto& [name, payload] : events_of(window)) {
            if (name == "desktop-player-fullscreen-changed")
                told.push_back(payload.is_boolean() && payload.get<bool>());
        }
        return told;
    }
    std::optional<Json> step_report(const std::string& event, std::size_t nth) const {
        return report_of("player", event, [nth](const Json& r) { return r.value("nth", 0u) == nth; });
    }
    // The window manager (or compositor) of the case's display.
    pid_t window_manager() const {
        if (compositor_)
            return compositor_->pid();
        if (const char* pid = std::getenv("VELUNE_WINDOW_MANAGER_PID"); pid != nullptr)
            return static_cast<pid_t>(std::atol(pid));
        return -1;
    }
    // The program on the case's display with the page that takes its steps from `steps`.
    Process start_with_steps(const PageSteps& steps) {
        const auto [env, unset] = open_display();
        const fs::path web = web_fixture("late-fullscreen", dir_.path());
        std::ofstream(web / "steps.json") << Json{{"url", steps.url()}}.dump();
        service_.emplace(dir_.path(), web);
        return start_program(home_, service_->config_file(), "program", env, unset);
    }
};

// The window manager stopped for 1.5 s around the player page's fullscreen toggle, each way: the toggle
// answers the state the window is still in, as the page reads it right after; once the window manager
// runs again and makes the change, both pages hear of it, once, so the last event each received is
// the state the player page reads.
TEST_P(LateWindowManagerTest, AFullscreenGrantedLateReachesBothPages) {
    PageSteps steps;
    Process program = start_with_steps(steps);
    const pid_t manager = window_manager();
    ASSERT_GT(manager, 0) << "no window manager to hold back";
    ASSERT_TRUE(service_->wait_report("shown", kStartLimit)) << log();

    std::size_t nth = 0;
    std::vector<bool> told;
    for (const bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "entering fullscreen" : "leaving fullscreen");
        ASSERT_TRUE(steps.wait_asked(nth + 1)) << log();
        std::optional<Json> toggled;
        {
            StoppedWindowManager stopped(manager);
            steps.give("toggle");
            toggled = step_report("toggled", ++nth);
            stopped.hold_for(1500ms);
        }
        ASSERT_TRUE(toggled) << log();
        EXPECT_EQ((*toggled)["answer"], (Json{{"ok", true}, {"value", !entering}})) << toggled->dump();
        EXPECT_EQ((*toggled)["rightAfter"], (*toggled)["answer"]) << toggled->dump();

        // The window manager makes the change now.
        std::optional<Json> state;
        poll_until(
            [&] {
                steps.give("state");
                state = step_report("state", ++nth);
                return !state || (*state)["state"] == Json{{"ok", true}, {"value", entering}};
            },
            kStepLimit, 0ms);
        ASSERT_TRUE(state) << log();
        ASSERT_EQ((*state)["state"], (Json{{"ok", true}, {"value", entering}})) << log();

        told.push_back(entering);
        for (const std::string window : {"main", "player"}) {
            EXPECT_TRUE(poll_until([&] { return fullscreen_events_of(window) == told; }, kStepLimit))
                << window << " page: the last fullscreen event it received is not the state\n"
                << log();
        }
        if (HasFailure())
            return;
    }
    steps.give("end");
    EXPECT_TRUE(program.running()) << log();
}

// The same on an X display only, where a round trip through the window manager tells when it has taken
// the program's requests.
class LateXWindowManagerTest : public LateWindowManagerTest {};

// The window manager stopped for 2 s while the player page asks for fullscreen and then for none, back
// to back: both answer false, as nothing changed within either wait. Once the window manager runs again
// and grants the first request late, the last request wins: the player ends not fullscreen and stays
// so, and the pages heard each change the window went through once (both, or none when the window
// manager took the two requests before the program saw the first's effect).
TEST_P(LateXWindowManagerTest, TheLastFullscreenRequestWinsOverALateGrant) {
    PageSteps steps;
    Process program = start_with_steps(steps);
    const pid_t manager = window_manager();
    ASSERT_GT(manager, 0) << "no window manager to hold back";
    ASSERT_TRUE(service_->wait_report("shown", kStartLimit)) << log();
    auto player = desktop::wait_window(kPlayerTitle, kStepLimit);
    ASSERT_TRUE(player) << log();
    auto is_fullscreen = [&] {
        return desktop::net_wm_state(*player).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
    };

    std::size_t nth = 1;
    ASSERT_TRUE(steps.wait_asked(nth)) << log();
    std::optional<Json> asked;
    {
        StoppedWindowManager stopped(manager);
        steps.give("set-then-unset");
        asked = step_report("set-then-unset", nth);
        stopped.hold_for(2000ms);
    }
    ASSERT_TRUE(asked) << log();
    EXPECT_EQ((*asked)["first"], (Json{{"ok", true}, {"value", false}})) << asked->dump();
    EXPECT_EQ((*asked)["second"], (Json{{"ok", true}, {"value", false}})) << asked->dump();

    // Twice: once the window manager has taken the two requests, and once more after anything the
    // program asked again meanwhile.
    for (const char* round : {"after the late grant", "and later"}) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(window_manager_round_trip()) << log();
        EXPECT_TRUE(poll_until([&] { return !is_fullscreen(); }, kStepLimit))
            << "the late grant stayed: " << desktop::net_wm_state(*player) << log();
        std::optional<Json> state;
        EXPECT_TRUE(poll_until(
            [&] {
                steps.give("state");
                state = step_report("state", ++nth);
                if (!state)
                    return true;
                for (const std::string window : {"main", "player"}) {
                    const auto told = fullscreen_events_of(window);
                    if (told != std::vector<bool>{} && told != std::vector<bool>{true, false})
                        return false;
                }
                return (*state)["state"] == Json{{"ok", true}, {"value", false}};
            },
            kStepLimit, 0ms))
            << log();
        ASSERT_TRUE(state) << log();
        EXPECT_EQ((*state)["state"], (Json{{"ok", true}, {"value", false}})) << log();
        for (const std::string window : {"main", "player"}) {
            const auto told = fullscreen_events_of(window);
            EXPECT_TRUE(told == std::vector<bool>{} || told == (std::vector<bool>{true, false}))
                << window << " page was told " << ::testing::PrintToString(told) << "\n"
                << log();
        }
        if (HasFailure())
            return;
    }
    steps.give("end");
    EXPECT_TRUE(program.running()) << log();
}

// Two toggles asked at once: the second runs as soon as the first has its answer, which on Wayland is
// before the window has committed the fullscreen state it was given. It still takes effect (a
// compositor that compared it with the state before would drop it as changing nothing: weston does),
// so the player ends where it began, and the pages were told each change once.
TEST_P(LateWindowManagerTest, TwoTogglesAtOnceEndWhereTheyBegan) {
    PageSteps steps;
    Process program = start_with_steps(steps);
    ASSERT_TRUE(service_->wait_report("shown", kStartLimit)) << log();

    std::size_t nth = 1;
    steps.give("toggle-twice");
    auto toggled = step_report("toggled-twice", nth);
    ASSERT_TRUE(toggled) << log();
    EXPECT_EQ((*toggled)["first"]["ok"], true) << toggled->dump();
    EXPECT_EQ((*toggled)["second"]["ok"], true) << toggled->dump();
    // When the first reached fullscreen within its wait, the second asked to leave it; otherwise (a
    // window manager slower than the wait) the second read the state as it then was.
    const bool first_reached = (*toggled)["first"]["value"] == Json(true);
    std::optional<bool> state;
    poll_until(
        [&] {
            steps.give("state");
            auto read = step_report("state", ++nth);
            if (!read) {
                state.reset();
                return true;
            }
            state = (*read)["state"]["value"] == Json(true);
            return !first_reached || !*state;
        },
        kStepLimit, 0ms);
    ASSERT_TRUE(state) << log();
    if (first_reached) {
        EXPECT_FALSE(*state) << "the second toggle was lost\n" << log();
    }
    for (const std::string window : {"main", "player"}) {
        EXPECT_TRUE(poll_until(
            [&] {
                auto told = fullscreen_events_of(window);
                return (told.empty() ? false : told.back()) == *state;
            },
            kStepLimit))
            << window << " page: the last fullscreen event it received is not the state\n"
            << log();
    }
    if (first_reached) {
        EXPECT_EQ(fullscreen_events_of("player"), (std::vector<bool>{true, false})) << log();
    }
    steps.give("end");
    EXPECT_TRUE(program.running()) << log();
}

INSTANTIATE_TEST_SUITE_P(Displays, LateWindowManagerTest, ::testing::Values(Display::X, Display::Wayland),
                         [](const ::testing::TestParamInfo<Display>& param) {
                             return param.param == Display::X ? std::string("X") : std::string("Wayland");
                         });

INSTANTIATE_TEST_SUITE_P(Displays, LateXWindowManagerTest, ::testing::Values(Display::X),
                         [](const ::testing::TestParamInfo<Display>&) { return std::string("X"); });

}  // namespace
}  // namespace zephra_desktop::e2e
