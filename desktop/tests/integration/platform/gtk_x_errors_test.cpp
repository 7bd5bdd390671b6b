// X errors about windows that are gone: passed over and counted into one line, while every other X
// error still reaches GDK's handler.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "integration/platform/gtk_fixture.h"
#include "support/fake_platform.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise meet the declarations above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

namespace zephra_desktop::platform::gtk {
namespace {

// The lines the X error handler wrote about errors it passed over.
std::vector<std::string> passed_over_lines(const testing::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.find("X error") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

// A toplevel shown and drawn once, whose X window another client then destroys while the main loop
// stands still: GDK has not read the DestroyNotify yet, and GTK goes on sending requests for it.
struct GoneWindow {
    GtkWidget* toplevel = nullptr;
    ::Window xid = 0;
    bool destroyed = false;  // the widget went, once GDK learnt of it
    int draws = 0;

    GoneWindow() = default;
    GoneWindow(const GoneWindow&) = delete;  // the signal handlers hold the members' addresses
    GoneWindow& operator=(const GoneWindow&) = delete;

    void show_then_destroy_from_outside(const std::string& title) {
        toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(toplevel), title.c_str());
        g_signal_connect(toplevel, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                         &destroyed);
        g_signal_connect(toplevel, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                             ++*static_cast<int*>(count);
                             return FALSE;
                         }),
                         &draws);
        gtk_widget_show(toplevel);
        ASSERT_TRUE(testing::spin_until([&] { return draws > 0; }, std::chrono::seconds(20)));
        xid = gdk_x11_window_get_xid(gtk_widget_get_window(toplevel));
        gdk_display_sync(gtk_widget_get_display(toplevel));
        ASSERT_EQ(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                               "windowclose"},
                              false),
                  0);
    }
};

// Another client destroys a window while GTK still sends requests for it (as it does while the window
// is drawn or the pointer is on it): the server answers them with BadWindow, BadDrawable or RENDER's
// BadPicture, and the program goes on. GDK's handler would have ended the process. The widget then goes as
// any window destroyed from outside does, and another error of the same kind is survived as well. Each
// round's errors are passed over and counted into one line that names the gone window.
TEST_F(GtkPlatformTest, RequestsForAWindowAnotherClientDestroyedEndNothing) {
    testing::LogCapture log("zephra_desktop");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string title = "gone " + std::to_string(round);
        GoneWindow gone;
        ASSERT_NO_FATAL_FAILURE(gone.show_then_destroy_from_outside(title));
        GtkWidget* toplevel = gone.toplevel;
        GdkWindow* window = gtk_widget_get_window(toplevel);
        const std::string xid = fmt::format("{:#x}", gone.xid);

        // Before GDK reads the DestroyNotify: a drawing (onto the window's picture, which the server
        // has freed with it) and a move, requests without a reply, then one with a reply, which waits
        // for the server's answer and so delivers their errors.
        const int drawn = gone.draws;
        gtk_widget_queue_draw(toplevel);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(window, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        EXPECT_GT(gone.draws, drawn);
        gdk_window_move(window, 10 * round, 10 * round);
        int x = 0;
        int y = 0;
        gdk_window_get_origin(window, &x, &y);
        ASSERT_TRUE(spin_until([&] { return gone.destroyed; }, std::chrono::seconds(20)))
            << "GTK never destroyed the widget of the window destroyed from outside";

        // At least the move and the origin query failed with BadWindow on this window.
        std::string line;
        ASSERT_TRUE(spin_until(
            [&] {
                for (const auto& written : passed_over_lines(log)) {
                    if (written.find(xid) != std::string::npos)
                        line = written;
                }
                return !line.empty();
            },
            std::chrono::seconds(20)))
            << "no line names the gone window " << xid << ":\n"
            << testing::joined_lines(passed_over_lines(log));
        const std::string head = "warning: X errors ignored, the window is gone: ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_GE(std::atoi(line.c_str() + head.size()), 2) << line;
    }
}

// GTK keeps sending requests for a window another client destroyed until GDK reads the DestroyNotify,
// and some of their errors come back while one of GDK's error traps is pushed, with GDK's handler in
// place: a drawing's BadDrawable is read by the trapped round trip of gtk_window_get_position (the
// frame extents), which a file chooser dialog makes at each size allocation. Those errors belong to
// no trap, and GDK's handler would end the process over them: they are passed over and counted like
// the others. An error of a request made inside a trap still reaches that trap.
TEST_F(GtkPlatformTest, ErrorsOfAGoneWindowReadInsideAGdkTrapEndNothingAndTheTrapKeepsItsOwn) {
    struct Case {
        const char* name;
        // Reads the errors of the requests sent so far, inside a GDK trap.
        void (*read_inside_a_trap)(GtkWidget* toplevel);
    };
    const std::vector<Case> cases = {
        {"the frame extents of gtk_window_get_position",
         [](GtkWidget* toplevel) {
             int x = 0;
             int y = 0;
             gtk_window_get_position(GTK_WINDOW(toplevel), &x, &y);
         }},
        {"a trap around a round trip",
         [](GtkWidget* toplevel) {
             GdkDisplay* display = gtk_widget_get_display(toplevel);
             gdk_x11_display_error_trap_push(display);
             XSync(gdk_x11_display_get_xdisplay(display), False);
             gdk_x11_display_error_trap_pop_ignored(display);
         }},
    };
    testing::LogCapture log("zephra_desktop");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = std::string("trapped ") + c.name;
        GoneWindow gone;
        ASSERT_NO_FATAL_FAILURE(gone.show_then_destroy_from_outside(title));
        GtkWidget* toplevel = gone.toplevel;
        GdkWindow* window = gtk_widget_get_window(toplevel);
        GdkDisplay* display = gtk_widget_get_display(toplevel);
        Display* xdisplay = gdk_x11_display_get_xdisplay(display);
        const ::Window xid = gone.xid;

        // Sent before any trap: a drawing and a move of the gone window, whose errors are still to come.
        gtk_widget_queue_draw(toplevel);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(window, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gdk_window_move(window, 20, 20);
        c.read_inside_a_trap(toplevel);

        // Also when another handler came and went meanwhile, as a library puts its own in place for a
        // moment and then back what it was given.
        gdk_x11_display_error_trap_push(display);
        XMapWindow(xdisplay, xid);
        const XErrorHandler trap_handler = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        XSetErrorHandler(trap_handler);
        EXPECT_EQ(gdk_x11_display_error_trap_pop(display), BadWindow)
            << "the trap did not get the error of its own request";

        ASSERT_TRUE(spin_until([&] { return gone.destroyed; }, std::chrono::seconds(20)))
            << "GTK never destroyed the widget of the window destroyed from outside";
        const std::string named = fmt::format("{:#x}", xid);
        ASSERT_TRUE(spin_until(
            [&] {
                const auto lines = passed_over_lines(log);
                return std::any_of(lines.begin(), lines.end(),
                                   [&](const auto& line) { return line.find(named) != std::string::npos; });
            },
            std::chrono::seconds(20)))
            << "no line names the gone window " << named << ":\n"
            << testing::joined_lines(passed_over_lines(log));
    }
}

// A burst of errors about resources that no longer exist (windows, a drawable, a pixmap) writes one
// line, once the tally has closed, with how many were passed over and which windows they named; then
// a later burst writes a line of its own.
TEST_F(GtkPlatformTest, ErrorsAboutGoneWindowsAreCountedIntoOneLine) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Windows of our own, destroyed at once: their ids name nothing any more.
    auto gone_window = [display] {
        const ::Window made = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, made);
        XSync(display, False);
        return made;
    };
    const ::Window first = gone_window();
    const ::Window second = gone_window();
    testing::LogCapture log("zephra_desktop");

    for (int i = 0; i < 40; ++i)
        XMapWindow(display, i % 2 == 0 ? first : second);                                     // BadWindow
    XFillRectangle(display, second, DefaultGC(display, DefaultScreen(display)), 0, 0, 1, 1);  // BadDrawable
    XFreePixmap(display, static_cast<Pixmap>(first));                                         // BadPixmap
    XSync(display, False);

    ASSERT_TRUE(spin_until([&] { return !passed_over_lines(log).empty(); }, std::chrono::seconds(20)));
    auto lines = passed_over_lines(log);
    ASSERT_EQ(lines.size(), 1u) << testing::joined_lines(lines);
    EXPECT_EQ(lines[0], fmt::format("warning: X errors ignored, the window is gone: 42 errors passed over "
                                    "(windows: {:#x}, {:#x}; first: BadWindow (invalid Window parameter) "
                                    "(resource {:#x}, request 8.0))",
                                    first, second, first));

    XMapWindow(display, second);
    XSync(display, False);
    ASSERT_TRUE(spin_until([&] { return passed_over_lines(log).size() == 2; }, std::chrono::seconds(20)))
        << testing::joined_lines(passed_over_lines(log));
    EXPECT_NE(passed_over_lines(log)[1].find(fmt::format("1 error passed over (windows: {:#x};", second)),
              std::string::npos)
        << passed_over_lines(log)[1];
}

// Every other X error still goes to GDK's handler, which ends the process on an error none of its
// traps claims: an unknown atom here.
TEST_F(GtkPlatformTest, OtherXErrorsStillReachGdksHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
            char* name = XGetAtomName(display, static_cast<Atom>(0x1fffffff));
            if (name != nullptr)
                XFree(name);
            XSync(display, False);
            std::fprintf(stderr, "the error was passed over\n");
            std::fflush(stderr);
            std::_Exit(0);
        },
        [](int status) { return status != 0; }, "BadAtom");
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
