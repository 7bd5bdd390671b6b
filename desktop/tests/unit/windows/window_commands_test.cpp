// The window commands as the pages call them (through the command handler and its authority) on the
// fake platform: who may call what, the answers and error texts, and the events both pages receive,
// in order.
#include "windows/window_commands.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "shell/tray.h"
#include "support/player_request.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::window_commands {
namespace {

using nlohmann::json;
using testing::player_request;
using testing::ShellFixture;

constexpr const char* kMainPage = "zephra://localhost/index.html";
constexpr const char* kPlayerPage = "zephra://localhost/index.html?desktopWindow=player";
const std::string kFullscreenRefusal = "player fullscreen can only be controlled by the player window";

using Events = std::vector<std::pair<std::string, json>>;

class WindowCommandTable : public ::testing::Test {
  protected:
    explicit WindowCommandTable(bool with_main = true) {
        shell.platform.monitors = {platform::Monitor{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0}};
        shell.make_app();
        if (with_main) {
            shell.open_window("main");
            main()->visible = true;
            main()->focused = true;
        }
    }

    std::shared_ptr<testing::FakeWindow> main() { return shell.platform.fake_window("main"); }
    std::shared_ptr<testing::FakeWindow> player() { return shell.platform.fake_window("player"); }
    player::PlayerState& state() { return *shell.app->desktop_state().player_state; }

    testing::FakePlatform::CommandOutcome call(const std::string& label, const std::string& command,
                                               json payload = json::object()) {
        auto outcome = shell.platform.invoke(label, command, std::move(payload),
                                             label == "player" ? kPlayerPage : kMainPage);
        EXPECT_TRUE(shell.settled(outcome)) << command;
        return *outcome;
    }
    json ok(const std::string& label, const std::string& command, json payload = json::object()) {
        auto outcome = call(label, command, std::move(payload));
        EXPECT_TRUE(outcome.resolved) << command << ": " << outcome.value.dump();
        return outcome.value;
    }
    std::string refused(const std::string& label, const std::string& command, json payload = json::object()) {
        auto outcome = call(label, command, std::move(payload));
        EXPECT_FALSE(outcome.resolved) << command << ": " << outcome.value.dump();
        return outcome.value.is_string() ? outcome.value.get<std::string>() : outcome.value.dump();
    }
    // The player, built as the program builds it, hidden.
    void prewarm() { EXPECT_EQ(ok("main", "desktop_prewarm_player_window"), json(nullptr)); }
    Events events() {
        Events out;
        for (auto& e : shell.platform.emitted())
            out.emplace_back(e.name, e.payload);
        return out;
    }
    void clear() {
        shell.platform.clear_calls();
        // emitted() keeps everything: remember where this step starts.
        events_seen_ = shell.platform.emitted().size();
    }
    Events new_events() {
        auto all = events();
        return Events(all.begin() + static_cast<std::ptrdiff_t>(events_seen_), all.end());
    }
    // The window operations recorded since clear() ("main.hide", "player.set_fullscreen(true)", ...).
    std::vector<std::string> window_ops() {
        std::vector<std::string> ops;
        for (auto& c : shell.platform.calls()) {
            if (c.rfind("main.", 0) == 0 || c.rfind("player.", 0) == 0)
                ops.push_back(c);
        }
        return ops;
    }

    ShellFixture shell;
    std::size_t events_seen_ = 0;
};

// Every command that concerns one window refuses the other one before anything happens.
TEST_F(WindowCommandTable, WrongCallingWindowIsRefusedAndNothingChanges) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 1}}).is_null());
    clear();
    struct Case {
        const char* caller;
        const char* command;
        json payload;
        std::string error;
    };
    const Case cases[] = {
        {"player",
         "desktop_control_main_window",
         {{"action", "close"}},
         "main window controls can only be used by the main window"},
        {"player",
         "desktop_control_main_window",
         {{"action", "minimize"}},
         "main window controls can only be used by the main window"},
        {"main",
         "desktop_control_player_window",
         {{"action", "close"}},
         "player window controls can only be used by the player window"},
        {"main", "desktop_player_ready", json::object(),
         "player ready can only be sent by the player window"},
        {"main", "desktop_return_to_main_window", json::object(),
         "return to main can only be sent by the player window"},
        {"main", "desktop_set_player_fullscreen", {{"fullscreen", true}}, kFullscreenRefusal},
        {"main", "desktop_toggle_player_fullscreen", json::object(), kFullscreenRefusal},
        {"main", "desktop_player_fullscreen_state", json::object(), kFullscreenRefusal},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.caller) + " " + c.command);
        EXPECT_EQ(refused(c.caller, c.command, c.payload), c.error);
    }
    EXPECT_EQ(window_ops(), std::vector<std::string>{});
    EXPECT_TRUE(new_events().empty());
    EXPECT_TRUE(state().pending_open);
    EXPECT_FALSE(player()->fullscreen);
}

TEST_F(WindowCommandTable, WindowControlsOfBothWindows) {
    prewarm();
    struct Case {
        const char* caller;
        const char* command;
        std::string action;
        json answer;        // when resolved
        std::string error;  // when refused
        std::vector<std::string> ops;
    };
    const std::string main_control = "desktop_control_main_window";
    const std::string player_control = "desktop_control_player_window";
    const Case cases[] = {
        {"main", "desktop_control_main_window", "toggle-maximize", true, "", {"main.system_maximize"}},
        {"main", "desktop_control_main_window", "toggle-maximize", false, "", {"main.system_restore"}},
        {"main", "desktop_control_main_window", "minimize", false, "", {"main.minimize"}},
        {"main",
         "desktop_control_main_window",
         "Close",
         nullptr,
         "unsupported main window action: Close",
         {}},
        {"main", "desktop_control_main_window", "", nullptr, "unsupported main window action: ", {}},
        {"player", "desktop_control_player_window", "toggle-maximize", false, "", {"player.system_restore"}},
        {"player", "desktop_control_player_window", "minimize", false, "", {"player.minimize"}},
        {"player",
         "desktop_control_player_window",
         "maximize",
         nullptr,
         "unsupported player window action: maximize",
         {}},
    };
    // The player opens maximized at its first show (first start with size memory on).
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 1}}).is_null());
    ASSERT_TRUE(player()->maximized);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.action);
        clear();
        auto outcome = call(c.caller, c.command, {{"action", c.action}});
        if (c.error.empty()) {
            EXPECT_TRUE(outcome.resolved) << outcome.value.dump();
            EXPECT_EQ(outcome.value, c.answer);
        } else {
            EXPECT_FALSE(outcome.resolved);
            EXPECT_EQ(outcome.value, json(c.error));
        }
        auto ops = window_ops();
        // Only the changes: queries are not recorded.
        std::erase_if(ops, [](const std::string& op) {
            return op.ends_with(".set_focus") || op.ends_with(".unminimize");
        });
        EXPECT_EQ(ops, c.ops);
    }
    EXPECT_TRUE(main()->minimized);
    EXPECT_TRUE(player()->minimized);

    // Closing the main window saves the layouts and hides it; the player and its request stay.
    clear();
    EXPECT_EQ(ok("main", main_control, {{"action", "close"}}), false);
    EXPECT_FALSE(main()->visible);
    EXPECT_TRUE(std::filesystem::exists(shell.data_root() / "desktop-preferences.json"));
    EXPECT_TRUE(state().pending_open);
    EXPECT_TRUE(new_events().empty());

    // Closing the player clears its request and tells both pages.
    clear();
    EXPECT_EQ(ok("player", player_control, {{"action", "close"}}), false);
    EXPECT_FALSE(player()->visible);
    EXPECT_FALSE(state().pending_open);
    EXPECT_EQ(new_events(),
              (Events{{"desktop-player-hide", nullptr}, {"desktop-player-active-changed", false}}));
}

TEST_F(WindowCommandTable, WindowControlFailuresRejectWithTheirText) {
    prewarm();
    struct Case {
        const char* caller;
        const char* command;
        const char* action;
        const char* label;  // the window whose operation fails
        const char* op;
        std::string error;
    };
    const Case cases[] = {
        {"main", "desktop_control_main_window", "minimize", "main", "minimize",
         "failed to minimize main window: injected failure"},
        {"player", "desktop_control_player_window", "minimize", "player", "minimize",
         "failed to minimize player window: injected failure"},
        {"main", "desktop_control_main_window", "close", "main", "hide",
         "failed to hide main window: injected failure"},
        {"player", "desktop_control_player_window", "close", "player", "hide",
         "failed to hide player window: injected failure"},
        {"main", "desktop_control_main_window", "toggle-maximize", "main", "is_maximized",
         "injected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.action);
        auto window = shell.platform.fake_window(c.label);
        window->failures.set(c.op);
        EXPECT_EQ(refused(c.caller, c.command, {{"action", c.action}}), c.error);
        window->failures.clear(c.op);
    }
    // A native window that is gone.
    main()->gone = true;
    EXPECT_EQ(refused("main", "desktop_control_main_window", {{"action", "toggle-maximize"}}),
              "window is no longer available");
}

// The player's life through the commands: the answers and the events both pages receive, in order.
TEST_F(WindowCommandTable, PlayerLifeCycleWithFullscreenOnAndOff) {
    prewarm();
    ASSERT_TRUE(player());
    EXPECT_FALSE(player()->visible);
    clear();
    EXPECT_EQ(ok("main", "desktop_player_active"), false);
    // Nothing pending: the player is not touched, even when it is visible.
    player()->visible = true;
    EXPECT_EQ(ok("main", "desktop_focus_player_window"), false);
    EXPECT_EQ(window_ops(), std::vector<std::string>{});
    player()->visible = false;
    // The page finishes loading with nothing pending.
    EXPECT_EQ(ok("player", "desktop_player_ready"), json(nullptr));

    clear();
    EXPECT_EQ(ok("main", "desktop_open_player_window", {{"videoId", 42}}), json(nullptr));
    EXPECT_EQ(new_events(),
              (Events{{"desktop-player-active-changed", true}, {"desktop-player-open", player_request(42)}}));
    EXPECT_TRUE(player()->visible);
    EXPECT_EQ(ok("player", "desktop_player_active"), true);

    clear();
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), false);
    EXPECT_EQ(ok("player", "desktop_set_player_fullscreen", {{"fullscreen", false}}), false);
    EXPECT_EQ(ok("player", "desktop_set_player_fullscreen", {{"fullscreen", true}}), true);
    EXPECT_EQ(ok("player", "desktop_set_player_fullscreen", {{"fullscreen", true}}), false);
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), true);
    EXPECT_EQ(ok("player", "desktop_toggle_player_fullscreen"), false);
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), false);
    EXPECT_EQ(ok("player", "desktop_toggle_player_fullscreen"), true);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", true},
                                    {"desktop-player-fullscreen-changed", false},
                                    {"desktop-player-fullscreen-changed", true}}));
    EXPECT_TRUE(player()->fullscreen);

    // Back to the main window: the player stays as it is, its request too.
    clear();
    main()->minimized = true;
    EXPECT_EQ(ok("player", "desktop_return_to_main_window"), json(nullptr));
    EXPECT_EQ(new_events(), (Events{{"desktop-main-open-home", json::object()}}));
    EXPECT_FALSE(main()->minimized);
    EXPECT_TRUE(main()->focused);
    EXPECT_TRUE(player()->visible && player()->fullscreen);
    EXPECT_EQ(ok("main", "desktop_player_active"), true);
    EXPECT_EQ(ok("main", "desktop_focus_player_window"), true);
    EXPECT_TRUE(player()->focused);

    // Hiding a fullscreen player: the pages hear that it left fullscreen before it is hidden.
    clear();
    EXPECT_EQ(ok("player", "desktop_control_player_window", {{"action", "close"}}), false);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-hide", nullptr},
                                    {"desktop-player-fullscreen-changed", false},
                                    {"desktop-player-active-changed", false}}));
    EXPECT_FALSE(player()->visible);
    EXPECT_FALSE(player()->fullscreen);
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), false);
    EXPECT_EQ(ok("main", "desktop_player_active"), false);
    EXPECT_EQ(ok("main", "desktop_focus_player_window"), false);
    EXPECT_FALSE(player()->visible);

    // Opened again, it is not fullscreen; the ready page gets the request once more.
    clear();
    EXPECT_EQ(ok("main", "desktop_open_player_window", {{"videoId", 43}, {"launchMode", "offline"}}),
              json(nullptr));
    auto expected = player_request(43);
    expected["launchMode"] = "offline";
    EXPECT_EQ(ok("player", "desktop_player_ready"), expected);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-active-changed", true},
                                    {"desktop-player-open", expected},
                                    {"desktop-player-open", expected}}));
    EXPECT_FALSE(player()->fullscreen);
}

TEST_F(WindowCommandTable, ClosingTheFullscreenPlayerWindowHidesItLikeTheCommand) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    ASSERT_EQ(ok("player", "desktop_set_player_fullscreen", {{"fullscreen", true}}), true);
    clear();
    EXPECT_TRUE(
        shell.platform.fire("player", platform::WindowEvent{platform::WindowEvent::Kind::CloseRequested}));
    EXPECT_EQ(new_events(), (Events{{"desktop-player-hide", nullptr},
                                    {"desktop-player-fullscreen-changed", false},
                                    {"desktop-player-active-changed", false}}));
    EXPECT_FALSE(player()->visible || player()->fullscreen);
    EXPECT_FALSE(state().pending_open);
}

// The commands take effect one after the other: a close that arrives while the fullscreen toggle waits
// for the window manager runs after it, leaves fullscreen and hides the player, which is not
// fullscreen when next shown. A close from the window manager keeps the same order.
TEST_F(WindowCommandTable, CommandsArrivingDuringAStateWaitTakeEffectInOrder) {
    for (const bool from_window_manager : {false, true}) {
        SCOPED_TRACE(from_window_manager ? "closed by the window manager" : "closed by the page");
        prewarm();
        ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
        clear();
        shell.platform.window_manager_lag = true;
        auto toggled =
            shell.platform.invoke("player", "desktop_toggle_player_fullscreen", json::object(), kPlayerPage);
        std::shared_ptr<testing::FakePlatform::CommandOutcome> closed;
        if (from_window_manager) {
            EXPECT_TRUE(shell.platform.fire(
                "player", platform::WindowEvent{platform::WindowEvent::Kind::CloseRequested}));
        } else {
            closed = shell.platform.invoke("player", "desktop_control_player_window", {{"action", "close"}},
                                           kPlayerPage);
        }
        EXPECT_FALSE(toggled->settled) << "the toggle waits for the window manager";
        EXPECT_TRUE(new_events().empty()) << "nothing ran inside the wait";
        for (int turn = 0; turn < 10 && shell.platform.answer_window_manager(); ++turn) {
        }
        ASSERT_TRUE(toggled->settled);
        EXPECT_TRUE(toggled->resolved);
        EXPECT_EQ(toggled->value, true);
        if (closed) {
            ASSERT_TRUE(closed->settled);
            EXPECT_EQ(closed->value, false);
        }
        EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", true},
                                        {"desktop-player-hide", nullptr},
                                        {"desktop-player-fullscreen-changed", false},
                                        {"desktop-player-active-changed", false}}));
        EXPECT_FALSE(player()->visible);
        EXPECT_FALSE(player()->fullscreen);

        shell.platform.window_manager_lag = false;
        ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
        EXPECT_TRUE(player()->visible);
        EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), false);
        EXPECT_EQ(ok("player", "desktop_control_player_window", {{"action", "close"}}), false);
    }
}

// Without a tray icon the page's close does what the window manager's close does: it minimises the
// main window, which stays on the task bar, instead of hiding it where nothing could bring it back.
TEST_F(WindowCommandTable, ClosingTheMainWindowWithoutATrayIconMinimisesIt) {
    shell.platform.tray_icon_visible = false;
    clear();
    EXPECT_EQ(ok("main", "desktop_control_main_window", {{"action", "close"}}), false);
    EXPECT_TRUE(main()->visible);
    EXPECT_TRUE(main()->minimized);
    EXPECT_EQ(window_ops(), std::vector<std::string>{"main.minimize"});

    main()->failures.set("minimize");
    EXPECT_EQ(refused("main", "desktop_control_main_window", {{"action", "close"}}),
              "failed to minimize main window: injected failure");
}

// The answers of toggle-maximize and toggle-fullscreen are the states reached: where the window
// manager never answers, the state the window still is in.
TEST_F(WindowCommandTable, TogglesAnswerTheStateReached) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    player()->maximized = false;
    shell.platform.window_manager_lag = true;
    const std::vector<std::pair<std::string, std::string>> toggles = {
        {"main", "desktop_control_main_window"},
        {"player", "desktop_control_player_window"},
    };
    for (const auto& [label, command] : toggles) {
        SCOPED_TRACE(command);
        auto outcome = shell.platform.invoke(label, command, {{"action", "toggle-maximize"}},
                                             label == "player" ? kPlayerPage : kMainPage);
        EXPECT_FALSE(outcome->settled);
        shell.platform.pass_window_bound();
        ASSERT_TRUE(outcome->settled);
        EXPECT_EQ(outcome->value, false);
    }
    clear();
    auto fullscreen =
        shell.platform.invoke("player", "desktop_toggle_player_fullscreen", json::object(), kPlayerPage);
    shell.platform.pass_window_bound();
    ASSERT_TRUE(fullscreen->settled);
    EXPECT_EQ(fullscreen->value, false);
    EXPECT_TRUE(new_events().empty());

    // Toggling maximize on a minimised window shows it.
    shell.platform.window_manager_lag = false;
    main()->minimized = true;
    EXPECT_EQ(ok("main", "desktop_control_main_window", {{"action", "toggle-maximize"}}), true);
    EXPECT_FALSE(main()->minimized);
}

// A fullscreen the window manager grants after the toggle's wait has ended: the toggle answers the state
// the window is still in, which the page reads right after too; the change reaches both pages once, when
// the window manager makes it, so the next toggle goes the way the user means. The same for a change the
// window manager makes of its own accord.
TEST_F(WindowCommandTable, AFullscreenGrantedAfterTheWaitReachesThePagesOnce) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    for (const bool entering : {true, false}) {
        SCOPED_TRACE(entering ? "entering" : "leaving");
        clear();
        shell.platform.window_manager_lag = true;
        auto toggled =
            shell.platform.invoke("player", "desktop_toggle_player_fullscreen", json::object(), kPlayerPage);
        EXPECT_FALSE(toggled->settled);
        shell.platform.pass_window_bound_before_answer();
        ASSERT_TRUE(toggled->settled);
        EXPECT_TRUE(toggled->resolved) << toggled->value.dump();
        EXPECT_EQ(toggled->value, !entering);
        EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), !entering);
        EXPECT_TRUE(new_events().empty());

        EXPECT_TRUE(shell.platform.answer_window_manager());
        EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), entering);
        EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", entering}}));
    }

    shell.platform.window_manager_lag = false;
    clear();
    player()->apply_fullscreen(true);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", true}}));
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), true);
    EXPECT_EQ(ok("player", "desktop_toggle_player_fullscreen"), false);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", true},
                                    {"desktop-player-fullscreen-changed", false}}));
}

// Fullscreen on and then off, asked back to back while the window manager answers nothing: the second
// runs once the first has answered (nothing changed within its wait), finds the player windowed and
// answers false at once, and is still the last request. When the window manager grants the first one
// late, the player ends windowed, and both pages hear of each change once.
TEST_F(WindowCommandTable, OnThenOffBackToBackEndWindowedWhenTheWindowManagerGrantsLate) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    clear();
    shell.platform.window_manager_lag = true;
    auto on =
        shell.platform.invoke("player", "desktop_set_player_fullscreen", {{"fullscreen", true}}, kPlayerPage);
    auto off = shell.platform.invoke("player", "desktop_set_player_fullscreen", {{"fullscreen", false}},
                                     kPlayerPage);
    EXPECT_FALSE(on->settled);
    EXPECT_FALSE(off->settled) << "runs after the first";
    shell.platform.pass_window_bound_before_answer();
    ASSERT_TRUE(on->settled && off->settled);
    EXPECT_EQ(on->value, false);
    EXPECT_EQ(off->value, false);
    EXPECT_TRUE(new_events().empty());

    for (int turn = 0; turn < 4 && shell.platform.answer_window_manager(); ++turn) {
    }
    EXPECT_FALSE(player()->fullscreen) << "the late grant stayed";
    EXPECT_EQ(ok("player", "desktop_player_fullscreen_state"), false);
    EXPECT_EQ(new_events(), (Events{{"desktop-player-fullscreen-changed", true},
                                    {"desktop-player-fullscreen-changed", false}}));
}

// A toggle checks its caller once and reads the player's fullscreen state twice: before asking for the
// change and once the window has settled, whether the window manager answers at once, late or never.
TEST_F(WindowCommandTable, AToggleReadsTheFullscreenStateTwice) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    enum class WindowManager { AtOnce, Late, Never };
    struct Case {
        const char* name;
        WindowManager window_manager;
        bool reached;
    };
    const Case cases[] = {
        {"answered at once", WindowManager::AtOnce, true},
        {"answered late", WindowManager::Late, false},
        {"never answered", WindowManager::Never, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        player()->queries.clear();
        shell.platform.window_manager_lag = c.window_manager != WindowManager::AtOnce;
        auto toggled =
            shell.platform.invoke("player", "desktop_toggle_player_fullscreen", json::object(), kPlayerPage);
        if (c.window_manager == WindowManager::Late) {
            EXPECT_TRUE(shell.platform.answer_window_manager());
        }
        if (c.window_manager == WindowManager::Never)
            shell.platform.pass_window_bound();
        ASSERT_TRUE(toggled->settled);
        EXPECT_EQ(toggled->value, c.reached);
        EXPECT_EQ(player()->fullscreen, c.reached);
        EXPECT_EQ(player()->queries["is_fullscreen"], 2);
    }
}

TEST_F(WindowCommandTable, MissingPlayer) {
    // Its creation fails: open, prewarm and focus say so or answer false; nothing is announced.
    shell.platform.failures.set("create_window", "no more windows");
    EXPECT_EQ(refused("main", "desktop_open_player_window", {{"videoId", 1}}),
              "failed to create player window: no more windows");
    EXPECT_EQ(refused("main", "desktop_prewarm_player_window"),
              "failed to create player window: no more windows");
    EXPECT_EQ(ok("main", "desktop_player_active"), false);
    EXPECT_EQ(ok("main", "desktop_focus_player_window"), false);
    EXPECT_TRUE(events().empty());
    // A request pending without a player window.
    state().pending_open = player_request(1);
    EXPECT_EQ(refused("main", "desktop_focus_player_window"), "desktop player window is unavailable");
    // The next open builds it.
    shell.platform.failures.clear("create_window");
    EXPECT_EQ(ok("main", "desktop_open_player_window", {{"videoId", 2}}), json(nullptr));
    EXPECT_TRUE(player()->visible);
}

TEST_F(WindowCommandTable, MainWindowSwitchesAndTheirFailures) {
    prewarm();
    // The downloads view: from either page, the main window comes forward.
    for (const char* caller : {"main", "player"}) {
        SCOPED_TRACE(caller);
        clear();
        main()->visible = false;
        EXPECT_EQ(ok(caller, "desktop_open_main_downloads"), json(nullptr));
        EXPECT_EQ(new_events(), (Events{{"desktop-main-open-downloads", json::object()}}));
        EXPECT_TRUE(main()->visible && main()->focused);
    }
    // A failed announcement stops the command before the main window is presented.
    struct Case {
        const char* caller;
        const char* command;
        const char* event;
        std::string error;
    };
    const Case cases[] = {
        {"main", "desktop_open_main_downloads", "desktop-main-open-downloads",
         "failed to update main window: injected failure"},
        {"player", "desktop_return_to_main_window", "desktop-main-open-home",
         "failed to switch main window to home: injected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        main()->visible = false;
        shell.platform.failures.set(std::string("emit ") + c.event);
        EXPECT_EQ(refused(c.caller, c.command), c.error);
        shell.platform.failures.clear(std::string("emit ") + c.event);
        EXPECT_FALSE(main()->visible);
    }
}

TEST_F(WindowCommandTable, CurrentWindowMaximizedAnswersForTheCaller) {
    prewarm();
    player()->maximized = true;
    EXPECT_EQ(ok("main", "desktop_current_window_maximized"), false);
    EXPECT_EQ(ok("player", "desktop_current_window_maximized"), true);
    main()->failures.set("is_maximized", "no state");
    EXPECT_EQ(refused("main", "desktop_current_window_maximized"),
              "failed to read desktop window size state: no state");
    player()->failures.set("is_fullscreen", "no state");
    EXPECT_EQ(refused("player", "desktop_player_fullscreen_state"),
              "failed to read player fullscreen state: no state");
    EXPECT_EQ(refused("player", "desktop_toggle_player_fullscreen"),
              "failed to read player fullscreen state: no state");
}

using Outcomes = std::vector<std::shared_ptr<testing::FakePlatform::CommandOutcome>>;

// The page floods the window work (thousands of fullscreen and maximize toggles, as a hostile page
// can): it may have only a few commands waiting, the rest are refused at once, and a command of the
// other page waits only for those. What was accepted takes effect in order, each answering the state
// reached, so the player ends in the state that those toggles ask for.
TEST_F(WindowCommandTable, AFloodFromOnePageIsRefusedPastTheBoundAndTheOtherPageGetsThrough) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    clear();
    shell.platform.window_manager_lag = true;
    Outcomes fullscreen;
    Outcomes maximize;
    for (int i = 0; i < 2001; ++i) {
        fullscreen.push_back(
            shell.platform.invoke("player", "desktop_toggle_player_fullscreen", json::object(), kPlayerPage));
    }
    for (int i = 0; i < 201; ++i) {
        maximize.push_back(shell.platform.invoke("player", "desktop_control_player_window",
                                                 {{"action", "toggle-maximize"}}, kPlayerPage));
    }
    // The first runs and waits for the window manager; the bound's worth waits behind it.
    const std::size_t accepted = commands::kWaitingWindowWorkLimit + 1;
    ASSERT_EQ(commands::kWaitingWindowWorkLimit, 8u);
    for (std::size_t i = 0; i < fullscreen.size(); ++i) {
        SCOPED_TRACE(i);
        if (i < accepted) {
            EXPECT_FALSE(fullscreen[i]->settled);
            continue;
        }
        ASSERT_TRUE(fullscreen[i]->settled);
        EXPECT_FALSE(fullscreen[i]->resolved);
        EXPECT_EQ(fullscreen[i]->value,
                  "`desktop_toggle_player_fullscreen` refused: 8 window commands of this window are already "
                  "waiting");
    }
    for (const auto& refused_toggle : maximize) {
        ASSERT_TRUE(refused_toggle->settled);
        EXPECT_EQ(refused_toggle->value,
                  "`desktop_control_player_window` refused: 8 window commands of this window are already "
                  "waiting");
    }
    for (const auto& op : window_ops())
        EXPECT_EQ(op.find("system_"), std::string::npos) << op;

    // The main page's command waits for the accepted ones only: one answer of the window manager each.
    auto other = shell.platform.invoke("main", "desktop_focus_player_window", json::object(), kMainPage);
    std::size_t answers = 0;
    while (!other->settled && answers < 50 && shell.platform.answer_window_manager())
        ++answers;
    ASSERT_TRUE(other->settled);
    EXPECT_EQ(other->value, true);
    EXPECT_EQ(answers, accepted);

    Events told;
    for (std::size_t i = 0; i < accepted; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(fullscreen[i]->settled);
        EXPECT_EQ(fullscreen[i]->value, i % 2 == 0);
        told.emplace_back("desktop-player-fullscreen-changed", i % 2 == 0);
    }
    EXPECT_EQ(new_events(), told);
    EXPECT_TRUE(player()->fullscreen);

    // A command that has started no longer counts: once the queue has drained the page may queue again.
    shell.platform.window_manager_lag = false;
    EXPECT_EQ(ok("player", "desktop_toggle_player_fullscreen"), false);
}

// What the user does himself does not wait for a page's flood: the tray brings the main window back at
// once, and the window manager's close of either window runs right after the command that runs, ahead
// of the commands that wait.
TEST_F(WindowCommandTable, TheUsersOwnWindowActionsDoNotWaitForAPagesFlood) {
    ASSERT_TRUE(tray::create_tray(*shell.app));
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 5}}).is_null());
    struct Case {
        const char* label;
        const char* command;
        json payload;
    };
    const Case cases[] = {
        {"player", "desktop_toggle_player_fullscreen", json::object()},
        {"main", "desktop_control_main_window", {{"action", "toggle-maximize"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto window = shell.platform.fake_window(c.label);
        window->visible = true;
        clear();
        shell.platform.window_manager_lag = true;
        Outcomes flood;
        for (std::size_t i = 0; i <= commands::kWaitingWindowWorkLimit; ++i) {
            flood.push_back(shell.platform.invoke(
                c.label, c.command, c.payload, c.label == std::string("player") ? kPlayerPage : kMainPage));
        }

        // The tray's restore: the main window is shown and focused before the window manager answers.
        main()->visible = false;
        main()->minimized = true;
        main()->focused = false;
        shell.platform.tray->on_icon(platform::TrayIconEvent{platform::TrayIconEvent::Kind::Click,
                                                             platform::TrayIconEvent::Button::Left,
                                                             platform::TrayIconEvent::State::Up});
        EXPECT_TRUE(main()->visible && main()->focused);
        const auto ops = window_ops();
        EXPECT_NE(std::find(ops.begin(), ops.end(), "main.unminimize"), ops.end());

        // The close: once the running command has its answer, the window is hidden (the player after
        // leaving the fullscreen that the toggle reached), while the next command still waits.
        EXPECT_TRUE(
            shell.platform.fire(c.label, platform::WindowEvent{platform::WindowEvent::Kind::CloseRequested}));
        for (int turn = 0; turn < 3 && window->visible; ++turn)
            shell.platform.answer_window_manager();
        EXPECT_FALSE(window->visible);
        EXPECT_FALSE(window->fullscreen);
        EXPECT_TRUE(flood[0]->settled && flood[0]->resolved);
        EXPECT_FALSE(flood[1]->settled);

        shell.platform.window_manager_lag = false;
        shell.platform.answer_window_manager();
        for (const auto& outcome : flood)
            EXPECT_TRUE(outcome->settled);
    }
}

// After the event loop has ended nothing can be brought forward: each command says which window.
// Once the event loop has ended, window commands are dropped unstarted; bodies that still run say that
// presenting could not be queued.
TEST_F(WindowCommandTable, PresentingFailsOnceTheLoopHasEnded) {
    prewarm();
    ASSERT_TRUE(ok("main", "desktop_open_player_window", {{"videoId", 1}}).is_null());
    shell.platform.end_loop();
    clear();
    auto dropped = shell.platform.invoke("main", "desktop_control_main_window", {{"action", "minimize"}});
    EXPECT_FALSE(dropped->settled);
    EXPECT_TRUE(window_ops().empty());
    EXPECT_FALSE(main()->minimized);

    const std::string ended = "the event loop is no longer running";
    auto deps = shell.app->player_deps();
    auto expect_error = [](const Answer& answer, const std::string& error) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), error);
    };
    expect_error(desktop_focus_player_window(deps), "failed to present player window: " + ended);
    expect_error(desktop_open_main_downloads(deps), "failed to present main window: " + ended);
    expect_error(desktop_return_to_main_window(deps, *player()), "failed to present main window: " + ended);
}

class WindowCommandsWithoutMain : public WindowCommandTable {
  protected:
    WindowCommandsWithoutMain() : WindowCommandTable(false) {}
};

TEST_F(WindowCommandsWithoutMain, MainWindowUnavailable) {
    shell.open_window("player");
    EXPECT_EQ(refused("player", "desktop_open_main_downloads"), "desktop main window is unavailable");
    EXPECT_EQ(refused("player", "desktop_return_to_main_window"), "desktop main window is unavailable");
    // Opening works early in the start, without the active event.
    EXPECT_EQ(ok("player", "desktop_open_player_window", {{"videoId", 3}}), json(nullptr));
    EXPECT_EQ(shell.platform.emitted_names(), (std::vector<std::string>{"desktop-player-open"}));
}

}  // namespace
}  // namespace zephra_desktop::window_commands
