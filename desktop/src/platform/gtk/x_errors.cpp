#include "platform/gtk/x_errors.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <array>
#include <mutex>

#include "support/log.h"

namespace zephra_desktop::platform::gtk {

namespace {

XErrorHandler gdk_handler = nullptr;

// Runs on the thread that reads the display (the main thread) and sends no request: the error text
// of a core error comes from Xlib's own table.
int on_x_error(Display* display, XErrorEvent* error) {
    if (error->error_code != BadWindow && error->error_code != BadDrawable)
        return gdk_handler(display, error);
    std::array<char, 64> text{};
    XGetErrorText(display, error->error_code, text.data(), static_cast<int>(text.size()) - 1);
    support::logger()->warn("X error ignored, the window is gone: {} (resource {:#x}, request {}.{})",
                            text.data(), error->resourceid, error->request_code, error->minor_code);
    return 0;
}

}  // namespace

void survive_windows_destroyed_by_others() {
    GdkDisplay* display = gdk_display_get_default();
    if (display == nullptr || !GDK_IS_X11_DISPLAY(display))
        return;
    static std::once_flag once;
    std::call_once(once, [] {
        gdk_handler = XSetErrorHandler(on_x_error);
        if (gdk_handler == nullptr)  // Xlib's own, which ends the process on every error: keep it
            XSetErrorHandler(nullptr);
    });
}

}  // namespace zephra_desktop::platform::gtk
