/*
 * Drives the default GLib main context from the test's thread: each pass dispatches every ready
 * source without blocking, then sleeps a millisecond, until a predicate holds or a deadline
 * passes.
 */
#include "support/main_loop.h"

#include <glib.h>

#include <thread>

namespace zephra_desktop::testing {

bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        // `done` is checked before the deadline, so a predicate that already holds gives true even
        // with a zero limit.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void spin_for(std::chrono::milliseconds time) {
    // The limit passed on is twice the span, so the predicate, not spin_until's deadline, is what
    // normally ends the wait.
    const auto end = std::chrono::steady_clock::now() + time;
    (void)spin_until([&] { return std::chrono::steady_clock::now() >= end; }, time * 2);
}

}  // namespace zephra_desktop::testing
