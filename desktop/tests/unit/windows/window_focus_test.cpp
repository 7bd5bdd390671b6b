/*
 * Unit tests that drive the window focus functions against a fake platform and check what the fake
 * ends up in. Each test builds a fresh Fixture, which makes a hidden window with a webview under a
 * label. The test then sets the fake window's flags or injects failures, calls the function, and
 * checks visibility, focus count, recorded calls or captured log lines. Cross-thread presentation
 * is checked by confirming nothing changes until the fake runs its posted work. Toggle answers are
 * captured in an optional, so a missing answer can be told apart from a false one.
 */
#include "windows/window_focus.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace zephra_desktop::window_focus {
namespace {

using BoolAnswer = std::expected<bool, std::string>;

using testing::FakePlatform;
using testing::FakeWebview;
using testing::FakeWindow;
using testing::LogCapture;

struct Fixture {
    FakePlatform fake;
    window_state::WindowMemory memory;

    // Creates the window hidden, so a test starts hidden unless it sets the flags itself. The
    // attach result is discarded, and the fake webview is looked up by label to reach its fake
    // window and focus count.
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
    // The action is the word expected in the debug log line. For example, a hidden window with a
    // pending maximize is expected to log "Show" and end maximized, while a visible one with the
    // same pending entry logs "Focus" and stays unmaximized.
    const Case cases[] = {
        {true, false, false, "Focus", false},
        {false, false, false, "Show", false},
        {false, false, true, "Show", true},
        {true, true, false, "Restore", false},
        {false, true, false, "Restore", false},
        {true, false, true, "Focus", false},  // only a first show maximizes
    };
    for (const auto& c : cases) {
        // A new fixture and log capture for every case, so pending maximize entries and log counts
        // never carry over between rows.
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
        // Only labels failure output; it is not part of any expectation.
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
    // With show failing, the request still returns true and the failure appears once as a warning,
    // with no focus given.
    main->fake_window().failures.set("show", "display lost");
    EXPECT_TRUE(request_present_window(f.fake, f.memory, main));
    EXPECT_EQ(log.count("warning: failed to present main window: display lost"), 1u);
    EXPECT_EQ(main->focus_count, 0);

    // Once the loop has ended the request is expected to return false, so the result tracks
    // whether the request was accepted rather than whether showing worked.
    f.fake.end_loop();
    EXPECT_FALSE(request_present_window(f.fake, f.memory, main));
}

TEST(PresentWindow, FromAnotherThreadItRunsOnceTheLoopTakesIt) {
    Fixture f;
    auto main = f.webview_window("main");
    // The request from another thread returns true, yet the window stays hidden until run_posted
    // runs the queued work.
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
    // Only the labels main and player get focus, and only when visible, focused and not minimized.
    // A failing is_minimized or is_focused query also means no focus call.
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

// The answer, or nothing while the window manager has not answered.
struct Toggle {
    // The callback captures this, so the Toggle must still exist when the answer arrives; each
    // test keeps it alive until its checks.
    std::optional<std::expected<bool, std::string>> answer;
    void operator()(FakePlatform&, std::shared_ptr<platform::Webview> webview) {
        toggle_maximize(std::move(webview),
                        [this](std::expected<bool, std::string> given) { answer = given; });
    }
};

TEST(ToggleMaximize, SendsTheSystemCommandAndAnswersTheNewState) {
    Fixture f;
    auto main = f.webview_window("main");
    // Drops the calls made while creating the window, so only the toggles' system commands are
    // compared.
    f.fake.clear_calls();
    // The first toggle maximizes and answers true, and the second restores and answers false,
    // matching the two recorded calls in order.
    for (bool expected : {true, false}) {
        Toggle toggle;
        toggle(f.fake, main);
        EXPECT_EQ(toggle.answer, BoolAnswer(expected));
    }
    EXPECT_EQ(f.fake.calls(), (std::vector<std::string>{"main.system_maximize", "main.system_restore"}));

    // A window marked gone and a failing is_maximized query each answer with an error message
    // instead of a state.
    main->fake_window().gone = true;
    Toggle gone;
    gone(f.fake, main);
    EXPECT_EQ(gone.answer, BoolAnswer(std::unexpected("window is no longer available")));
    main->fake_window().failures.set("is_maximized", "query failed");
    Toggle failed;
    failed(f.fake, main);
    EXPECT_EQ(failed.answer, BoolAnswer(std::unexpected("query failed")));
}

// The answer is the state the window manager confirmed; where it never answered, the state the window
// is in when the bound passed, never the state asked for.
TEST(ToggleMaximize, AnswersTheStateTheWindowSettledIn) {
    Fixture f;
    auto main = f.webview_window("main");
    // Holds back the window manager's confirmation, so the answer stays empty until
    // answer_window_manager is called.
    f.fake.window_manager_lag = true;
    Toggle maximize;
    maximize(f.fake, main);
    EXPECT_FALSE(maximize.answer) << "no answer before the window manager's";
    EXPECT_TRUE(f.fake.answer_window_manager());
    EXPECT_EQ(maximize.answer, BoolAnswer(true));

    Toggle restore;
    restore(f.fake, main);
    EXPECT_FALSE(restore.answer);
    // Passing the bound without a confirmation answers true, because the window is still
    // maximized, even though a restore was asked for.
    f.fake.pass_window_bound();
    EXPECT_EQ(restore.answer, BoolAnswer(true)) << "still maximized";
    EXPECT_TRUE(main->fake_window().maximized);
}

// As the system menu's restore does, the toggle shows a minimised window.
TEST(ToggleMaximize, OnAMinimisedWindowShowsIt) {
    // Starting both unmaximized and maximized, the minimised window ends shown with the opposite
    // maximize state, and the answer reports that state.
    for (bool maximized : {false, true}) {
        SCOPED_TRACE(maximized);
        Fixture f;
        auto main = f.webview_window("main");
        auto& window = main->fake_window();
        window.visible = true;
        window.minimized = true;
        window.maximized = maximized;
        Toggle toggle;
        toggle(f.fake, main);
        EXPECT_EQ(toggle.answer, BoolAnswer(!maximized));
        EXPECT_FALSE(window.minimized);
        EXPECT_EQ(window.maximized, !maximized);
    }
}

}  // namespace
}  // namespace zephra_desktop::window_focus
