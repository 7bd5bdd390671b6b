#include "platform/gtk/x_errors.h"

#include <X11/Xlib.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include "support/log.h"

namespace zephra_desktop::platform::gtk {

namespace {

XErrorHandler gdk_handler = nullptr;
// The RENDER extension's BadPicture: the server frees a window's pictures with the window.
int render_bad_picture = -1;

// The errors of a resource that does not exist: the window itself, and what GTK made or meant to make
// for drawing on it (a pixmap or GC made with the gone window as its drawable fails, and so does
// freeing it later).
bool about_a_gone_window(const XErrorEvent& error) {
    switch (error.error_code) {
        case BadWindow:
        case BadDrawable:
        case BadPixmap:
        case BadGC:
            return true;
        default:
            return error.error_code == render_bad_picture;
    }
}

constexpr std::string_view kTallyKind = "X errors ignored, the window is gone";

// The tally's line: how many errors were passed over, the windows that the BadWindow and BadDrawable
// errors named, and the first error.
std::string tally_line(const support::PassedOver& tally) {
    std::string named;
    for (const auto& window : tally.names)
        named += fmt::format("{}{}", named.empty() ? "" : ", ", window);
    if (named.empty())
        named = "none named";
    return fmt::format("{}: {} {} passed over (windows: {}; first: {})", kTallyKind, tally.count,
                       tally.count == 1 ? "error" : "errors", named, tally.first);
}

// Runs on the thread that reads the display (the main thread) and sends no request: the error text
// of a core error comes from Xlib's own table. It only counts; the log's tally writes the line.
int on_x_error(Display* display, XErrorEvent* error) {
    if (!about_a_gone_window(*error))
        return gdk_handler(display, error);
    std::array<char, 64> text{};
    XGetErrorText(display, error->error_code, text.data(), static_cast<int>(text.size()) - 1);
    const bool names_a_window = error->error_code == BadWindow || error->error_code == BadDrawable;
    support::count_passed_over(support::kMainLogTarget, spdlog::level::warn, kTallyKind, tally_line,
                               fmt::format("{} (resource {:#x}, request {}.{})", text.data(),
                                           error->resourceid, error->request_code, error->minor_code),
                               names_a_window ? fmt::format("{:#x}", error->resourceid) : std::string());
    return 0;
}

// Runs before GDK translates the event, while the window and its frame clock are still there. Hiding
// takes the toplevel's queued style update off the clock, so GTK's destruction of the widget, once GDK
// has read the event, finds nothing queued on it. Destroying the widget here instead would free the
// window, and this filter with it, while GDK still runs it.
GdkFilterReturn on_toplevel_event(GdkXEvent* native, GdkEvent*, gpointer data) {
    const auto* event = static_cast<const XEvent*>(native);
    auto* toplevel = static_cast<GtkWidget*>(data);
    GdkWindow* window = gtk_widget_get_window(toplevel);
    // With SubstructureNotify a child's destruction comes here too; only the toplevel's own counts.
    if (event->type != DestroyNotify || window == nullptr ||
        event->xdestroywindow.window != gdk_x11_window_get_xid(window))
        return GDK_FILTER_CONTINUE;
    GdkDisplay* display = gdk_window_get_display(window);
    // The errors of what GTK sent for the window until now are read here, by our handler, and not
    // later under one of GDK's traps, which would end the program over them. The hiding's own
    // requests for the gone window fail too: they are trapped.
    XSync(gdk_x11_display_get_xdisplay(display), False);
    gdk_x11_display_error_trap_push(display);
    gtk_widget_hide(toplevel);
    gdk_x11_display_error_trap_pop_ignored(display);
    return GDK_FILTER_CONTINUE;
}

void on_toplevel_realize(GtkWidget* toplevel, gpointer) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    if (window != nullptr && GDK_IS_X11_WINDOW(window))
        gdk_window_add_filter(window, on_toplevel_event, toplevel);
}

void on_toplevel_unrealize(GtkWidget* toplevel, gpointer) {
    if (GdkWindow* window = gtk_widget_get_window(toplevel))
        gdk_window_remove_filter(window, on_toplevel_event, toplevel);
}

}  // namespace

void hide_when_destroyed_by_others(GtkWidget* toplevel) {
    g_signal_connect_after(toplevel, "realize", G_CALLBACK(on_toplevel_realize), nullptr);
    g_signal_connect(toplevel, "unrealize", G_CALLBACK(on_toplevel_unrealize), nullptr);
}

void survive_windows_destroyed_by_others() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return;
    static std::once_flag once;
    std::call_once(once, [display] {
        int opcode = 0;
        int first_event = 0;
        int first_error = 0;
        if (XQueryExtension(gdk_x11_display_get_xdisplay(display), "RENDER", &opcode, &first_event,
                            &first_error))
            render_bad_picture = first_error + 1;  // BadPicture is the extension's second error
        gdk_handler = XSetErrorHandler(on_x_error);
        if (gdk_handler == nullptr)  // Xlib's own, which ends the process on every error: keep it
            XSetErrorHandler(nullptr);
    });
}

}  // namespace zephra_desktop::platform::gtk
