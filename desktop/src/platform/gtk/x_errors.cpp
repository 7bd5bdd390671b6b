#include "platform/gtk/x_errors.h"

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/log.h"

namespace zephra_desktop::platform::gtk {

namespace {

XErrorHandler gdk_handler = nullptr;
// Xlib's default handler, which XSetErrorHandler(nullptr) puts in place.
XErrorHandler xlib_default_handler = nullptr;
// The RENDER extension's BadPicture: the server frees a window's pictures with the window.
int render_bad_picture = -1;

// The display whose requests the serials below count: GDK's.
std::atomic<Display*> our_display{nullptr};
// Once true, ours is the handler Xlib calls, whatever the program's libraries put in place.
std::atomic<bool> in_front{false};

// A handler that a library put in place (through our XSetErrorHandler), and the serial of the first
// request sent on our display once it was there. Errors of earlier requests were never its own.
struct Wanted {
    XErrorHandler handler = nullptr;
    unsigned long since = 0;
};

std::mutex wanted_mutex;
// Oldest first; the last is in place. The first is ours, which stands for "no library's handler".
std::vector<Wanted> wanted;  // guarded by wanted_mutex

Wanted wanted_now() {
    std::lock_guard lock(wanted_mutex);
    return wanted.empty() ? Wanted{} : wanted.back();
}

// Xlib's own XSetErrorHandler, which ours stands in for.
XErrorHandler xlib_set_error_handler(XErrorHandler handler) {
    using SetErrorHandler = XErrorHandler (*)(XErrorHandler);
    static const auto xlib = reinterpret_cast<SetErrorHandler>(dlsym(RTLD_NEXT, "XSetErrorHandler"));
    if (xlib == nullptr) {
        std::fputs("XSetErrorHandler not found in the X library\n", stderr);
        std::abort();
    }
    return xlib(handler);
}

// Serials wrap around: compared as a signed distance, as Xlib does.
bool sent_before(unsigned long serial, unsigned long since) {
    return static_cast<long>(serial - since) < 0;
}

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

int on_x_error(Display* display, XErrorEvent* error);

// Whether the error is passed over: one about a gone window, which no handler in place asked for.
// With ours in place, none did. With a library's (one of GDK's error traps pushed, say), the errors
// of requests sent since it came are its own and go to it (a trap learns that its request failed);
// those of earlier requests on our display are not, and GDK's handler would end the process over them.
bool passed_over(const Display* display, const XErrorEvent& error, const Wanted& in_place) {
    if (!about_a_gone_window(error))
        return false;
    return in_place.handler == &on_x_error ||
           (display == our_display.load() && sent_before(error.serial, in_place.since));
}

// Runs on the thread that reads the display (the main thread) and sends no request: the error text
// of a core error comes from Xlib's own table. It only counts; the log's tally writes the line. Every
// other error goes where it went before: to the library's handler in place, or to GDK's.
int on_x_error(Display* display, XErrorEvent* error) {
    const Wanted in_place = wanted_now();
    if (!passed_over(display, *error, in_place)) {
        const XErrorHandler next = in_place.handler == &on_x_error ? gdk_handler : in_place.handler;
        return next(display, error);
    }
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
    // The hiding's own requests for the gone window fail too: they are trapped.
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

// What the program's XSetErrorHandler does once ours is in front: it notes the handler that the
// caller puts in place and gives back the one it replaces, as Xlib would, while Xlib keeps calling
// ours.
XErrorHandler put_in_place(XErrorHandler handler) {
    if (!in_front.load())
        return xlib_set_error_handler(handler);
    if (handler == nullptr)
        handler = xlib_default_handler;
    const unsigned long next = XNextRequest(our_display.load());
    std::lock_guard lock(wanted_mutex);
    const XErrorHandler previous = wanted.back().handler;
    if (handler == previous)
        return previous;
    // One put back (a trap popped, a library restoring what it was given) keeps the serial it had.
    auto again = std::find_if(wanted.begin(), wanted.end(),
                              [handler](const Wanted& entry) { return entry.handler == handler; });
    if (again != wanted.end())
        wanted.erase(std::next(again), wanted.end());
    else
        wanted.push_back(Wanted{handler, next});
    return previous;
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
        our_display = gdk_x11_display_get_xdisplay(display);
        {
            std::lock_guard lock(wanted_mutex);
            wanted = {Wanted{&on_x_error, 0}};
        }
        gdk_handler = xlib_set_error_handler(nullptr);
        xlib_default_handler = xlib_set_error_handler(on_x_error);
        in_front = true;
    });
}

}  // namespace zephra_desktop::platform::gtk

// Xlib's XSetErrorHandler, as every library of the program calls it (GDK when it pushes its first
// error trap and pops its last, cairo, the web engine): ours stays in place in front of theirs.
extern "C" __attribute__((visibility("default"))) XErrorHandler XSetErrorHandler(XErrorHandler handler) {
    return zephra_desktop::platform::gtk::put_in_place(handler);
}
