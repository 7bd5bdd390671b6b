/*
 * Reads the CLIPBOARD selection as UTF-8 over a private Xlib connection. It creates a 1×1 unmapped
 * window to receive the answer and asks the owner to convert the selection into a property on that
 * window. It then waits on the connection until a matching SelectionNotify arrives or the limit
 * passes, and reads and deletes that property.
 */
#include "clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <climits>
#include <memory>

namespace zephra_desktop::e2e::desktop {

namespace {

// Lets the unique_ptr close the display on every return, including the early one when opening it
// fails.
struct DisplayClose {
    void operator()(Display* display) const { XCloseDisplay(display); }
};

}  // namespace

std::optional<std::string> clipboard_text(std::chrono::milliseconds limit) {
    std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
    if (!display)
        return std::nullopt;
    Display* d = display.get();
    const ::Window window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom property = XInternAtom(d, "VELUNE_E2E_CLIPBOARD", False);
    // The flush sends the request to the server before the wait begins, since Xlib buffers
    // requests.
    XConvertSelection(d, clipboard, utf8, property, window, CurrentTime);
    XFlush(d);

    std::optional<std::string> text;
    const auto end = std::chrono::steady_clock::now() + limit;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < end) {
        // With nothing queued, it waits at most 50 ms on the socket, so the deadline is checked
        // again; a 5 s limit allows about 100 idle rounds.
        if (XPending(d) == 0) {
            pollfd connection{ConnectionNumber(d), POLLIN, 0};
            ::poll(&connection, 1, 50);
            continue;
        }
        XEvent event;
        XNextEvent(d, &event);
        // Other events, and notifications meant for other requestors, are skipped without ending
        // the wait.
        if (event.type != SelectionNotify || event.xselection.requestor != window)
            continue;
        answered = true;
        // None means the owner refused the conversion or no client owns the selection; the result
        // stays empty.
        if (event.xselection.property == None)
            break;
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads the whole property and deletes it in the same call. Only 8-bit data is taken as
        // text, count bytes long.
        if (XGetWindowProperty(d, window, property, 0, LONG_MAX / 4, True, AnyPropertyType, &type, &format,
                               &count, &after, &data) == Success &&
            data != nullptr && format == 8) {
            text = std::string(reinterpret_cast<const char*>(data), count);
        }
        if (data != nullptr)
            XFree(data);
    }
    // The helper window is destroyed on both the answered path and the timeout path; a timeout
    // returns an empty result.
    XDestroyWindow(d, window);
    return text;
}

}  // namespace zephra_desktop::e2e::desktop
