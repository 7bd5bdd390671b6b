#pragma once
// What a window put on the clipboard of the display in $DISPLAY, read as any client reads it (Xlib, on
// its own connection). Apart from the harness: Xlib's names and macros stay out of the test files.
#include <chrono>
#include <optional>
#include <string>

namespace zephra_desktop::e2e::desktop {

// The CLIPBOARD selection as UTF-8 text; none when no client owns it or its owner gave none within
// `limit` (the owner answers from its own event loop).
std::optional<std::string> clipboard_text(std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace zephra_desktop::e2e::desktop
