#include "windows/window_focus.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace zephra_desktop::window_focus {
namespace {

using testing::FakePlatform;
using testing::FakeWebview;
using testing::FakeWindow;
using testing::LogCapture;

struct Fixture {
    FakePlatform fake;
    window_state::WindowMemory memory;

    std::shared_ptr<FakeWebview> webview_window(const std::string& label) {
        platform::WindowOptions options;
        options.label = label;
        options.visible = false;
        auto window = fake.create_window(options).value();
        platform::WebviewOptions web;
        web.label = label;
        (void)fake.attach_webview(*window, web, {}, {});
        return fake.fake_webview(label);
    }
};

TEST(PresentWindow, ActionsByWindowState) {
    struct Case {
        bool visible;
        bool minimized;
        bool pending_maximize;
        const char* action;
        bool maximized_after;
    };
    const Case cases[] = {
        {true, false, false, "Focus", false},
        {false, false, false, "Show", false},
        {false, false, true, "Show", true},
        {true, true, false, "Restore", false},
        {false, true, false, "Restore", false},
        {true, false, true, "Focus", false},  // only a first show maximizes
    };
    for (const auto& c : cases) {
        Fixture f;
        LogCapture log("zephra_desktop::window_focus");
        auto player = f.webview_window("player");
        auto& window = player->fake_window();
        window.visible = c.visible;
        window.minimized = c.minimized;
        if (c.pending_maximize) {
            f.memory.pending_maximize.insert("player");
        }
        ASSERT_TRUE(request_present_window(f.fake, f.memory, player));
        const std::string name = std::string(c.action) + (c.visible ? " visible" : " hidden");
        EXPECT_EQ(log.count(std::string("debug: [WindowPresent] player ") + c.action), 1u) << name;
        EXPECT_TRUE(window.visible) << name;
        EXPECT_FALSE(window.minimized) << name;
        EXPECT_TRUE(window.focused) << name;
        EXPECT_EQ(window.maximized, c.maximized_after) << name;
        EXPECT_EQ(player->focus_count, 1) << name;
    }
}

TEST(PresentWindow, AFailedPresentationIsOnlyLogged) {
    Fixture f;
    LogCapture log("zephra_desktop::window_focus");
    auto main = f.webview_window("main");
    main->fake_window().failures.set("show", "display lost");
    EXPECT_TRUE(request_present_window(f.fake, f.memory, main));
    EXPECT_EQ(log.count("warning: failed to present main window: display lost"), 1u);
    EXPECT_EQ(main->focus_count, 0);

    f.fake.end_loop();
    EXPECT_FALSE(request_present_window(f.fake, f.memory, main));
}

TEST(PresentWindow, FromAnotherThreadItRunsOnceTheLoopTakesIt) {
    Fixture f;
    auto main = f.webview_window("main");
    std::thread([&] { ASSERT_TRUE(request_present_window(f.fake, f.memory, main)); }).join();
    EXPECT_FALSE(main->fake_window().visible);
    f.fake.run_posted();
    EXPECT_TRUE(main->fake_window().visible);
}

TEST(WebviewFocus, OnlyProgramWindowsThatAreShownFocusedAndNotMinimized) {
    struct Case {
        const char* label;
        bool visible, focused, minimized;
        const char* failing_query;
        bool focuses;
    };
    const Case cases[] = {
        {"main", true, true, false, nullptr, true},         {"player", true, true, false, nullptr, true},
        {"other", true, true, false, nullptr, false},       {"main", false, true, false, nullptr, false},
        {"main", true, false, false, nullptr, false},       {"main", true, true, true, nullptr, false},
        {"main", true, true, false, "is_minimized", false}, {"main", true, true, false, "is_focused", false},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto webview = f.webview_window(c.label);
        auto& window = webview->fake_window();
        window.visible = c.visible;
        window.focused = c.focused;
        window.minimized = c.minimized;
        if (c.failing_query) {
            window.failures.set(c.failing_query);
        }
        restore_webview_focus(*webview);
        EXPECT_EQ(webview->focus_count, c.focuses ? 1 : 0)
            << c.label << c.visible << c.focused << c.minimized << (c.failing_query ? c.failing_query : "");
    }
}

TEST(ToggleMaximize, SendsTheSystemCommandAndAnswersTheNewState) {
    Fixture f;
    auto main = f.webview_window("main");
    f.fake.clear_calls();
    EXPECT_EQ(request_toggle_maximize(f.fake, main), true);
    EXPECT_EQ(request_toggle_maximize(f.fake, main), false);
    EXPECT_EQ(f.fake.calls(), (std::vector<std::string>{"main.system_maximize", "main.system_restore"}));

    main->fake_window().gone = true;
    EXPECT_EQ(request_toggle_maximize(f.fake, main),
              std::unexpected(std::string("window is no longer available")));
    main->fake_window().failures.set("is_maximized", "query failed");
    EXPECT_EQ(request_toggle_maximize(f.fake, main), std::unexpected(std::string("query failed")));
}

TEST(ToggleMaximize, AWaitFromAnotherThreadEndsWhenTheLoopDropsTheTask) {
    Fixture f;
    auto main = f.webview_window("main");
    std::expected<bool, std::string> answer;
    std::thread worker([&] { answer = request_toggle_maximize(f.fake, main); });
    ASSERT_TRUE(f.fake.wait_posted(1));
    f.fake.end_loop();
    worker.join();
    EXPECT_FALSE(answer);
    EXPECT_FALSE(main->fake_window().maximized);

    FakePlatform ended;
    ended.end_loop();
    EXPECT_FALSE(request_toggle_maximize(ended, main));
}

}  // namespace
}  // namespace zephra_desktop::window_focus
