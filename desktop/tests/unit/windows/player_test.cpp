// The player window on the fake platform: its creation, the open / ready / hide / fullscreen steps with
// the events they send (in order), and the prewarm that waits for the main page.
#include "windows/player.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fake_platform.h"
#include "support/fixed_folders.h"
#include "support/player_request.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace zephra_desktop::player {
namespace {

using BoolAnswer = std::expected<bool, std::string>;

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakePlatform;
using testing::LogCapture;
using testing::player_request;
using testing::TempDir;

// The continuations answer at once while the fake window manager answers at once.
std::expected<bool, std::string> fullscreen_now(PlayerDeps deps, std::shared_ptr<platform::Webview> caller,
                                                bool fullscreen) {
    std::optional<std::expected<bool, std::string>> answer;
    set_player_fullscreen(deps, std::move(caller), fullscreen, [&](auto given) { answer = given; });
    EXPECT_TRUE(answer) << "answered at once";
    return answer.value_or(std::unexpected(std::string("no answer")));
}

std::expected<void, std::string> hide_now(PlayerDeps deps, std::shared_ptr<platform::Webview> player) {
    std::optional<std::expected<void, std::string>> answer;
    hide_player_singleton(deps, std::move(player), [&](auto given) { answer = given; });
    EXPECT_TRUE(answer) << "answered at once";
    return answer.value_or(std::unexpected(std::string("no answer")));
}

struct Fixture {
    TempDir dir{"velune-player"};
    FakePlatform fake;
    window_state::WindowMemory memory;
    preferences::DesktopPreferences preferences{
        preferences::PreferencesLocation{testing::data_folders(dir / "com.velune.desktop")}};
    std::string user_agent = "PlaybackAgent/1.0";
    // The product name "Quillo"; the clock is the fake's, as the launch splash's waits need.
    const support::ProgramFacts facts = testing::test_facts({}, fake.clock);
    WindowsDeps windows{
        fake,    {memory, preferences}, facts, [] { return std::string("/* runtime */"); }, nullptr, nullptr,
        nullptr, std::nullopt};
    PlayerState state;
    PlayerDeps deps{windows, state, [this] { return user_agent; }};

    Fixture() { fake.monitors = {platform::Monitor{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0}}; }

    // The main window with its web view, visible.
    void open_main() {
        platform::WindowOptions options;
        options.label = "main";
        auto built = fake.create_window(options).value();
        platform::WebviewOptions web;
        web.label = "main";
        (void)fake.attach_webview(*built, web, {}, {});
        fake.fake_window("main")->visible = true;
    }
    std::shared_ptr<platform::Webview> player() {
        auto ensured = ensure_player_window(deps);
        EXPECT_TRUE(ensured) << ensured.error();
        return ensured ? *ensured : nullptr;
    }
    std::vector<std::pair<std::string, json>> events() {
        std::vector<std::pair<std::string, json>> out;
        for (auto& e : fake.emitted())
            out.emplace_back(e.name, e.payload);
        return out;
    }
    bool preferences_saved() const {
        return fs::exists(dir / "com.velune.desktop" / "desktop-preferences.json");
    }
};

TEST(PlayerWindow, BuiltOnceHiddenTransparentWithItsPageAgentAndScripts) {
    Fixture f;
    auto webview = f.player();
    ASSERT_TRUE(webview);
    auto window = f.fake.fake_window("player");
    ASSERT_TRUE(window);
    const auto& o = window->options;
    EXPECT_EQ(o.title, "Quillo播放器");
    EXPECT_EQ(o.inner_size, (platform::LogicalSize{1440, 860}));
    EXPECT_EQ(o.min_inner_size, (platform::LogicalSize{1080, 680}));
    EXPECT_FALSE(o.visible || o.decorations || o.focused || o.shadow);
    EXPECT_TRUE(o.transparent && o.center && o.resizable && o.minimizable && o.maximizable && o.closable);
    EXPECT_EQ(o.background, (platform::Rgba{0, 0, 0, 0}));
    EXPECT_EQ(o.theme, platform::Theme::Dark);

    auto web = f.fake.fake_webview("player");
    EXPECT_EQ(web->options.url, "zephra://localhost/index.html?desktopWindow=player");
    EXPECT_EQ(web->options.user_agent, "PlaybackAgent/1.0");
    EXPECT_EQ(web->options.init_scripts,
              (std::vector<std::string>{"/* runtime */", std::string(kPlatformScript)}));
    EXPECT_TRUE(web->options.transparent);
    EXPECT_FALSE(web->options.focused);
    EXPECT_TRUE(web->content_sizing);
    EXPECT_TRUE(window->resizable);
    EXPECT_EQ(window->backdrop, windows_chrome::kPlayerBackdropTint);
    EXPECT_EQ(window->border_policy_count, 1);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(f.state.ready);
    // First start with size memory on: the player opens maximized at its first show.
    EXPECT_TRUE(f.memory.pending_maximize.contains("player"));

    // A later agent does not change the built web view; a second call builds nothing.
    f.user_agent = "Other/2.0";
    f.fake.clear_calls();
    EXPECT_EQ(f.player(), webview);
    EXPECT_TRUE(f.fake.calls().empty());
    EXPECT_EQ(web->options.user_agent, "PlaybackAgent/1.0");
}

TEST(PlayerWindow, CreationFailuresAndTheWindowLeftBehind) {
    {
        Fixture f;
        f.fake.failures.set("create_window");
        auto ensured = ensure_player_window(f.deps);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), "failed to create player window: injected failure");
        EXPECT_FALSE(f.fake.window("player"));
    }
    {
        // The window was built but its web view was not: the next call attaches to that window.
        Fixture f;
        f.fake.failures.set("attach_webview");
        auto ensured = ensure_player_window(f.deps);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), "failed to create player window: injected failure");
        f.fake.failures.clear("attach_webview");
        f.fake.clear_calls();
        ASSERT_TRUE(f.player());
        auto calls = f.fake.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_window player"), 0);
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "attach_webview player"), 1);
    }
    {
        // Edge resizing refused: an error, and the next call takes the window as it is.
        Fixture f;
        platform::WindowOptions options = player_window_options("Quillo");
        (void)f.fake.create_window(options);
        f.fake.fake_window("player")->failures.set("set_resizable", "no edges");
        auto ensured = ensure_player_window(f.deps);
        ASSERT_FALSE(ensured);
        EXPECT_EQ(ensured.error(), "failed to enable player edge resizing: no edges");
        EXPECT_TRUE(f.player());
    }
    {
        // A backdrop the system cannot give is only a warning.
        Fixture f;
        platform::WindowOptions options = player_window_options("Quillo");
        (void)f.fake.create_window(options);
        f.fake.fake_window("player")->failures.set("apply_backdrop", "no blur here");
        LogCapture log("zephra_desktop");
        EXPECT_TRUE(f.player());
        EXPECT_EQ(log.count("warning: Windows player backdrop unavailable; continuing without native blur: "
                            "no blur here"),
                  1u);
    }
}

TEST(PlayerWindow, OpenRequestObject) {
    struct Case {
        std::optional<std::string> mode;
        std::optional<std::string> from;
        std::optional<std::uint64_t> episode;
        json expected;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt, player_request(42)},
        {"offline", std::nullopt, std::nullopt, player_request(42, "offline")},
        {"Offline", std::nullopt, std::nullopt, player_request(42)},
        {"", std::nullopt, std::nullopt, player_request(42)},
        {"online", "12.5", 3,
         json{{"videoId", 42},
              {"launchMode", "online"},
              {"initialPlayFrom", "12.5"},
              {"initialEpisodeIndex", 3}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(open_request(42, c.mode, c.from, c.episode), c.expected);
    }
}

TEST(PlayerWindow, OpenStoresAnnouncesAndPresents) {
    Fixture f;
    f.open_main();
    auto answered = desktop_open_player_window(f.deps, 42, std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(answered) << answered.error();
    EXPECT_EQ(*answered, json(nullptr));
    EXPECT_EQ(f.events(),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-active-changed", true},
                                                         {"desktop-player-open", player_request(42)}}));
    EXPECT_TRUE(desktop_player_active(f.deps));
    EXPECT_EQ(f.state.pending_open, player_request(42));
    auto window = f.fake.fake_window("player");
    EXPECT_TRUE(window->visible && window->focused);
    EXPECT_TRUE(window->maximized);  // first show of a first start

    // A second request replaces the first, announces it again and presents the same window.
    auto again = desktop_open_player_window(f.deps, 7, "offline", std::nullopt, std::nullopt);
    ASSERT_TRUE(again);
    EXPECT_EQ(f.state.pending_open, player_request(7, "offline"));
    EXPECT_EQ(f.fake.emitted_names(),
              (std::vector<std::string>{"desktop-player-active-changed", "desktop-player-open",
                                        "desktop-player-active-changed", "desktop-player-open"}));
    auto calls = f.fake.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "create_window player"), 1);
}

TEST(PlayerWindow, OpenWithoutMainWebviewSendsNoActiveEvent) {
    Fixture f;
    ASSERT_TRUE(desktop_open_player_window(f.deps, 1, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(f.fake.emitted_names(), (std::vector<std::string>{"desktop-player-open"}));
}

TEST(PlayerWindow, OpenFailures) {
    {
        Fixture f;
        f.open_main();
        f.fake.failures.set("create_window", "no window");
        auto answered = desktop_open_player_window(f.deps, 1, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), "failed to create player window: no window");
        EXPECT_FALSE(f.state.pending_open);
        EXPECT_TRUE(f.fake.emitted().empty());
    }
    {
        // The announcement fails: the request stays, the active event went out, nothing is presented.
        Fixture f;
        f.open_main();
        f.fake.failures.set("emit desktop-player-open", "page gone");
        auto answered = desktop_open_player_window(f.deps, 1, std::nullopt, std::nullopt, std::nullopt);
        ASSERT_FALSE(answered);
        EXPECT_EQ(answered.error(), "failed to update player window: page gone");
        EXPECT_TRUE(f.state.pending_open);
        EXPECT_EQ(f.fake.emitted_names(), (std::vector<std::string>{"desktop-player-active-changed"}));
        EXPECT_FALSE(f.fake.fake_window("player")->visible);
    }
}

TEST(PlayerWindow, ReadyAnswersThePendingRequestAndPresentsAgain) {
    Fixture f;
    f.open_main();
    auto player = f.player();
    auto main = f.fake.window("main");

    auto refused = desktop_player_ready(f.deps, *main);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "player ready can only be sent by the player window");
    EXPECT_FALSE(f.state.ready);

    auto idle = desktop_player_ready(f.deps, player->window());
    ASSERT_TRUE(idle);
    EXPECT_EQ(*idle, json(nullptr));
    EXPECT_TRUE(f.state.ready);
    EXPECT_TRUE(f.fake.emitted().empty());
    EXPECT_FALSE(f.fake.fake_window("player")->visible);

    // A request stored before the page was ready: the page gets it as its answer and as the event.
    f.state.ready = false;
    ASSERT_TRUE(desktop_open_player_window(f.deps, 9, std::nullopt, "3", 2));
    f.fake.clear_calls();
    auto pending = desktop_player_ready(f.deps, player->window());
    ASSERT_TRUE(pending);
    const json expected{
        {"videoId", 9}, {"launchMode", "online"}, {"initialPlayFrom", "3"}, {"initialEpisodeIndex", 2}};
    EXPECT_EQ(*pending, expected);
    EXPECT_EQ(f.fake.emitted().back().name, "desktop-player-open");
    EXPECT_EQ(f.fake.emitted().back().payload, expected);
}

TEST(PlayerWindow, FullscreenChangesOnlyWhenTheStateDiffers) {
    Fixture f;
    auto player = f.player();
    auto window = f.fake.fake_window("player");
    window->visible = window->focused = true;
    platform::WindowOptions other;
    other.label = "main";
    (void)f.fake.create_window(other);
    platform::WebviewOptions web;
    web.label = "main";
    auto main = f.fake.attach_webview(*f.fake.window("main"), web, {}, {}).value();

    auto refused = fullscreen_now(f.deps, main, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "player fullscreen can only be controlled by the player window");

    EXPECT_EQ(fullscreen_now(f.deps, player, false), false);
    EXPECT_TRUE(f.fake.emitted().empty());
    const int focus_before = f.fake.fake_webview("player")->focus_count;
    EXPECT_EQ(fullscreen_now(f.deps, player, true), true);
    EXPECT_TRUE(window->fullscreen);
    EXPECT_EQ(f.fake.fake_webview("player")->focus_count, focus_before + 1);
    EXPECT_EQ(fullscreen_now(f.deps, player, true), false);
    EXPECT_EQ(fullscreen_now(f.deps, player, false), true);
    EXPECT_EQ(f.events(),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-fullscreen-changed", true},
                                                         {"desktop-player-fullscreen-changed", false}}));

    struct Failure {
        const char* op;
        bool on_platform;
        std::string error;
    };
    const Failure failures[] = {
        {"is_fullscreen", false, "failed to read player fullscreen state: injected failure"},
        {"set_fullscreen", false, "failed to update player fullscreen state: injected failure"},
        {"emit desktop-player-fullscreen-changed", true,
         "failed to emit player fullscreen state: injected failure"},
    };
    for (const auto& c : failures) {
        auto& switches = c.on_platform ? f.fake.failures : window->failures;
        switches.set(c.op);
        auto failed = fullscreen_now(f.deps, player, true);
        ASSERT_FALSE(failed) << c.op;
        EXPECT_EQ(failed.error(), c.error);
        switches.clear(c.op);
        (void)fullscreen_now(f.deps, player, false);
    }
}

TEST(PlayerWindow, HideTellsThePagesLeavesFullscreenThenHides) {
    for (bool fullscreen : {false, true}) {
        SCOPED_TRACE(fullscreen);
        Fixture f;
        f.open_main();
        ASSERT_TRUE(desktop_open_player_window(f.deps, 5, std::nullopt, std::nullopt, std::nullopt));
        auto player = f.fake.webview("player");
        auto window = f.fake.fake_window("player");
        if (fullscreen) {
            ASSERT_EQ(fullscreen_now(f.deps, player, true), true);
        }
        const std::size_t before = f.fake.emitted().size();
        f.fake.clear_calls();

        ASSERT_TRUE(hide_now(f.deps, player));
        std::vector<std::pair<std::string, json>> expected{{"desktop-player-hide", nullptr}};
        if (fullscreen)
            expected.emplace_back("desktop-player-fullscreen-changed", false);
        expected.emplace_back("desktop-player-active-changed", false);
        auto events = f.events();
        EXPECT_EQ(std::vector(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()), expected);
        EXPECT_FALSE(window->visible);
        EXPECT_FALSE(window->fullscreen);
        EXPECT_FALSE(desktop_player_active(f.deps));
        EXPECT_TRUE(f.preferences_saved());
        // Fullscreen is left while the window is still shown, before it is hidden; asked also of a
        // window that is not fullscreen, whose fullscreen may still be granted late.
        auto calls = f.fake.calls();
        auto leave = std::find(calls.begin(), calls.end(), "player.set_fullscreen(false)");
        auto hide = std::find(calls.begin(), calls.end(), "player.hide");
        ASSERT_NE(hide, calls.end());
        EXPECT_LT(leave, hide);
    }
}

// A fullscreen player is hidden only once the window manager has taken it out of fullscreen: hidden
// before that, it would come back fullscreen at its next show.
TEST(PlayerWindow, HideWaitsForTheWindowManagerToLeaveFullscreen) {
    Fixture f;
    f.open_main();
    ASSERT_TRUE(desktop_open_player_window(f.deps, 5, std::nullopt, std::nullopt, std::nullopt));
    auto player = f.fake.webview("player");
    auto window = f.fake.fake_window("player");
    ASSERT_EQ(fullscreen_now(f.deps, player, true), true);
    f.fake.window_manager_lag = true;
    const std::size_t before = f.fake.emitted().size();

    std::optional<std::expected<void, std::string>> hidden;
    hide_player_singleton(f.deps, player, [&](auto given) { hidden = given; });
    EXPECT_FALSE(hidden);
    EXPECT_TRUE(window->visible) << "not hidden while still fullscreen";
    EXPECT_TRUE(f.fake.answer_window_manager());
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(*hidden);
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(window->fullscreen);
    auto events = f.events();
    EXPECT_EQ(std::vector(events.begin() + static_cast<std::ptrdiff_t>(before), events.end()),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-hide", nullptr},
                                                         {"desktop-player-fullscreen-changed", false},
                                                         {"desktop-player-active-changed", false}}));

    // A window manager that leaves fullscreen only after the bound: hidden as it is, and the pages
    // hear that fullscreen ended when it does.
    f.fake.window_manager_lag = false;
    ASSERT_TRUE(desktop_open_player_window(f.deps, 6, std::nullopt, std::nullopt, std::nullopt));
    ASSERT_EQ(fullscreen_now(f.deps, player, true), true);
    f.fake.window_manager_lag = true;
    const std::size_t late = f.fake.emitted().size();
    hidden.reset();
    hide_player_singleton(f.deps, player, [&](auto given) { hidden = given; });
    f.fake.pass_window_bound_before_answer();
    ASSERT_TRUE(hidden);
    EXPECT_TRUE(*hidden);
    EXPECT_FALSE(window->visible);
    EXPECT_TRUE(f.fake.answer_window_manager());
    EXPECT_FALSE(window->fullscreen);
    events = f.events();
    EXPECT_EQ(std::vector(events.begin() + static_cast<std::ptrdiff_t>(late), events.end()),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-hide", nullptr},
                                                         {"desktop-player-active-changed", false},
                                                         {"desktop-player-fullscreen-changed", false}}));
}

// The fullscreen answer and event tell the state reached: a window manager that never answers changes
// nothing, so nothing is announced and the answer is false.
TEST(PlayerWindow, FullscreenAnswersTheStateReached) {
    Fixture f;
    auto player = f.player();
    f.fake.fake_window("player")->visible = true;
    f.fake.window_manager_lag = true;
    std::optional<std::expected<bool, std::string>> answer;
    set_player_fullscreen(f.deps, player, true, [&](auto given) { answer = given; });
    EXPECT_FALSE(answer) << "no answer before the window manager's";
    EXPECT_TRUE(f.fake.emitted().empty());
    f.fake.pass_window_bound();
    EXPECT_EQ(answer, BoolAnswer(false));
    EXPECT_TRUE(f.fake.emitted().empty());

    answer.reset();
    set_player_fullscreen(f.deps, player, true, [&](auto given) { answer = given; });
    EXPECT_TRUE(f.fake.answer_window_manager());
    EXPECT_EQ(answer, BoolAnswer(true));
    EXPECT_EQ(f.events(),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-fullscreen-changed", true}}));
}

// What the pages hear follows what the window manager does, whenever it does it: a change it makes after
// the wait for it ended, one of its own accord (its fullscreen key), one it takes back, or a request it
// refuses. Each change is told once, and an answer never contradicts the state read right after it.
TEST(PlayerWindow, ThePagesHearEachChangeTheWindowManagerMakesOnce) {
    enum class Ask { Set, Toggle, Nothing };
    enum class WindowManager { GrantsLate, OwnKey, GrantsThenTakesBack, Refuses };
    struct Case {
        const char* name;
        Ask ask;
        bool from;  // the state before
        WindowManager window_manager;
        std::vector<bool> told;  // the events' payloads, in order
    };
    using enum Ask;
    using enum WindowManager;
    const Case cases[] = {
        {"set, granted after the wait", Set, false, GrantsLate, {true}},
        {"toggle on, granted after the wait", Toggle, false, GrantsLate, {true}},
        {"toggle off, granted after the wait", Toggle, true, GrantsLate, {false}},
        {"the window manager's own key, on", Nothing, false, OwnKey, {true}},
        {"the window manager's own key, off", Nothing, true, OwnKey, {false}},
        {"granted and taken back", Set, false, GrantsThenTakesBack, {true, false}},
        {"set, refused", Set, false, Refuses, {}},
        {"toggle, refused", Toggle, false, Refuses, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        auto player = f.player();
        auto window = f.fake.fake_window("player");
        window->visible = window->focused = true;
        if (c.from) {
            ASSERT_EQ(fullscreen_now(f.deps, player, true), true);
        }
        const std::size_t before = f.fake.emitted().size();
        auto told = [&] {
            std::vector<bool> payloads;
            auto events = f.events();
            for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it) {
                EXPECT_EQ(it->first, "desktop-player-fullscreen-changed");
                payloads.push_back(it->second.get<bool>());
            }
            return payloads;
        };
        f.fake.window_manager_lag = true;

        if (c.ask != Nothing) {
            std::optional<BoolAnswer> answer;
            const std::optional<bool> wanted = c.ask == Set ? std::optional(!c.from) : std::nullopt;
            set_player_fullscreen(f.deps, player, wanted, [&](auto given) { answer = given; });
            EXPECT_FALSE(answer);
            if (c.window_manager == GrantsThenTakesBack) {
                window->pending_changes.push_back([window] { window->apply_fullscreen(false); });
                EXPECT_TRUE(f.fake.answer_window_manager());
            } else if (c.window_manager == Refuses) {
                f.fake.pass_window_bound();
            } else {
                f.fake.pass_window_bound_before_answer();
            }
            ASSERT_TRUE(answer);
            ASSERT_TRUE(*answer) << answer->error();
            // Nothing changed by the time of the answer: a set answers false, a toggle the state it
            // found, which is what a page reads right after.
            EXPECT_EQ(**answer, c.ask == Toggle ? c.from : false);
            EXPECT_EQ(player->window().is_fullscreen(), c.from);
            if (c.window_manager != GrantsThenTakesBack) {
                EXPECT_EQ(told(), std::vector<bool>{}) << "nothing told before the change";
            }
            (void)f.fake.answer_window_manager();
        } else {
            window->apply_fullscreen(!c.from);
            window->apply_fullscreen(!c.from);  // reported once: the state did not change again
        }
        EXPECT_EQ(told(), c.told);
        const bool now = window->fullscreen;
        EXPECT_EQ(now, c.told.empty() ? c.from : c.told.back());
        // The pages are in step: asking for the state the window is in changes and tells nothing.
        f.fake.window_manager_lag = false;
        EXPECT_EQ(fullscreen_now(f.deps, player, now), false);
        EXPECT_EQ(told(), c.told);
    }
}

// The last request wins. While the window manager answers nothing, the player page asks for one state
// and then for the other, or closes the player; the window manager grants the first request only after
// both have answered. Whether it then takes the later request as well or drops it (weston compares a
// request with the state it last committed, before the client has taken on the one ahead of it), the
// player ends in the state asked for last, and the pages hear each change the window goes through, once.
TEST(PlayerWindow, TheLastFullscreenRequestWinsOverALateGrant) {
    enum class First { Set, Toggle };
    enum class Then { Set, Close };
    enum class WindowManager { TakesBoth, DropsTheLater };
    struct Case {
        const char* name;
        bool from;  // the state before, and the one asked for last
        First first;
        Then then;
        WindowManager window_manager;
        std::vector<bool> told;  // the fullscreen events' payloads, in order
    };
    using enum WindowManager;
    const Case cases[] = {
        {"on, then off; both taken", false, First::Set, Then::Set, TakesBoth, {true, false}},
        {"on, then off; the later dropped", false, First::Set, Then::Set, DropsTheLater, {true, false}},
        {"off, then on; the later dropped", true, First::Set, Then::Set, DropsTheLater, {false, true}},
        {"toggled on, then off; the later dropped",
         false,
         First::Toggle,
         Then::Set,
         DropsTheLater,
         {true, false}},
        {"on, then closed; both taken", false, First::Set, Then::Close, TakesBoth, {true, false}},
        {"on, then closed; the later dropped", false, First::Set, Then::Close, DropsTheLater, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.open_main();
        ASSERT_TRUE(desktop_open_player_window(f.deps, 5, std::nullopt, std::nullopt, std::nullopt));
        auto player = f.fake.webview("player");
        auto window = f.fake.fake_window("player");
        if (c.from) {
            ASSERT_EQ(fullscreen_now(f.deps, player, true), true);
        }
        const std::size_t before = f.fake.emitted().size();
        f.fake.window_manager_lag = true;

        std::optional<BoolAnswer> first;
        set_player_fullscreen(f.deps, player, c.first == First::Set ? std::optional(!c.from) : std::nullopt,
                              [&](auto given) { first = given; });
        f.fake.pass_window_bound_before_answer();
        // Nothing changed within the wait: a set answers false, a toggle the state it found.
        EXPECT_EQ(first, BoolAnswer(c.first == First::Set ? false : c.from));
        if (c.then == Then::Set) {
            std::optional<BoolAnswer> second;
            set_player_fullscreen(f.deps, player, c.from, [&](auto given) { second = given; });
            EXPECT_EQ(second, BoolAnswer(false)) << "the window is in that state: answered at once";
        } else {
            ASSERT_TRUE(hide_now(f.deps, player));
            EXPECT_FALSE(window->visible);
        }
        if (c.window_manager == DropsTheLater)
            window->pending_changes.clear();
        // The window manager answers late, and then whatever it is asked meanwhile.
        for (int round = 0; round < 4 && f.fake.answer_window_manager(); ++round) {
        }
        EXPECT_TRUE(window->pending_changes.empty());
        EXPECT_EQ(window->fullscreen, c.from) << "the late grant stayed";
        std::vector<bool> told;
        auto events = f.events();
        for (auto it = events.begin() + static_cast<std::ptrdiff_t>(before); it != events.end(); ++it) {
            if (it->first == "desktop-player-fullscreen-changed")
                told.push_back(it->second.get<bool>());
        }
        EXPECT_EQ(told, c.told);
    }
}

// On the program's own request the state is set, the pages are told, the web view gets the keyboard
// focus back and then the command answers, whether the window manager answers at once or later within
// the bound.
TEST(PlayerWindow, FullscreenSetsTellsRestoresFocusThenAnswers) {
    for (const bool lag : {false, true}) {
        SCOPED_TRACE(lag ? "answered later" : "answered at once");
        Fixture f;
        auto player = f.player();
        auto window = f.fake.fake_window("player");
        window->visible = window->focused = true;
        f.fake.window_manager_lag = lag;
        f.fake.clear_calls();
        bool answered = false;
        set_player_fullscreen(f.deps, player, std::nullopt, [&](BoolAnswer given) {
            EXPECT_EQ(given, BoolAnswer(true));
            f.fake.record("answered");
            answered = true;
        });
        if (lag) {
            EXPECT_FALSE(answered);
            EXPECT_TRUE(f.fake.answer_window_manager());
        }
        ASSERT_TRUE(answered);
        std::vector<std::string> steps;
        for (const auto& call : f.fake.calls()) {
            if (call == "player.set_fullscreen(true)" || call == "emit desktop-player-fullscreen-changed" ||
                call == "webview player.set_focus" || call == "answered")
                steps.push_back(call);
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"player.set_fullscreen(true)",
                                                   "emit desktop-player-fullscreen-changed",
                                                   "webview player.set_focus", "answered"}));
    }
}

// An emit that fails leaves the pages untold, with a warning: the next request tells them the state.
TEST(PlayerWindow, PagesThatMissedAChangeHearOfItAtTheNextRequest) {
    Fixture f;
    auto player = f.player();
    auto window = f.fake.fake_window("player");
    f.fake.failures.set("emit desktop-player-fullscreen-changed");
    {
        LogCapture log("zephra_desktop");
        window->apply_fullscreen(true);
        EXPECT_EQ(log.count("warning: failed to emit player fullscreen state: injected failure"), 1u);
    }
    f.fake.failures.clear("emit desktop-player-fullscreen-changed");
    EXPECT_TRUE(f.fake.emitted().empty());
    EXPECT_EQ(fullscreen_now(f.deps, player, true), false);
    EXPECT_EQ(f.events(),
              (std::vector<std::pair<std::string, json>>{{"desktop-player-fullscreen-changed", true}}));
}

TEST(PlayerWindow, HideFailures) {
    {
        // The window cannot be hidden: the request is gone and the pages were told, but the active event
        // does not go out.
        Fixture f;
        f.open_main();
        ASSERT_TRUE(desktop_open_player_window(f.deps, 5, std::nullopt, std::nullopt, std::nullopt));
        f.fake.fake_window("player")->failures.set("hide", "stuck");
        auto hidden = hide_now(f.deps, f.fake.webview("player"));
        ASSERT_FALSE(hidden);
        EXPECT_EQ(hidden.error(), "failed to hide player window: stuck");
        EXPECT_FALSE(f.state.pending_open);
        EXPECT_EQ(f.fake.emitted_names().back(), "desktop-player-hide");
    }
    {
        // Announcements and leaving fullscreen that fail are only warnings.
        Fixture f;
        f.open_main();
        ASSERT_TRUE(desktop_open_player_window(f.deps, 5, std::nullopt, std::nullopt, std::nullopt));
        auto window = f.fake.fake_window("player");
        window->fullscreen = true;
        window->failures.set("set_fullscreen", "wm says no");
        f.fake.failures.set("emit desktop-player-hide", "page gone");
        LogCapture log("zephra_desktop");
        ASSERT_TRUE(hide_now(f.deps, f.fake.webview("player")));
        EXPECT_EQ(log.count("warning: failed to reset hidden player content: page gone"), 1u);
        EXPECT_EQ(log.count("warning: failed to exit player fullscreen before hiding: wm says no"), 1u);
        EXPECT_FALSE(window->visible);
        EXPECT_EQ(f.fake.emitted_names().back(), "desktop-player-active-changed");
    }
}

TEST(PlayerWindow, PrewarmWaitsForTheLaunchSplashToGo) {
    Fixture f;
    f.open_main();
    launch_splash::LaunchState launch;
    launch_splash::SplashDeps deps{f.fake, f.fake, f.memory, f.facts, nullptr};
    {
        std::lock_guard lock(launch.mutex);
        launch.shown_at = f.fake.clock.now();
        launch.web_ready = true;
    }
    schedule_player_prewarm(f.deps, launch);
    EXPECT_FALSE(f.fake.window("player"));
    // Still inside the minimum display: nothing yet.
    launch_splash::dismiss_launch_splash(launch, deps);
    EXPECT_FALSE(f.fake.window("player"));
    f.fake.clock.advance(launch_splash::kMinimumDisplay);
    launch_splash::dismiss_launch_splash(launch, deps);
    ASSERT_TRUE(f.fake.webview("player"));
    EXPECT_FALSE(f.fake.fake_window("player")->visible);

    // Once the splash is gone a prewarm runs at once; a failure is logged and the first open retries.
    Fixture g;
    launch_splash::LaunchState gone;
    gone.dismissed = true;
    g.fake.failures.set("create_window", "no window");
    LogCapture log("zephra_desktop");
    schedule_player_prewarm(g.deps, gone);
    EXPECT_EQ(
        log.count("warning: Windows player prewarm failed; it will retry on first open: failed to create "
                  "player window: no window"),
        1u);
    g.fake.failures.clear("create_window");
    schedule_player_prewarm(g.deps, gone);
    EXPECT_TRUE(g.fake.webview("player"));
}

// Once the event loop has ended, presenting and the focus hand-over cannot be queued: the steps before
// them are done and the command says what failed.
TEST(PlayerWindow, RequestsThatCannotBeQueuedAfterTheLoopEnded) {
    Fixture f;
    f.open_main();
    auto player = f.player();
    ASSERT_TRUE(desktop_open_player_window(f.deps, 4, std::nullopt, std::nullopt, std::nullopt));
    f.fake.end_loop();
    const std::string ended = "the event loop is no longer running";

    auto ready = desktop_player_ready(f.deps, player->window());
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error(), "failed to present player window: " + ended);

    auto fullscreen = fullscreen_now(f.deps, player, true);
    ASSERT_FALSE(fullscreen);
    EXPECT_EQ(fullscreen.error(), "failed to restore player webview focus: " + ended);
    EXPECT_TRUE(f.fake.fake_window("player")->fullscreen);
    EXPECT_EQ(f.fake.emitted().back().name, "desktop-player-fullscreen-changed");
}

}  // namespace
}  // namespace zephra_desktop::player
