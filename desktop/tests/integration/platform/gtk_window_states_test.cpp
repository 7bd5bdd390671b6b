// Window state requests on a real window manager: each answers with the state the window reached, a
// second window goes fullscreen alone, the maximize toggle, and the bound on each wait.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/platform/gtk_fixture.h"
#include "windows/rows.h"

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;

TEST_F(GtkPlatformTest, WindowStateRequestsAnswerWithTheStateReached) {
    WindowOptions options;
    options.label = "main";
    options.title = "state";
    options.inner_size = {500, 400};
    options.min_inner_size = LogicalSize{300, 200};
    options.decorations = false;
    options.visible = false;
    auto created = platform_->create_window(options);
    ASSERT_TRUE(created);
    Window& window = **created;
    std::vector<WindowEvent::Kind> seen;
    window.add_listener([&](Window&, WindowEvent& event) { seen.push_back(event.kind); });

    EXPECT_EQ(window.is_visible(), false);
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible(), true);
    EXPECT_EQ(window.is_decorated(), false);
    EXPECT_EQ(window.inner_size(), (PhysicalSize{500, 400}));
    ASSERT_TRUE(window.set_focus());
    EXPECT_TRUE(spin_until([&] { return window.is_focused() == true; }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::Focused), seen.end());
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::ThemeChanged), seen.end());

    auto monitors = window.available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_EQ(monitors->front().scale_factor, 1.0);
    EXPECT_GT(monitors->front().work_area_size.width, 0u);
    auto current = window.current_monitor();
    ASSERT_TRUE(current && current->has_value());

    // Each answer is read once the window has settled: the continuation, not a wait of the test's.
    ASSERT_TRUE(window.send_system_command(SystemCommand::Maximize));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_maximized(), true);
    ASSERT_TRUE(window.send_system_command(SystemCommand::Restore));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_maximized(), false);
    ASSERT_TRUE(window.set_fullscreen(true));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_fullscreen(), true);
    ASSERT_TRUE(window.set_fullscreen(false));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_fullscreen(), false);
    ASSERT_TRUE(window.minimize());
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_minimized(), true);
    ASSERT_TRUE(window.unminimize());
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_minimized(), false);

    // A resize takes effect; the minimum size holds against a smaller request.
    ASSERT_TRUE(window.set_inner_size({350, 250}));
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == PhysicalSize{350, 250}; }));
    ASSERT_TRUE(window.set_inner_size({100, 100}));
    EXPECT_TRUE(spin_until([&] {
        return window.inner_size() == PhysicalSize{300, 200};
    })) << window.inner_size()->width
        << "x" << window.inner_size()->height;
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::Resized), seen.end());

    // A prevented close keeps the window; an allowed one destroys it.
    bool prevent = true;
    int close_requests = 0;
    window.add_listener([&](Window&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested) {
            event.prevent_close = prevent;
            ++close_requests;
        }
    });
    GtkWindow* native = nullptr;
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "state") == 0)
            native = GTK_WINDOW(item->data);
    }
    ASSERT_NE(native, nullptr);
    gtk_window_close(native);
    // The close is decided while the request is handled: a window still there after it stays.
    ASSERT_TRUE(spin_until([&] { return close_requests == 1; }));
    EXPECT_EQ(platform_->window("main"), *created);
    prevent = false;
    gtk_window_close(native);
    ASSERT_TRUE(spin_until([&] { return platform_->window("main") == nullptr; }));
    EXPECT_EQ(seen.back(), WindowEvent::Kind::Destroyed);
    auto gone = window.send_system_command(SystemCommand::Maximize);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window is no longer available");
}

// The player beside the main window: a second, transparent web-view window goes fullscreen on its own,
// and what it reports (its answers and its change events) is the state the window manager gave it, also
// after a change made outside.
TEST_F(GtkPlatformTest, SecondWindowGoesFullscreenAloneAndReportsTheRealState) {
    auto main = open_page("main", "/events.html");
    ASSERT_TRUE(main);
    WindowOptions options;
    options.label = "player";
    options.title = "test player";
    options.inner_size = {400, 300};
    options.decorations = false;
    options.visible = false;
    options.transparent = true;
    options.background = Rgba{0, 0, 0, 0};
    auto created = platform_->create_window(options);
    ASSERT_TRUE(created) << created.error();
    Window& player = **created;
    WebviewOptions view;
    view.label = "player";
    view.url = "zephra://localhost/events.html?desktopWindow=player";
    view.transparent = true;
    auto attached = platform_->attach_webview(player, view, {0, 0}, {400, 300});
    ASSERT_TRUE(attached) << attached.error();
    ASSERT_TRUE((*attached)->attach_content_sizing());
    EXPECT_EQ(platform_->webview("player"), *attached);
    EXPECT_EQ(&(*attached)->window(), &player);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(player.show());
    std::vector<bool> reported;
    player.add_listener([&](Window&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::FullscreenChanged)
            reported.push_back(event.fullscreen);
    });

    ASSERT_TRUE(player.set_fullscreen(true));
    ASSERT_TRUE(settle(player));
    EXPECT_EQ(player.is_fullscreen(), true);
    EXPECT_EQ(main->is_fullscreen(), false);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_TRUE(spin_until([&] {
        return player.inner_size() == PhysicalSize{static_cast<std::uint32_t>(screen.width),
                                                   static_cast<std::uint32_t>(screen.height)};
    }));

    // Left by the window system, not by a request of ours: the next answer says so.
    GtkWindow* native = nullptr;
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "test player") == 0)
            native = GTK_WINDOW(item->data);
    }
    ASSERT_NE(native, nullptr);
    gtk_window_unfullscreen(native);
    EXPECT_TRUE(spin_until([&] { return player.is_fullscreen() == false; }));
    EXPECT_TRUE(spin_until([&] { return player.inner_size() == PhysicalSize{400, 300}; }));
    // Each change is reported, the one made outside too.
    EXPECT_TRUE(spin_until([&] { return reported.size() >= 2; }));
    EXPECT_EQ(reported, (std::vector<bool>{true, false}));

    // Hidden after leaving fullscreen and shown again: still a normal window.
    ASSERT_TRUE(player.set_fullscreen(true));
    ASSERT_TRUE(player.set_fullscreen(false));
    ASSERT_TRUE(player.hide());
    EXPECT_EQ(player.is_visible(), false);
    ASSERT_TRUE(player.show());
    // A busy window manager may still be applying the earlier requests: the window settles as normal.
    EXPECT_TRUE(spin_until([&] { return player.is_fullscreen() == false; }));
    EXPECT_EQ(main->is_visible(), true);
}

// The program's toggle reaches the maximized state and back on a real window manager; while the
// window is maximized its edges belong to the page, and a window that may not grow stays as it is.
TEST_F(GtkPlatformTest, ToggleMaximizeReachesMaximizedAndBack) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    auto webview = platform_->webview("main");
    ASSERT_TRUE(webview);
    auto monitor = window->current_monitor();
    ASSERT_TRUE(monitor && monitor->has_value());

    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), true);
    EXPECT_TRUE(spin_until([&] { return window->outer_size() == (*monitor)->work_area_size; },
                           std::chrono::seconds(10)))
        << window->outer_size()->width << "x" << window->outer_size()->height;
    spin_for(std::chrono::milliseconds(200));
    const auto at = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(at);
    pointer({"mousemove", std::to_string(at->x + 1), std::to_string(at->y + 100), "click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 1}, {"y", 100}}));

    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), false);
    EXPECT_TRUE(spin_until(
        [&] {
            return window->inner_size() == PhysicalSize{400, 300};
        },
        std::chrono::seconds(10)));

    ASSERT_TRUE(window->set_resizable(false));
    EXPECT_EQ(window->is_resizable(), false);
    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), false);
}

// With the program's own bound on the wait for the window manager.
class GtkSettleBoundTest : public GtkPlatformTest {
  protected:
    void SetUp() override {
        state_wait_ms_ = 600;
        GtkPlatformTest::SetUp();
    }

    // Shown, with a fixed size: openbox never maximizes such a window, so each maximize request
    // waits for its whole bound, as under a window manager that is slow to answer.
    std::shared_ptr<Window> fixed_window(const std::string& label) {
        WindowOptions options;
        options.label = label;
        options.title = "fixed " + label;
        options.inner_size = {300, 200};
        options.visible = false;
        options.resizable = false;
        auto created = platform_->create_window(options);
        EXPECT_TRUE(created) << created.error();
        if (!created)
            return nullptr;
        EXPECT_TRUE((*created)->show());
        EXPECT_TRUE(settle(**created));
        return *created;
    }
};

// Requests that do not go through the window work (the Orientation plugin's fullscreen, the tray's
// restore) keep coming while a piece waits for the window manager: the piece's wait still ends
// within its bound, whether they concern its window or the other one, and the next piece starts
// while they go on.
TEST_F(GtkSettleBoundTest, LaterRequestsDoNotHoldAPieceBeyondItsBound) {
    auto player = fixed_window("player");
    auto main = fixed_window("main");
    ASSERT_TRUE(player && main);
    constexpr int kStream = 200;  // 10 s of requests, many times the bound
    for (const bool on_its_window : {true, false}) {
        SCOPED_TRACE(on_its_window ? "requests to the piece's window" : "requests to the other window");
        auto target = on_its_window ? player : main;
        struct Progress {
            int requests = 0;
            bool first_answered = false;
            std::optional<int> second_started_after;  // how many requests had been made by then
        };
        auto progress = std::make_shared<Progress>();
        platform_->queue_window_work(
            [player, progress](WindowSystem::WorkDone done) {
                EXPECT_TRUE(player->send_system_command(SystemCommand::Maximize));
                player->when_settled([progress, done] {
                    progress->first_answered = true;
                    done();
                });
            },
            WindowSystem::WorkOrder::Arrival);
        platform_->queue_window_work(
            [progress](WindowSystem::WorkDone done) {
                EXPECT_TRUE(progress->first_answered);
                progress->second_started_after = progress->requests;
                done();
            },
            WindowSystem::WorkOrder::Arrival);
        struct Stream {
            std::shared_ptr<Window> target;
            std::shared_ptr<Progress> progress;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            [](gpointer data) -> gboolean {
                auto* stream = static_cast<Stream*>(data);
                if (stream->progress->second_started_after || stream->progress->requests == kStream)
                    return G_SOURCE_REMOVE;
                ++stream->progress->requests;
                EXPECT_TRUE(stream->target->send_system_command(SystemCommand::Maximize));
                return G_SOURCE_CONTINUE;
            },
            new Stream{target, progress}, [](gpointer data) { delete static_cast<Stream*>(data); });
        ASSERT_TRUE(
            spin_until([&] { return progress->second_started_after.has_value(); }, std::chrono::seconds(30)));
        EXPECT_LT(*progress->second_started_after, kStream)
            << "the next piece waited for the requests to stop";
        EXPECT_EQ(player->is_maximized(), false);
        // Let the last requests run out before the next case.
        ASSERT_TRUE(settle(*player));
        ASSERT_TRUE(settle(*main));
    }
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
