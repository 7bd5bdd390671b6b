/*
 * Fires window events through the fake platform's handler into on_window_event and checks how each
 * window reacts. Focus and theme changes reapply the border policy, and a gained focus also
 * focuses an attached web view. A close request becomes a hide, a minimise or nothing, depending
 * on the label, whether there is a web view and whether a tray icon shows. The player is hidden
 * through the hide_player_singleton callback in WindowsDeps, which the fixture replaces with a
 * counter whose result can be made to fail.
 */
#include <gtest/gtest.h>

#include "support/fake_platform.h"
#include "support/fixed_folders.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "windows/windows_main.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using Kind = platform::WindowEvent::Kind;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

struct Fixture {
    TempDir dir{"velune-events"};
    FakePlatform fake;
    window_state::WindowMemory memory;
    preferences::DesktopPreferences preferences{
        preferences::PreferencesLocation{testing::data_folders(dir / "com.velune.desktop")}};
    int player_hides = 0;
    std::expected<void, std::string> player_hide_result;
    const support::ProgramFacts facts = testing::test_facts({});
    WindowsDeps deps{fake,
                     {memory, preferences},
                     facts,
                     nullptr,
                     nullptr,
                     nullptr,
                     [this](std::shared_ptr<platform::Webview> player, WindowsDeps::HideOutcome then) {
                         // Counts the calls and hides the player only when the result is a
                         // success, then hands the result to the continuation.
                         ++player_hides;
                         if (player_hide_result) {
                             (void)player->window().hide();
                         }
                         then(player_hide_result);
                     },
                     std::nullopt};

    Fixture() {
        fake.monitors = {platform::Monitor{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0}};
        // Every fired event goes through on_window_event with this fixture's deps, so fire reports
        // whether the close was prevented.
        fake.set_event_handler([this](platform::Window& window, platform::WindowEvent& event) {
            on_window_event(deps, window, event);
        });
    }
    // Builds a visible, focused window, with a web view under the same label when asked.
    std::shared_ptr<testing::FakeWindow> window(const std::string& label, bool with_webview) {
        platform::WindowOptions options;
        options.label = label;
        auto built = fake.create_window(options).value();
        if (with_webview) {
            platform::WebviewOptions web;
            web.label = label;
            (void)fake.attach_webview(*built, web, {}, {});
        }
        auto w = fake.fake_window(label);
        w->visible = true;
        w->focused = true;
        return w;
    }
    // The preferences file exists only after a save, so its presence shows whether a close saved
    // the layouts.
    bool saved() const { return fs::exists(dir / "com.velune.desktop" / "desktop-preferences.json"); }
};

TEST(WindowEvents, Routing) {
    struct Case {
        const char* name;
        const char* label;
        bool webview;
        platform::WindowEvent event;
        int border_policies;
        int webview_focus;
        bool prevented;
        bool hidden;
        bool saved;
        int player_hides;
    };
    // Closing main, with or without a web view, is prevented, hides it and saves the layouts.
    // Closing a player that has a web view is prevented and hides it through the callback without
    // a save. A bare player's close is prevented but leaves it visible, and other windows close
    // normally.
    const Case cases[] = {
        {"focus gained", "main", true, {Kind::Focused, true}, 1, 1, false, false, false, 0},
        {"focus lost", "main", true, {Kind::Focused, false}, 1, 0, false, false, false, 0},
        {"focus gained without web view", "main", false, {Kind::Focused, true}, 1, 0, false, false, false, 0},
        {"theme changed", "player", true, {Kind::ThemeChanged}, 1, 0, false, false, false, 0},
        {"resized", "main", true, {Kind::Resized}, 0, 0, false, false, false, 0},
        {"close main", "main", true, {Kind::CloseRequested}, 0, 0, true, true, true, 0},
        {"close bare main", "main", false, {Kind::CloseRequested}, 0, 0, true, true, true, 0},
        {"close player", "player", true, {Kind::CloseRequested}, 0, 0, true, true, false, 1},
        {"close bare player", "player", false, {Kind::CloseRequested}, 0, 0, true, false, false, 0},
        {"close other", "other", false, {Kind::CloseRequested}, 0, 0, false, false, false, 0},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto window = f.window(c.label, c.webview);
        const bool prevented = window->fire(c.event);
        EXPECT_EQ(window->border_policy_count, c.border_policies) << c.name;
        auto webview = f.fake.fake_webview(c.label);
        // A window without a web view counts as zero focus calls.
        EXPECT_EQ(webview ? webview->focus_count : 0, c.webview_focus) << c.name;
        EXPECT_EQ(prevented, c.prevented) << c.name;
        EXPECT_EQ(!window->visible, c.hidden) << c.name;
        EXPECT_EQ(f.saved(), c.saved) << c.name;
        EXPECT_EQ(f.player_hides, c.player_hides) << c.name;
    }
}

// When hiding main with a web view fails, one warning is logged and the window stays visible. A
// player callback error is logged with its text. A bare main window, still in its launch phase,
// drops the failure without logging.
TEST(WindowEvents, AFailedHideOnlyWarnsOnce) {
    {
        Fixture f;
        LogCapture log("zephra_desktop");
        auto main = f.window("main", true);
        main->failures.set("hide", "refused");
        EXPECT_TRUE(main->fire({Kind::CloseRequested}));
        EXPECT_EQ(log.count("warning: failed to dismiss main window: failed to hide main window: refused"),
                  1u);
        EXPECT_TRUE(main->visible);
    }
    {
        Fixture f;
        LogCapture log("zephra_desktop");
        f.player_hide_result = std::unexpected(std::string("player state lock poisoned"));
        auto player = f.window("player", true);
        EXPECT_TRUE(player->fire({Kind::CloseRequested}));
        EXPECT_EQ(log.count("warning: failed to hide persistent player window: player state lock poisoned"),
                  1u);
    }
    {
        Fixture f;
        LogCapture log("zephra_desktop");
        auto main = f.window("main", false);
        main->failures.set("hide", "refused");
        EXPECT_TRUE(main->fire({Kind::CloseRequested}));  // launch phase: a failed hide is ignored
        EXPECT_EQ(log.lines().size(), 0u);
    }
}

// Without a tray icon a hidden main window could be neither brought back nor quit: it is minimised.
TEST(WindowEvents, WithoutATrayIconClosingTheMainWindowMinimisesIt) {
    // With no tray icon, closing main keeps it visible but minimised, with or without a web view.
    for (bool with_webview : {true, false}) {
        Fixture f;
        f.fake.tray_icon_visible = false;
        auto main = f.window("main", with_webview);
        auto player = f.window("player", true);
        EXPECT_TRUE(main->fire({Kind::CloseRequested})) << with_webview;
        EXPECT_TRUE(main->visible) << with_webview;
        EXPECT_TRUE(main->minimized) << with_webview;
        // The player still only hides.
        EXPECT_TRUE(player->fire({Kind::CloseRequested}));
        EXPECT_FALSE(player->visible);
        EXPECT_EQ(f.player_hides, 1);
    }
    Fixture f;
    LogCapture log("zephra_desktop");
    f.fake.tray_icon_visible = false;
    auto main = f.window("main", true);
    // A failed minimise is logged once and leaves the window visible.
    main->failures.set("minimize", "refused");
    EXPECT_TRUE(main->fire({Kind::CloseRequested}));
    EXPECT_EQ(log.count("warning: failed to dismiss main window: failed to minimize main window: refused"),
              1u);
    EXPECT_TRUE(main->visible);
    // Once a host shows the icon again, closing hides as before.
    f.fake.tray_icon_visible = true;
    main->failures.clear("minimize");
    EXPECT_TRUE(main->fire({Kind::CloseRequested}));
    EXPECT_FALSE(main->visible);
}

TEST(WindowEvents, WithoutAPlayerModuleClosingThePlayerStillHidesIt) {
    Fixture f;
    // With no hide callback, closing the player still hides it.
    f.deps.hide_player_singleton = nullptr;
    auto player = f.window("player", true);
    EXPECT_TRUE(player->fire({Kind::CloseRequested}));
    EXPECT_FALSE(player->visible);
}

}  // namespace
}  // namespace zephra_desktop
