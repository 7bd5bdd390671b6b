// Navigation (the playback user agent), Orientation (fullscreen) and the acknowledging plugins.
#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "support/plugins_fixture.h"

namespace zephra_desktop {
namespace {

using shell_plugins::Json;
using testing::LogCapture;
using testing::PluginFixture;

// A call of the plugin from the window `label`.
std::expected<Json, std::string> navigation(PluginFixture& f, const std::string& label,
                                            std::string_view method, const Json& options) {
    // The fixture's fake fills two places of the call context and its user-agent store the third.
    // `plugin_call(label)` makes the call come from the window with that label.
    return shell_plugins::navigation_call({f.fake, f.fake, f.agent}, testing::plugin_call(label), method,
                                          options);
}
std::expected<Json, std::string> orientation(PluginFixture& f, const std::string& label,
                                             std::string_view method, const Json& options) {
    return shell_plugins::orientation_call({f.fake, f.fake}, testing::plugin_call(label), method, options);
}

// Reads the user agent that was last set on the fake web view of that label.
std::string webview_agent(PluginFixture& f, const std::string& label) {
    return f.fake.fake_webview(label)->options.user_agent;
}

// The stored text is trimmed of surrounding spaces but keeps an inner tab. A blank value, a
// missing key or null options fall back to `kDefaultPlaybackUserAgent`. The "main" web view, which
// did not call, keeps an empty agent.
TEST(Navigation, SetPlaybackUserAgentStoresItAndUpdatesOnlyTheCallingWebView) {
    struct Case {
        Json options;
        std::string stored;
    };
    const std::string kDefault(user_agent::kDefaultPlaybackUserAgent);
    const Case cases[] = {
        {Json{{"userAgent", "  Custom/2.0 (X11)  "}}, "Custom/2.0 (X11)"},
        {Json{{"userAgent", "With\tTab/1"}}, "With\tTab/1"},
        {Json{{"userAgent", "   "}}, kDefault},
        {Json::object(), kDefault},
        {nullptr, kDefault},
    };
    for (const auto& c : cases) {
        PluginFixture f;
        (void)user_agent::set_playback_user_agent(*f.agent, "Previous/1");
        auto answer = navigation(f, "player", "setPlaybackUserAgent", c.options);
        ASSERT_TRUE(answer) << c.options.dump();
        EXPECT_EQ(*answer, Json::object());
        EXPECT_EQ(user_agent::playback_user_agent(*f.agent), c.stored);
        EXPECT_EQ(webview_agent(f, "player"), c.stored);
        EXPECT_EQ(webview_agent(f, "main"), "");
    }
}

TEST(Navigation, AControlCharacterIsRefusedAndChangesNothing) {
    PluginFixture f;
    (void)user_agent::set_playback_user_agent(*f.agent, "Previous/1");
    // A newline and the DEL byte are both refused with the header-value error. The store keeps
    // "Previous/1" and the web view is left unset.
    for (const char* bad : {"line\nfeed", "del\x7f"}) {
        auto answer = navigation(f, "main", "setPlaybackUserAgent", Json{{"userAgent", bad}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "invalid playback user agent: failed to parse header value");
    }
    EXPECT_EQ(user_agent::playback_user_agent(*f.agent), "Previous/1");
    EXPECT_EQ(webview_agent(f, "main"), "");
}

// A call from a worker thread writes the store at once and posts the web view update instead of
// waiting for it. A failure of that update only appears as a logged warning when the posted task
// runs, after the call has already succeeded.
TEST(Navigation, TheWebViewUpdateRunsOnTheMainThread) {
    PluginFixture f;
    LogCapture log("zephra_desktop");
    f.fake.fake_webview("main")->failures.set("set_user_agent", "settings are gone");
    std::expected<Json, std::string> answer;
    std::thread worker([&] {
        answer = navigation(f, "main", "setPlaybackUserAgent", Json{{"userAgent", "Worker/1"}});
    });
    worker.join();
    ASSERT_TRUE(answer);
    // Queued, not awaited: the store changed, the web view not yet.
    EXPECT_EQ(user_agent::playback_user_agent(*f.agent), "Worker/1");
    EXPECT_EQ(f.fake.posted_count(), 1u);
    f.fake.run_posted();
    EXPECT_EQ(log.count("warning: failed to update Windows WebView user agent: settings are gone"), 1u);
}

// With the loop ended the update cannot be queued, so the call fails. The store already holds
// "Late/1", because it is written before the post.
TEST(Navigation, AnUpdateThatCannotBeQueuedFailsButKeepsTheStoredText) {
    PluginFixture f;
    f.fake.end_loop();
    auto answer = navigation(f, "main", "setPlaybackUserAgent", Json{{"userAgent", "Late/1"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(),
              "failed to dispatch Windows WebView user agent update: the event loop is no longer running");
    EXPECT_EQ(user_agent::playback_user_agent(*f.agent), "Late/1");
}

// The three tab methods answer with an empty object whatever their options and leave the user
// agent at its default. Any other name fails with "unsupported Navigation method <name>".
TEST(Navigation, TabMethodsAcknowledgeAndOthersAreRefused) {
    PluginFixture f;
    for (const char* method : {"setActiveTab", "configureTabs", "setTabBarVisible"}) {
        auto answer = navigation(f, "main", method, Json{{"tabs", 3}});
        ASSERT_TRUE(answer) << method;
        EXPECT_EQ(*answer, Json::object());
    }
    EXPECT_EQ(user_agent::playback_user_agent(*f.agent), user_agent::kDefaultPlaybackUserAgent);
    EXPECT_EQ(navigation(f, "main", "goBack", nullptr).error(), "unsupported Navigation method goBack");
}

TEST(Orientation, SetFullscreenSwitchesTheCallingWindow) {
    PluginFixture f;
    auto player = f.fake.fake_window("player");
    auto main = f.fake.fake_window("main");
    ASSERT_TRUE(orientation(f, "player", "setFullscreen", Json{{"fullscreen", true}}));
    EXPECT_TRUE(player->fullscreen);
    EXPECT_FALSE(main->fullscreen);
    // Only a JSON `true` turns fullscreen on: 1, "true", a missing key and null all switch it off.
    for (const Json& off :
         {Json{{"fullscreen", 1}}, Json{{"fullscreen", "true"}}, Json::object(), Json(nullptr)}) {
        player->fullscreen = true;
        ASSERT_TRUE(orientation(f, "player", "setFullscreen", off));
        EXPECT_FALSE(player->fullscreen) << off.dump();
    }
}

TEST(Orientation, FailuresAndUnknownMethods) {
    PluginFixture f;
    LogCapture log("zephra_desktop");
    f.fake.fake_window("main")->failures.set("set_fullscreen", "no compositor");
    // A window whose `set_fullscreen` fails yields a logged warning while the call still succeeds.
    // Only a loop that has ended turns the call into an error.
    ASSERT_TRUE(orientation(f, "main", "setFullscreen", Json{{"fullscreen", true}}));
    EXPECT_EQ(log.count("warning: failed to update fullscreen state: no compositor"), 1u);

    f.fake.end_loop();
    auto answer = orientation(f, "main", "setFullscreen", Json{{"fullscreen", true}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "failed to update fullscreen state: the event loop is no longer running");
    EXPECT_EQ(orientation(f, "main", "lock", nullptr).error(), "unsupported Orientation method lock");
}

TEST(NoopPlugins, EveryListedMethodAcknowledgesWhateverItsOptions) {
    PluginFixture f;
    // The recorded calls are cleared first, so the check at the end sees only what the noop
    // plugins did, which must be nothing.
    f.fake.clear_calls();
    // The contract built from the fixture's rows lists each plugin's method names. `called` is
    // compared with that list in order.
    const bridge::Contract contract = commands::contract_from_rows({}, f.rows());
    for (const auto& row : shell_plugins::noop_plugin_rows()) {
        const std::string plugin(row.name);
        std::vector<std::string> called;
        for (const auto& method : row.methods) {
            // Null, an object, an array and a string are all acknowledged with an empty object.
            for (const Json& options :
                 {Json(nullptr), Json{{"style", "DARK"}}, Json::array({1, 2}), Json("x")}) {
                auto answer = f.call(plugin, std::string(method.name), options);
                ASSERT_TRUE(answer) << plugin << "." << method.name;
                EXPECT_EQ(*answer, Json::object());
            }
            called.emplace_back(method.name);
        }
        // Every method the program offers for the plugin was called.
        EXPECT_EQ(called, contract.plugins.at(plugin)) << plugin;
    }
    EXPECT_TRUE(f.fake.calls().empty());

    // A method missing from a noop plugin's list fails with "unsupported <plugin> method <name>".
    EXPECT_EQ(shell_plugins::noop_plugin_call("SystemBars", "blink").error(),
              "unsupported SystemBars method blink");
    EXPECT_EQ(shell_plugins::noop_plugin_call("Router", "impact").error(),
              "unsupported Router method impact");
}

}  // namespace
}  // namespace zephra_desktop
