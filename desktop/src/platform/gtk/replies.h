#pragma once
// The engine's requests and their answers: scheme requests, and command calls from the pages.
//
// Answers hold only the main-thread queue, never the platform: one given after the platform is gone
// is dropped rather than touching freed memory. WebKit's objects are released on the main thread.
#include <cstddef>
#include <string>

#include "platform/gtk/internal.h"

namespace zephra_desktop::platform::gtk {

// Arguments up to this size are read at once on the main thread; larger ones on a thread of their
// own, so that a large argument holds up neither the window nor the commands that follow it.
inline constexpr std::size_t kInlineArgumentBytes = 64u * 1024u;

// Reads a command message sent by a page of the window `window_label` and hands the call to the
// program's command handler on the main thread.
void receive_command(GtkPlatform::Impl& impl, const std::string& window_label, WebKitUserMessage* message);

}  // namespace zephra_desktop::platform::gtk
