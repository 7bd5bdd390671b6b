// SystemControl: fixed levels, inert setters, keep-awake options, launchReady, unknown methods.
#include <gtest/gtest.h>

#include "support/plugins_fixture.h"

namespace zephra_desktop {
namespace {

using shell_plugins::Json;
using testing::PluginFixture;
using namespace std::chrono_literals;

// Bundles the fixture's keep-awake state, fake platform, launch state and splash with the real
// thread starter, so setKeepAwake starts a true worker thread.
shell_plugins::SystemControlDeps deps(PluginFixture& f) {
    return shell_plugins::SystemControlDeps{f.keep_awake, f.fake, f.launch_state, f.splash(),
                                            shell_plugins::start_keep_awake_thread};
}

TEST(SystemControl, LevelsAreFullAndSettersChangeNothing) {
    PluginFixture f;
    for (const char* getter : {"getVolume", "getBrightness"}) {
        // The getters take no options, so nullptr is passed.
        auto answer = shell_plugins::system_control_call(deps(f), testing::plugin_call(), getter, nullptr);
        ASSERT_TRUE(answer) << getter;
        // A floating-point 1.0, never the integer 1.
        EXPECT_EQ(support::json::dump(*answer), R"({"value":1.0})") << getter;
    }
    for (const char* setter : {"setVolume", "setBrightness"}) {
        auto answer =
            shell_plugins::system_control_call(deps(f), testing::plugin_call(), setter, Json{{"value", 0.2}});
        ASSERT_TRUE(answer) << setter;
        EXPECT_EQ(*answer, Json::object());
    }
}

TEST(SystemControl, KeepAwakeFollowsOnlyABooleanEnabled) {
    struct Case {
        Json options;
        bool on;
    };
    // Only a JSON boolean true under "enabled" switches keep-awake on. The string "true", the
    // integer 1, a missing key, null and an array all count as off.
    const Case cases[] = {
        {Json{{"enabled", true}}, true},
        {Json{{"enabled", false}}, false},
        {Json{{"enabled", "true"}}, false},
        {Json{{"enabled", 1}}, false},
        {Json::object(), false},
        {nullptr, false},
        {Json::array({true}), false},
    };
    for (const auto& c : cases) {
        PluginFixture f;
        // The state is first set to the opposite of the expected result, so each case proves a
        // change. For example, for {"enabled": 1} the state starts on and must end off.
        ASSERT_TRUE(shell_plugins::set_keep_awake(f.keep_awake, !c.on, f.fake));
        auto answer =
            shell_plugins::system_control_call(deps(f), testing::plugin_call(), "setKeepAwake", c.options);
        ASSERT_TRUE(answer) << c.options.dump();
        EXPECT_EQ(*answer, Json::object());
        EXPECT_EQ(f.keep_awake.enabled, c.on) << c.options.dump();
        // A worker exists exactly when keep-awake is on.
        EXPECT_EQ(f.keep_awake.worker.has_value(), c.on) << c.options.dump();
    }
}

TEST(SystemControl, LaunchReadySchedulesTheSplashDismissalOnce) {
    PluginFixture f;
    // Before the splash is shown there is nothing to end.
    ASSERT_TRUE(shell_plugins::system_control_call(deps(f), testing::plugin_call(), "launchReady", nullptr));
    EXPECT_FALSE(f.launch_state.web_ready);

    {
        // shown_at is written under the launch state's mutex, the same lock the plugin reads it
        // under.
        std::lock_guard lock(f.launch_state.mutex);
        f.launch_state.shown_at = f.fake.clock.now();
    }
    // 1500 ms pass on the fake clock between showing the splash and the first launchReady.
    f.fake.clock.advance(1500ms);
    ASSERT_TRUE(shell_plugins::system_control_call(deps(f), testing::plugin_call(), "launchReady", nullptr));
    // A repeated launchReady succeeds but schedules nothing new, so one splash thread was started.
    ASSERT_TRUE(shell_plugins::system_control_call(deps(f), testing::plugin_call(), "launchReady", nullptr));
    EXPECT_TRUE(f.launch_state.web_ready && f.launch_state.dismiss_scheduled);
    EXPECT_EQ(f.splash_threads.load(), 1);
    // The dismissal is posted to the main thread; only run_posted carries it out.
    ASSERT_TRUE(f.fake.wait_posted(1));
    f.fake.run_posted();
    EXPECT_TRUE(f.launch_state.dismissed);
}

TEST(SystemControl, AMethodOutsideItsTableIsRefused) {
    PluginFixture f;
    // A name outside the plugin's method table is refused with the method named in the error.
    auto answer = shell_plugins::system_control_call(deps(f), testing::plugin_call(), "vibrate", nullptr);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "unsupported SystemControl method vibrate");
}

// A page's setKeepAwake through the program's own path: only the program's pages, in the top-level
// frame of its windows, reach the method; every other caller is refused before it and nothing starts.
TEST(SystemControl, KeepAwakeFromAPageIsTakenOnlyFromTheProgramsOwnTopLevelPages) {
    struct Case {
        const char* window;
        const char* page;
        bool top_frame;
        bool admitted;
    };
    // Only the main and player windows, on their own page URLs and in the top frame, are admitted.
    // A child frame, another origin, the same scheme with a port, or the splash window are all
    // refused.
    const Case cases[] = {
        {"main", PluginFixture::kMainPage, true, true},
        {"player", PluginFixture::kPlayerPage, true, true},
        {"main", PluginFixture::kMainPage, false, false},             // a frame inside the program's page
        {"main", "https://velune.example/index.html", true, false},   // another origin in the window
        {"main", "zephra://localhost:8080/index.html", true, false},  // the scheme with a port
        {"splash", PluginFixture::kMainPage, true, false},            // a window without the grant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.page + (c.top_frame ? "" : " (frame)"));
        PluginFixture f;
        // page_call sends the request through the program's own command path, with window label,
        // page URL and frame flag as a page would supply them.
        const auto outcome = f.page_call("SystemControl", "setKeepAwake", Json{{"enabled", true}}, c.window,
                                         c.page, c.top_frame);
        EXPECT_EQ(outcome.resolved, c.admitted) << outcome.value.dump();
        // A refused call rejects with the ACL message instead of reaching setKeepAwake; an
        // admitted call resolves with an empty object.
        EXPECT_EQ(outcome.value,
                  c.admitted ? Json::object() : Json("Command desktop_plugin_call not allowed by ACL"));
        EXPECT_EQ(f.keep_awake.enabled, c.admitted);
    }
}

}  // namespace
}  // namespace zephra_desktop
