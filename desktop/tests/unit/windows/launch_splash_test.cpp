/*
 * Checks the launch splash on the fake platform: settings read from the cached configuration with
 * key precedence, clamping and fallbacks; the show that covers, shows and focuses the hidden main
 * window; and the dismissal, which needs both web readiness and the main web view, waits out the
 * minimum display counted from shown_at on a dismiss thread sleeping on the fake clock, then posts
 * its work to the main loop. The fixture builds the facts on the fake's clock, so the thread's
 * sleep and clock.advance share one time, and it counts the threads started or refuses them.
 */
#include "windows/launch_splash.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "support/fake_platform.h"
#include "support/test_facts.h"

namespace zephra_desktop::launch_splash {
namespace {

using namespace std::chrono_literals;
using testing::FakePlatform;
using testing::FakeWindow;
using testing::LogCapture;

TEST(LaunchScreenSettings, ReadsTheCachedConfigurationWithFallbacks) {
    // 2 spaces, 40 "a", 20 "b", one non-ASCII character, 39 "c" and 1 space: 100 characters once
    // trimmed, of which the first 60 are the 40 "a" and the 20 "b".
    const std::string hundred =
        "  " + std::string(40, 'a') + std::string(20, 'b') + "\u4e2d" + std::string(39, 'c') + " ";
    struct Case {
        const char* name;
        std::optional<nlohmann::json> config;
        LaunchScreenSettings expected;
    };
    // The defaults are empty text, logo size 150 and font size 16; the clamped rows show the
    // ranges 56 to 480 for the logo and 10 to 18 for the font.
    const Case cases[] = {
        {"no configuration", std::nullopt, {"", 150, 16}},
        {"not an object", nlohmann::json::array(), {"", 150, 16}},
        {"no launch screen", nlohmann::json{{"other", 1}}, {"", 150, 16}},
        {"snake key not an object hides camel",
         nlohmann::json{{"launch_screen", 5}, {"launchScreen", {{"logoSize", 300}}}},
         {"", 150, 16}},
        {"camel key",
         nlohmann::json{{"launchScreen", {{"logoSize", 300}, {"copyrightText", " Hi "}}}},
         {"Hi", 300, 16}},
        {"number strings",
         nlohmann::json{{"launch_screen", {{"logoSize", "200"}, {"copyrightFontSize", "+12.5"}}}},
         {"", 200, 12.5}},
        {"clamped low",
         nlohmann::json{{"launch_screen", {{"logo_size", 10}, {"copyright_font_size", 2}}}},
         {"", 56, 10}},
        {"clamped high",
         nlohmann::json{{"launch_screen", {{"logo_size", 1e6}, {"copyright_font_size", 40}}}},
         {"", 480, 18}},
        {"unusable values",
         nlohmann::json{{"launch_screen",
                         {{"logo_size", true}, {"copyright_font_size", "12px"}, {"copyright_text", 7}}}},
         {"", 150, 16}},
        {"non-finite strings",
         nlohmann::json{{"launch_screen", {{"logo_size", "inf"}, {"copyright_font_size", "NaN"}}}},
         {"", 150, 16}},
        {"snake key wins even when unusable",
         nlohmann::json{{"launch_screen", {{"logo_size", "x"}, {"logoSize", 300}}}},
         {"", 150, 16}},
        {"text trimmed then cut to 60 characters",
         nlohmann::json{{"launch_screen", {{"copyright_text", hundred}}}},
         {std::string(40, 'a') + std::string(20, 'b'), 150, 16}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(read_launch_screen_settings(c.config), c.expected) << c.name;
    }
    auto wide = read_launch_screen_settings(
        nlohmann::json{{"launch_screen", {{"copyright_text", std::string(59, 'x') + "\u00a9\u00a9"}}}});
    EXPECT_EQ(wide.copyright_text, std::string(59, 'x') + "\u00a9");  // cut between characters, not bytes
}

struct Fixture {
    FakePlatform fake;
    // The facts take the fake clock, so shown_at and the dismiss thread's sleep use the time the
    // tests advance.
    const support::ProgramFacts facts = testing::test_facts({}, fake.clock);
    window_state::WindowMemory memory;
    LaunchState state;
    // threads counts each dismiss thread started; refuse_threads makes the starter return nullopt
    // instead.
    std::atomic<int> threads{0};
    bool refuse_threads = false;
    std::shared_ptr<FakeWindow> main;

    Fixture() {
        fake.monitors = {platform::Monitor{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0}};
        platform::WindowOptions options;
        options.label = "main";
        // The main window starts hidden, so the show must make it visible.
        options.visible = false;
        (void)fake.create_window(options);
        main = fake.fake_window("main");
    }
    SplashDeps deps() {
        return SplashDeps{fake, fake, memory, facts,
                          [this](std::function<void(std::stop_token)> body) -> std::optional<std::jthread> {
                              if (refuse_threads) {
                                  return std::nullopt;
                              }
                              ++threads;
                              return start_dismiss_thread(std::move(body));
                          }};
    }
    void attach_main_webview() {
        platform::WebviewOptions web;
        web.label = "main";
        (void)fake.attach_webview(*main, web, {}, {});
        main->focused = true;
    }
    // Read under the state's mutex, since the dismissal also sets dismissed from posted work.
    bool dismissed() {
        std::lock_guard lock(state.mutex);
        return state.dismissed;
    }
};

TEST(LaunchSplash, ShowCoversTheWindowShowsAndFocusesIt) {
    Fixture f;
    LogCapture log("zephra_desktop::launch_splash");
    // A pending maximize for "main" makes the show maximize the window, checked below.
    f.memory.pending_maximize.insert("main");
    ASSERT_TRUE(
        show_launch_splash(f.state, *f.main, LaunchScreenSettings{"© Velune", 150.5, 15.5}, f.deps()));
    ASSERT_TRUE(f.main->splash);
    EXPECT_TRUE(f.main->splash_on_top);
    EXPECT_TRUE(f.main->visible && f.main->focused && f.main->maximized);
    // shown_at is the show's moment on the fake clock, the start of the minimum display.
    EXPECT_EQ(f.state.shown_at, f.fake.clock.now());
    EXPECT_EQ(log.count("info: [LaunchSplash] shown (minimum=1200ms; waiting for web readiness)"), 1u);

    // A web view attached later goes above the splash until it is raised again.
    f.attach_main_webview();
    EXPECT_FALSE(f.main->splash_on_top);
    ASSERT_TRUE(raise_launch_splash(*f.main));
    EXPECT_TRUE(f.main->splash_on_top);
}

TEST(LaunchSplash, ShowFailuresAreReportedAndTheClockDoesNotStart) {
    struct Case {
        const char* op;
        const char* error;
    };
    // The splash layer's own error is returned as it is, the show and focus errors with a prefix;
    // in every case shown_at stays unset.
    const Case cases[] = {
        {"show_splash", "no splash layer"},
        {"show", "failed to show native launch window: no splash layer"},
        {"set_focus", "failed to focus native launch window: no splash layer"},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.main->failures.set(c.op, "no splash layer");
        auto shown = show_launch_splash(f.state, *f.main, LaunchScreenSettings{}, f.deps());
        ASSERT_FALSE(shown) << c.op;
        EXPECT_EQ(shown.error(), c.error);
        EXPECT_FALSE(f.state.shown_at) << c.op;
    }
}

TEST(LaunchSplash, ReadyAt300MsDismissesAt1200Ms) {
    Fixture f;
    LogCapture log("zephra_desktop::launch_splash");
    ASSERT_TRUE(show_launch_splash(f.state, *f.main, LaunchScreenSettings{}, f.deps()));
    f.attach_main_webview();
    f.fake.clock.advance(300ms);
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    // Ready at 300ms of a 1200ms minimum leaves 1200 - 300 = 900ms to wait.
    EXPECT_EQ(log.count("info: [LaunchSplash] web ready at 300ms (dismiss in 900ms)"), 1u);

    // The thread must be asleep on the fake clock before time moves, or the advance could pass
    // before the sleep begins.
    f.fake.clock.wait_for_sleepers(1);
    f.fake.clock.advance(899ms);
    EXPECT_EQ(f.fake.posted_count(), 0u);
    // 899ms posts nothing; the last 1ms reaches 900ms, and the thread then posts the dismissal,
    // which wait_posted awaits.
    f.fake.clock.advance(1ms);
    ASSERT_TRUE(f.fake.wait_posted(1));
    // The removal runs only when the main loop runs the posted work.
    f.fake.run_posted();
    EXPECT_TRUE(f.dismissed());
    EXPECT_FALSE(f.main->splash);
    EXPECT_EQ(f.fake.fake_webview("main")->focus_count, 1);
    EXPECT_EQ(log.count("info: [LaunchSplash] dismissed at 1200ms"), 1u);
}

TEST(LaunchSplash, ReadyAfterFiveSecondsDismissesAtOnceAndOnlyOnce) {
    Fixture f;
    LogCapture log("zephra_desktop::launch_splash");
    ASSERT_TRUE(show_launch_splash(f.state, *f.main, LaunchScreenSettings{}, f.deps()));
    f.attach_main_webview();
    f.fake.clock.advance(5s);
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    // 5s is past the 1200ms minimum, so the wait is 0ms; the second readiness logs nothing more.
    EXPECT_EQ(log.count("(dismiss in 0ms)"), 1u);
    ASSERT_TRUE(f.fake.wait_posted(1));
    f.fake.run_posted();
    // Even a 0ms wait goes through one dismiss thread, and later readiness starts no other.
    EXPECT_EQ(f.threads.load(), 1);
    EXPECT_TRUE(f.dismissed());
    EXPECT_FALSE(f.main->splash);

    // Later readiness changes nothing.
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    EXPECT_EQ(f.threads.load(), 1);
}

TEST(LaunchSplash, ReadinessBeforeTheSplashIsIgnored) {
    Fixture f;
    // Without a shown splash, readiness is dropped and web_ready stays false.
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    EXPECT_EQ(f.threads.load(), 0);
    EXPECT_FALSE(f.state.web_ready);
}

TEST(LaunchSplash, WithoutATimerThreadTheSplashGoesAtOnce) {
    Fixture f;
    ASSERT_TRUE(show_launch_splash(f.state, *f.main, LaunchScreenSettings{}, f.deps()));
    f.attach_main_webview();
    // With no thread to wait out the minimum, dismissal happens inside the readiness call, though
    // only 100ms of 1200ms have passed.
    f.refuse_threads = true;
    f.fake.clock.advance(100ms);
    ASSERT_TRUE(mark_launch_web_ready(f.state, f.deps()));
    EXPECT_TRUE(f.dismissed());
    EXPECT_FALSE(f.main->splash);
}

TEST(LaunchSplash, DismissalWaitsForTheWebViewAndLogsARemovalFailure) {
    Fixture f;
    LogCapture log("zephra_desktop::launch_splash");
    ASSERT_TRUE(show_launch_splash(f.state, *f.main, LaunchScreenSettings{}, f.deps()));
    {
        std::lock_guard lock(f.state.mutex);
        // web_ready is set directly so dismiss_launch_splash can be called without starting a
        // thread.
        f.state.web_ready = true;
    }
    // 2s is past the minimum, so only the missing main web view holds the dismissal back.
    f.fake.clock.advance(2s);
    dismiss_launch_splash(f.state, f.deps());
    EXPECT_FALSE(f.dismissed());  // no main web view yet

    f.attach_main_webview();
    // A failed removal is logged, yet the state still counts as dismissed.
    f.main->failures.set("remove_splash", "layer stuck");
    dismiss_launch_splash(f.state, f.deps());
    EXPECT_TRUE(f.dismissed());
    EXPECT_EQ(log.count("error: failed to remove native launch layer: layer stuck"), 1u);
}

// Quitting while the dismiss thread still waits out the minimum: the end of the launch state stops
// the thread and waits for it, so nothing reaches the platform or the clock afterwards.
TEST(LaunchSplash, TheEndOfTheLaunchStateCancelsAndJoinsTheDismissThread) {
    Fixture f;
    // The state lives on the heap, so it can be destroyed while the dismiss thread sleeps.
    auto state = std::make_unique<LaunchState>();
    ASSERT_TRUE(show_launch_splash(*state, *f.main, LaunchScreenSettings{}, f.deps()));
    f.attach_main_webview();
    f.fake.clock.advance(300ms);
    ASSERT_TRUE(mark_launch_web_ready(*state, f.deps()));
    f.fake.clock.wait_for_sleepers(1);

    state.reset();
    // Destroying the state stopped and joined the thread, which leaves no sleeper on the clock.
    EXPECT_EQ(f.fake.clock.sleepers(), 0u);
    f.fake.clock.advance(5s);
    // Even 5s later nothing is posted, and the splash stays.
    EXPECT_EQ(f.fake.posted_count(), 0u);
    EXPECT_TRUE(f.main->splash);
}

}  // namespace
}  // namespace zephra_desktop::launch_splash
