#pragma once
// Bringing a window to the front (restore, show or focus, then the web view's keyboard focus), giving
// the keyboard focus back to a window's web view, and toggling maximize through the window's system
// command. Requests go through the main-thread rule: made on the main thread they run at once. None
// of them waits for the window manager; the toggle answers from a continuation.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "windows/window_state.h"

namespace zephra_desktop::window_focus {

enum class PresentAction { Focus, Show, Restore };
std::string_view present_action_name(PresentAction action);
// Restore when minimized (visible or not), else Show when hidden, else Focus.
PresentAction choose_present_action(bool visible, bool minimized);

// Queues `present_window` on the main thread; reports only a failure to queue. A failed presentation
// is logged as "failed to present {label} window: {error}".
platform::Result<void> request_present_window(platform::MainThread& main, window_state::WindowMemory& memory,
                                              std::shared_ptr<platform::Webview> webview);
platform::Result<void> present_window(platform::MainThread& main, window_state::WindowMemory& memory,
                                      const std::shared_ptr<platform::Webview>& webview);

platform::Result<void> request_webview_focus_restore(platform::MainThread& main,
                                                     std::shared_ptr<platform::Webview> webview);
// Focuses the web view of "main" or "player" when its window is visible, focused and not minimized.
void restore_webview_focus(platform::Webview& webview);

// Sends the window's system command (restore when maximized, else maximize; either shows a minimised
// window) and answers, once the window has settled, the maximized state it is in then: the state the
// window manager confirmed, or where it never did, the state it still has. A failing query or command
// answers at once. Main thread; runs inside the caller's window work, so nothing else runs between.
using ToggleAnswer = std::function<void(std::expected<bool, std::string>)>;
void toggle_maximize(std::shared_ptr<platform::Webview> webview, ToggleAnswer answer);

}  // namespace zephra_desktop::window_focus
