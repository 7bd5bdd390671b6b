#pragma once
// Running the default GLib main context from a test's own thread.
#include <chrono>
#include <functional>

namespace zephra_desktop::testing {

// Runs the default main context until `done` holds or the limit passes; gives `done()`.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
// Runs the default main context for a while (for checks that something does not happen).
void spin_for(std::chrono::milliseconds time);

}  // namespace zephra_desktop::testing
