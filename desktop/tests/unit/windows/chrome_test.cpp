/*
 * Checks the Windows chrome helpers against the fake platform: the backdrop mode chosen from the
 * OS build number, content sizing attached only to the main and player web views with platform
 * errors handed back, the dark tint backdrop given only to the player window, and the border
 * policy that runs at once on the main thread, is posted from other threads and is only logged
 * once the event loop has ended. Each case builds a fresh fake through the Windows helper, so
 * injected failures and counters never carry over.
 */
#include "windows/chrome.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_platform.h"

namespace zephra_desktop::windows_chrome {
namespace {

using testing::FakePlatform;
using testing::LogCapture;

TEST(WindowsChrome, BackdropModeFollowsTheOsBuild) {
    struct Case {
        std::uint32_t build;
        std::optional<BackdropMode> mode;  // none: refused
    };
    // The rows sit on both sides of each boundary: 17762 refused and 17763 the first Blur, 22620
    // the last Blur and 22621 the first SystemAcrylic; UINT32_MAX checks the top of the range.
    const Case cases[] = {
        {0, std::nullopt},
        {17762, std::nullopt},
        {17763, BackdropMode::Blur},
        {19045, BackdropMode::Blur},
        {22620, BackdropMode::Blur},
        {22621, BackdropMode::SystemAcrylic},
        {26100, BackdropMode::SystemAcrylic},
        {UINT32_MAX, BackdropMode::SystemAcrylic},
    };
    for (const auto& c : cases) {
        auto mode = backdrop_mode_for_build(c.build);
        if (c.mode) {
            ASSERT_TRUE(mode) << c.build;
            EXPECT_EQ(*mode, *c.mode) << c.build;
        } else {
            ASSERT_FALSE(mode) << c.build;
            EXPECT_EQ(mode.error(), "unsupported Windows backdrop version");
        }
    }
    EXPECT_EQ(backdrop_mode_name(BackdropMode::Blur), "Blur");
    EXPECT_EQ(backdrop_mode_name(BackdropMode::SystemAcrylic), "SystemAcrylic");
}

// The window and its web view share one label, which is how fake_window and fake_webview find
// them; EXPECT rather than ASSERT is used because ASSERT can only be used in functions returning
// void.
struct Windows {
    FakePlatform fake;
    std::shared_ptr<platform::Webview> webview(const std::string& label) {
        platform::WindowOptions options;
        options.label = label;
        auto window = fake.create_window(options);
        EXPECT_TRUE(window);
        platform::WebviewOptions view;
        view.label = label;
        auto attached = fake.attach_webview(**window, view, {0, 0}, {0, 0});
        EXPECT_TRUE(attached);
        return *attached;
    }
};

TEST(WindowsChrome, ContentSizingOnlyForTheProgramsWindowsAndFailuresGoBack) {
    struct Case {
        std::string label;
        const char* failure;  // injected into attach_content_sizing, or null
        bool sized;
        std::string error;
    };
    const Case cases[] = {
        {"main", nullptr, true, ""},
        {"player", nullptr, true, ""},
        {"other", nullptr, false, ""},
        {"other", "engine gone", false, ""},  // never asked, so never fails
        {"main", "engine gone", false, "engine gone"},
        {"player", "engine gone", false, "engine gone"},
    };
    for (const auto& c : cases) {
        Windows w;
        auto webview = w.webview(c.label);
        auto fake = w.fake.fake_webview(c.label);
        if (c.failure)
            fake->failures.set("attach_content_sizing", c.failure);
        // For main and player the injected failure comes back verbatim as the error and sizing
        // stays off.
        auto attached = attach_native_content(*webview);
        EXPECT_EQ(fake->content_sizing, c.sized) << c.label;
        EXPECT_EQ(attached ? std::string() : attached.error(), c.error) << c.label;
    }

    Windows twice;
    auto webview = twice.webview("main");
    ASSERT_TRUE(attach_native_content(*webview));
    // A second attach on the same web view must succeed and leave sizing on.
    EXPECT_TRUE(attach_native_content(*webview)) << "attaching again changes nothing";
    EXPECT_TRUE(twice.fake.fake_webview("main")->content_sizing);
}

TEST(WindowsChrome, PlayerBackdropIsTheDarkTintAndOnlyThePlayersWindowGetsIt) {
    Windows w;
    LogCapture log{std::string(kEffectLogTarget)};
    auto main = w.webview("main");
    auto player = w.webview("player");

    ASSERT_TRUE(request_player_backdrop(*main));
    // The request on the main web view succeeds but sets no backdrop.
    EXPECT_FALSE(w.fake.fake_window("main")->backdrop);

    ASSERT_TRUE(request_player_backdrop(*player));
    EXPECT_EQ(w.fake.fake_window("player")->backdrop, (platform::Rgba{20, 20, 20, 160}));
    // Exactly one line: the main window's request logs nothing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info: player backdrop: tint RGBA(20, 20, 20, 160)"}));

    // A fresh fake, so the earlier successful backdrop cannot hide the injected failure.
    Windows failing;
    auto refused = failing.webview("player");
    failing.fake.fake_window("player")->failures.set("apply_backdrop", "no compositor backdrop");
    auto answer = request_player_backdrop(*refused);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "no compositor backdrop");
}

TEST(WindowsChrome, BorderPolicyRunsOnTheMainThreadForAnExistingWindow) {
    Windows w;
    LogCapture log{std::string(kChromeLogTarget)};
    w.webview("main");
    auto main = w.fake.fake_window("main");

    schedule_border_policy(w.fake, "main");
    // The calling test thread is the fake's main thread, so the policy runs inside the call.
    EXPECT_EQ(main->border_policy_count, 1) << "on the main thread it runs at once";
    // An unknown label does nothing and logs nothing, which the single-line check at the end
    // relies on.
    schedule_border_policy(w.fake, "player");  // no such window: nothing

    // join makes sure the post has happened before the count is read.
    std::thread([&] { schedule_border_policy(w.fake, "main"); }).join();
    EXPECT_EQ(main->border_policy_count, 1) << "from another thread it waits for the main thread";
    EXPECT_EQ(w.fake.run_posted(), 1);
    EXPECT_EQ(main->border_policy_count, 2);

    w.fake.end_loop();
    // After end_loop the post cannot be queued: the count stays at 2 and exactly one warning is
    // logged.
    schedule_border_policy(w.fake, "main");
    EXPECT_EQ(main->border_policy_count, 2);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0],
              "warning: failed to schedule main border policy: the event loop is no longer running");
}

}  // namespace
}  // namespace zephra_desktop::windows_chrome
