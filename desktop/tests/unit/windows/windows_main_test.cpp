/*
 * Tests building the main window, attaching its web view, hiding it and restoring it against the
 * fake platform. build_main_window creates the hidden undecorated window and runs the layout
 * restore. create_main_webview needs that window: it attaches the page under the launch splash,
 * sizes it to the client area, and then runs the watchdog and player prewarm hooks from
 * WindowsDeps. The fake's call log checks the order of these steps.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/fake_platform.h"
#include "support/fixed_folders.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "windows/windows_main.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using testing::FakePlatform;
using testing::LogCapture;
using testing::TempDir;

struct MainWindowFixture {
    TempDir dir{"velune-main"};
    FakePlatform fake;
    window_state::WindowMemory memory;
    preferences::DesktopPreferences preferences{
        preferences::PreferencesLocation{testing::data_folders(dir / "com.velune.desktop")}};
    int watchdogs = 0;
    int prewarms = 0;
    std::expected<void, std::string> prewarm_result;
    const support::ProgramFacts facts = testing::test_facts({});  // the product name "Quillo"
    // The hooks count their calls, and the prewarm returns prewarm_result so a test can make it
    // fail.
    WindowsDeps deps{fake,
                     {memory, preferences},
                     facts,
                     [] { return std::string("/* runtime */"); },
                     [this] { ++watchdogs; },
                     [this] {
                         ++prewarms;
                         return prewarm_result;
                     },
                     nullptr,
                     std::nullopt};

    MainWindowFixture() { fake.monitors = {platform::Monitor{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0}}; }
    fs::path preferences_file() const { return dir / "com.velune.desktop" / "desktop-preferences.json"; }
    // Gives a call's position in the log; a call that is absent gives the log's length, which
    // places it after every recorded call.
    std::size_t index_of(const std::string& call) {
        auto calls = fake.calls();
        return std::find(calls.begin(), calls.end(), call) - calls.begin();
    }
};

TEST(MainWindow, BuiltBareHiddenUndecoratedAndPlaced) {
    MainWindowFixture f;
    auto built = build_main_window(f.deps);
    ASSERT_TRUE(built) << built.error();
    auto window = f.fake.fake_window("main");
    ASSERT_TRUE(window);
    const auto& o = window->options;
    EXPECT_EQ(o.title, "Quillo");
    EXPECT_EQ(o.inner_size, (platform::LogicalSize{1152.5, 714}));
    EXPECT_EQ(o.min_inner_size, (platform::LogicalSize{960, 640}));
    EXPECT_FALSE(o.visible || o.decorations || o.focused || o.shadow || o.transparent);
    EXPECT_TRUE(o.center && o.resizable && o.minimizable && o.maximizable && o.closable);
    EXPECT_EQ(o.theme, platform::Theme::Dark);
    EXPECT_EQ(o.background, (platform::Rgba{20, 20, 20, 255}));
    EXPECT_FALSE(window->visible);
    EXPECT_FALSE(f.fake.webview("main"));
    // The border policy is applied once while building, before anything is shown.
    EXPECT_EQ(window->border_policy_count, 1);
    EXPECT_EQ(window->listeners.size(), 1u);  // the layout listener of the restore
    EXPECT_TRUE(f.memory.layouts.contains("main"));
    // The border policy is applied before the restore adds its layout listener.
    EXPECT_LT(f.index_of("main.apply_border_policy"), f.index_of("main.add_listener"));

    MainWindowFixture failing;
    failing.fake.failures.set("create_window", "no display");
    // A create_window failure is returned unchanged.
    EXPECT_EQ(build_main_window(failing.deps).error(), "no display");
}

TEST(MainWindow, WebViewAttachesUnderTheSplashAndFillsTheClientArea) {
    MainWindowFixture f;
    LogCapture log("zephra_desktop");
    ASSERT_TRUE(build_main_window(f.deps));
    auto window = f.fake.fake_window("main");
    // The splash is shown before the web view is attached, so the attach has to raise the splash
    // back above the page.
    ASSERT_TRUE(window->show_splash({}));
    f.fake.clear_calls();
    ASSERT_TRUE(create_main_webview(f.deps, std::string(kMainPage)));

    auto webview = f.fake.fake_webview("main");
    ASSERT_TRUE(webview);
    EXPECT_EQ(webview->options.url, "zephra://localhost/index.html");
    EXPECT_EQ(webview->options.user_agent.size(), 117u);
    EXPECT_EQ(webview->options.user_agent, kMainWebviewUserAgent);
    // The runtime script comes first, then the platform script.
    EXPECT_EQ(webview->options.init_scripts,
              (std::vector<std::string>{"/* runtime */", std::string(kPlatformScript)}));
    EXPECT_EQ(kPlatformScript.size(), 83u);
    EXPECT_FALSE(webview->options.focused || webview->options.transparent);
    EXPECT_TRUE(window->splash_on_top);
    EXPECT_EQ(webview->bounds_position, (platform::PhysicalPosition{0, 0}));
    EXPECT_EQ(webview->bounds_size, window->inner);
    EXPECT_TRUE(webview->content_sizing);
    EXPECT_TRUE(window->resizable);
    EXPECT_EQ(f.watchdogs, 1);
    EXPECT_EQ(f.prewarms, 1);
    EXPECT_EQ(log.count("info: [LaunchSplash] WebView attached to existing main window"), 1u);
    const std::vector<std::string> order = {"attach_webview main", "main.raise_splash",
                                            "webview main.set_bounds", "main.set_resizable",
                                            "webview main.attach_content_sizing"};
    // Each step must come after the one before it in the call log.
    for (std::size_t i = 1; i < order.size(); ++i) {
        EXPECT_LT(f.index_of(order[i - 1]), f.index_of(order[i])) << order[i];
    }
}

TEST(MainWindow, APlayerPrewarmFailureIsOnlyAWarning) {
    // A failing prewarm and a missing prewarm hook each give one warning, and the watchdog still
    // starts once.
    for (bool hook : {true, false}) {
        MainWindowFixture f;
        LogCapture log("zephra_desktop");
        f.prewarm_result = std::unexpected(std::string("no player"));
        if (!hook) {
            f.deps.ensure_player_window = nullptr;
        }
        ASSERT_TRUE(build_main_window(f.deps));
        ASSERT_TRUE(create_main_webview(f.deps, std::string(kMainPage)));
        EXPECT_EQ(log.count("warning: Windows player prewarm failed; it will retry on first open: "), 1u)
            << hook;
        EXPECT_EQ(f.watchdogs, 1);
    }
}

TEST(MainWindow, WebViewCreationFailures) {
    struct Case {
        const char* name;
        bool build;
        const char* platform_failure;
        const char* window_failure;
        const char* error;
        int watchdogs;
    };
    // Without a built window, the error names the missing window; otherwise the failing step's
    // error is returned unchanged. A failure at any step means neither the watchdog nor the
    // prewarm runs.
    const Case cases[] = {
        {"no window", false, nullptr, nullptr, "main native window is missing", 0},
        {"attach refused", true, "attach_webview", nullptr, "broken", 0},
        {"splash not raised", true, nullptr, "raise_splash", "broken", 0},
        {"size unreadable", true, nullptr, "inner_size", "broken", 0},
        {"not resizable", true, nullptr, "set_resizable", "broken", 0},
    };
    for (const auto& c : cases) {
        MainWindowFixture f;
        if (c.build) {
            ASSERT_TRUE(build_main_window(f.deps));
        }
        if (c.platform_failure) {
            f.fake.failures.set(c.platform_failure, "broken");
        }
        if (c.window_failure) {
            f.fake.fake_window("main")->failures.set(c.window_failure, "broken");
        }
        auto created = create_main_webview(f.deps, std::string(kMainPage));
        ASSERT_FALSE(created) << c.name;
        EXPECT_EQ(created.error(), c.error) << c.name;
        EXPECT_EQ(f.watchdogs, c.watchdogs) << c.name;
        EXPECT_EQ(f.prewarms, 0) << c.name;
    }
}

TEST(MainWindow, HidingSavesTheLayoutsFirst) {
    MainWindowFixture f;
    ASSERT_TRUE(build_main_window(f.deps));
    auto window = f.fake.fake_window("main");
    window->visible = true;
    window->position = {11, 22};
    // Hiding saves the layouts, so the window's last x of 11 reaches the file.
    ASSERT_TRUE(hide_main_window(f.deps, *window));
    EXPECT_FALSE(window->visible);
    std::ifstream file(f.preferences_file(), std::ios::binary);
    auto saved = preferences::read_preferences_json(std::string(std::istreambuf_iterator<char>(file), {}));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->windows.at("main").x, 11);

    window->visible = true;
    window->failures.set("hide", "refused");
    // A failed hide is returned with a prefix that names the main window.
    EXPECT_EQ(hide_main_window(f.deps, *window).error(), "failed to hide main window: refused");
}

TEST(MainWindow, RestoreDuringTheLaunchAndAfterIt) {
    MainWindowFixture f;
    // With no window, restoring succeeds and does nothing.
    EXPECT_TRUE(restore_main_window(f.deps));  // no window at all: nothing to do

    ASSERT_TRUE(build_main_window(f.deps));
    auto window = f.fake.fake_window("main");
    window->minimized = true;
    f.fake.clear_calls();
    ASSERT_TRUE(restore_main_window(f.deps));
    // A minimised window is unminimised, shown and focused, in that order.
    EXPECT_EQ(f.fake.calls(), (std::vector<std::string>{"main.unminimize", "main.show", "main.set_focus"}));
    EXPECT_TRUE(window->visible && window->focused && !window->minimized);

    window->failures.set("is_minimized", "gone");
    // A failed is_minimized query is returned as the error.
    EXPECT_EQ(restore_main_window(f.deps).error(), "gone");
    window->failures.clear("is_minimized");

    // Once the web view exists, the restore also focuses it.
    ASSERT_TRUE(create_main_webview(f.deps, std::string(kMainPage)));
    window->visible = false;
    window->focused = false;
    ASSERT_TRUE(restore_main_window(f.deps));
    EXPECT_TRUE(window->visible && window->focused);
    EXPECT_EQ(f.fake.fake_webview("main")->focus_count, 1);  // presented: the page gets the keys too
}

}  // namespace
}  // namespace zephra_desktop
