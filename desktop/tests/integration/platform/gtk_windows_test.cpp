// GTK windows on a real display: a page's press starts the move drag, the edges of an undecorated
// window resize it, and the launch splash covers the web view until it is removed.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "integration/platform/gtk_fixture.h"

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;

// The page's press starts the window manager's move: the window follows the pointer until the button
// goes up, and the page still gets its clicks.
TEST_F(GtkPlatformTest, StartDraggingFromAPagePressMovesTheWindow) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    spin_for(std::chrono::milliseconds(200));
    auto origin = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(origin);

    // Without a button down there is nothing to drag.
    ASSERT_TRUE(window->start_dragging());
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window->outer_position(), *origin);

    const int x = origin->x + 200;
    const int y = origin->y + 20;
    pointer({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    ASSERT_TRUE(spin_until([&] { return count_calls("drag") == 1; }));
    spin_for(std::chrono::milliseconds(100));
    for (int step = 1; step <= 5; ++step) {
        pointer({"mousemove", std::to_string(x + 30 * step), std::to_string(y + 20 * step)});
        spin_for(std::chrono::milliseconds(30));
    }
    pointer({"mouseup", "1"});
    const PhysicalPosition moved{origin->x + 150, origin->y + 100};
    std::optional<PhysicalPosition> at;
    EXPECT_TRUE(spin_until(
        [&] {
            at = window->outer_position().value_or(std::nullopt);
            return at == moved;
        },
        std::chrono::seconds(10)))
        << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "unknown");
    EXPECT_EQ(window->inner_size(), (PhysicalSize{400, 300})) << "a move, not a resize";

    // After the drag the page gets its presses as before.
    pointer({"mousemove", std::to_string(moved.x + 200), std::to_string(moved.y + 150), "click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 200}, {"y", 150}}));
    EXPECT_EQ(window->outer_position(), moved);
}

// The outermost pixels of an undecorated, resizable window resize it; the presses there never reach
// the page, those just inside do.
TEST_F(GtkPlatformTest, EdgesOfAnUndecoratedWindowResizeIt) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    spin_for(std::chrono::milliseconds(200));
    auto origin = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(origin);
    ASSERT_EQ(window->inner_size(), (PhysicalSize{400, 300}));

    struct Case {
        const char* name;
        int x, y;    // press, inside the window
        int dx, dy;  // pointer travel
        PhysicalSize size;
        std::string cursor;
    };
    const std::vector<Case> cases = {
        {"east edge", 398, 150, 60, 0, {460, 300}, "e-resize"},
        {"south-east corner", 455, 295, 40, 50, {500, 350}, "se-resize"},
        {"south edge", 250, 347, 0, -30, {500, 320}, "s-resize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int x = origin->x + c.x;
        const int y = origin->y + c.y;
        pointer({"mousemove", std::to_string(x), std::to_string(y)});
        spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(cursor_under_pointer(), c.cursor);
        pointer({"mousedown", "1"});
        spin_for(std::chrono::milliseconds(150));
        for (int step = 1; step <= 4; ++step) {
            pointer({"mousemove", std::to_string(x + c.dx * step / 4), std::to_string(y + c.dy * step / 4)});
            spin_for(std::chrono::milliseconds(30));
        }
        pointer({"mouseup", "1"});
        EXPECT_TRUE(spin_until([&] { return window->inner_size() == c.size; }, std::chrono::seconds(10)))
            << window->inner_size()->width << "x" << window->inner_size()->height;
        EXPECT_EQ(window->outer_position(), *origin) << "the top-left corner stays";
    }
    EXPECT_EQ(find_call("pressed"), nullptr) << "an edge press reached the page";

    // Just inside the border the page gets the press.
    pointer({"mousemove", std::to_string(origin->x + 493), std::to_string(origin->y + 160)});
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cursor_under_pointer(), "");
    pointer({"click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 493}, {"y", 160}}));
    EXPECT_EQ(window->inner_size(), (PhysicalSize{500, 320}));
}

// The colour of one pixel of a toplevel's client area, read back from the X server.
std::array<int, 3> pixel_of(const char* title, int x, int y) {
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) != 0)
            continue;
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(item->data)), x, y, 1, 1);
        if (shot == nullptr)
            break;
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        std::array<int, 3> rgb{p[0], p[1], p[2]};
        g_object_unref(shot);
        return rgb;
    }
    return {-1, -1, -1};
}

TEST_F(GtkPlatformTest, SplashCoversTheWebViewUntilRemoved) {
    WindowOptions options;
    options.label = "main";
    options.title = "test main";
    options.inner_size = {400, 300};
    options.decorations = false;
    auto window = platform_->create_window(options);
    ASSERT_TRUE(window);
    ASSERT_TRUE((*window)->show_splash(SplashContent{std::string(200, 'x'), 150, 16}));
    WebviewOptions view_options;
    view_options.label = "main";
    view_options.url = "zephra://localhost/white.html";
    auto view = platform_->attach_webview(**window, view_options, {0, 0}, {400, 300});
    ASSERT_TRUE(view);
    ASSERT_TRUE((*view)->attach_content_sizing());
    ASSERT_TRUE((*window)->raise_splash());
    ASSERT_TRUE(spin_until([&] { return find_call("loaded") != nullptr; }));
    const std::array<int, 3> dark{20, 20, 20};
    ASSERT_TRUE(spin_until([&] { return pixel_of("test main", 5, 5) == dark; }));
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pixel_of("test main", 5, 5), dark) << "the splash stays above the loaded page";
    // The logo: 128 pixels square in the middle of the 400 x 300 client area.
    EXPECT_EQ(pixel_of("test main", 200, 150), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel_of("test main", 137, 87), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel_of("test main", 134, 84), dark);

    ASSERT_TRUE((*window)->remove_splash());
    ASSERT_TRUE(spin_until(
        [&] {
            return pixel_of("test main", 5, 5) == std::array<int, 3>{255, 255, 255};
        },
        std::chrono::seconds(5)))
        << "the page shows once the splash is gone";
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
