// Clearing the main web view's caches: looked up and cleared on the main thread, answered without
// waiting for the clearing.
#include <gtest/gtest.h>

#include <thread>

#include "support/plugins_fixture.h"
#include "windows/webview_data.h"

namespace zephra_desktop {
namespace {

using testing::LogCapture;
using testing::PluginFixture;

TEST(WebviewData, ClearsOnlyTheMainWebViewOnTheMainThread) {
    PluginFixture f;
    std::expected<void, std::string> answer = std::unexpected(std::string("not answered"));
    std::thread worker([&] { answer = shell_plugins::clear_main_webview_data(f.fake, f.fake); });
    ASSERT_TRUE(f.fake.wait_posted(1));
    // Nothing is touched off the main thread.
    EXPECT_EQ(f.fake.fake_webview("main")->clear_count, 0);
    f.fake.run_posted();
    worker.join();
    EXPECT_TRUE(answer) << answer.error();
    EXPECT_EQ(f.fake.fake_webview("main")->clear_count, 1);
    EXPECT_EQ(f.fake.fake_webview("player")->clear_count, 0);

    // Called on the main thread it runs at once.
    ASSERT_TRUE(shell_plugins::clear_main_webview_data(f.fake, f.fake));
    EXPECT_EQ(f.fake.fake_webview("main")->clear_count, 2);
}

TEST(WebviewData, AFailedClearingIsOnlyAWarning) {
    PluginFixture f;
    LogCapture log("zephra_desktop");
    f.fake.fake_webview("main")->failures.set("clear_browsing_data", "profile is not offered");
    EXPECT_TRUE(shell_plugins::clear_main_webview_data(f.fake, f.fake));
    EXPECT_EQ(log.count("warning: failed to clear Windows WebView cache: profile is not offered"), 1u);
}

TEST(WebviewData, Failures) {
    // Only a player window: the main web view is unavailable and nothing is cleared.
    testing::FakePlatform fake;
    platform::WindowOptions window;
    window.label = "player";
    auto player = fake.create_window(window);
    platform::WebviewOptions webview;
    webview.label = "player";
    (void)fake.attach_webview(**player, webview, {}, {});
    auto missing = shell_plugins::clear_main_webview_data(fake, fake);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "desktop window is unavailable");
    EXPECT_EQ(fake.fake_webview("player")->clear_count, 0);

    // The loop ends with the work still queued: it never runs.
    PluginFixture dropped;
    std::expected<void, std::string> answer;
    std::thread worker([&] { answer = shell_plugins::clear_main_webview_data(dropped.fake, dropped.fake); });
    ASSERT_TRUE(dropped.fake.wait_posted(1));
    dropped.fake.end_loop();
    worker.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "failed to dispatch Windows WebView cache clear: channel closed");
    EXPECT_EQ(dropped.fake.fake_webview("main")->clear_count, 0);

    // The loop has already ended.
    auto gone = shell_plugins::clear_main_webview_data(dropped.fake, dropped.fake);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(),
              "failed to dispatch Windows WebView cache clear: the event loop is no longer running");
}

}  // namespace
}  // namespace zephra_desktop
