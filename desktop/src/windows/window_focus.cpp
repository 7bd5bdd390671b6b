/*
 * Brings a window to the front, hands keyboard focus back to its web view, and toggles maximize
 * through the window's system command. present_window reads the visible and minimized states,
 * picks one of three actions through choose_present_action, applies it, focuses the window and
 * then asks for the web view's focus through run_on_main. request_present_window wraps
 * present_window in a main-thread run and logs a failure instead of returning it. toggle_maximize
 * answers through its callback after when_settled, reading the maximized state again rather than
 * assuming the command took effect.
 */
#include "windows/window_focus.h"

#include <spdlog/spdlog.h>

#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::window_focus {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::window_focus";

}  // namespace

std::string_view present_action_name(PresentAction action) {
    switch (action) {
        case PresentAction::Focus:
            return "Focus";
        case PresentAction::Show:
            return "Show";
        case PresentAction::Restore:
            return "Restore";
    }
    // Reached only for a value outside the three enumerators.
    return "Focus";
}

PresentAction choose_present_action(bool visible, bool minimized) {
    // Minimized is checked first, so a window reported both visible and minimized is restored:
    // (true, true) gives Restore, not Focus.
    if (minimized) {
        return PresentAction::Restore;
    }
    return visible ? PresentAction::Focus : PresentAction::Show;
}

platform::Result<void> present_window(platform::MainThread& main, window_state::WindowMemory& memory,
                                      const std::shared_ptr<platform::Webview>& webview) {
    platform::Window& window = webview->window();
    VELUNE_ASSIGN_OR_RETURN(auto visible, window.is_visible());
    VELUNE_ASSIGN_OR_RETURN(auto minimized, window.is_minimized());
    const PresentAction action = choose_present_action(visible, minimized);
    support::logger(kLogTarget)->debug("[WindowPresent] {} {}", window.label(), present_action_name(action));
    if (action == PresentAction::Show) {
        // Show goes through the pending-maximize path, so a window whose restore asked for
        // maximize is maximized at this first show.
        VELUNE_RETURN_IF_ERROR(window_state::show_window_with_pending_maximize(window, memory));
    } else if (action == PresentAction::Restore) {
        VELUNE_RETURN_IF_ERROR(window.unminimize());
        // A window that was minimized while hidden can still be hidden after unminimize, so it is
        // shown as well.
        VELUNE_ASSIGN_OR_RETURN(auto now_visible, window.is_visible());
        if (!now_visible) {
            VELUNE_RETURN_IF_ERROR(window.show());
        }
    }
    // Every action, Focus included, ends by focusing the window and then the web view.
    VELUNE_RETURN_IF_ERROR(window.set_focus());
    return request_webview_focus_restore(main, webview);
}

platform::Result<void> request_present_window(platform::MainThread& main, window_state::WindowMemory& memory,
                                              std::shared_ptr<platform::Webview> webview) {
    // main and memory are captured by reference and must outlive the run; the webview pointer is
    // copied, which keeps it alive.
    return main.run_on_main([&main, &memory, webview] {
        if (auto presented = present_window(main, memory, webview); !presented) {
            support::logger(kLogTarget)
                ->warn("failed to present {} window: {}", webview->label(), presented.error());
        }
    });
}

void restore_webview_focus(platform::Webview& webview) {
    platform::Window& window = webview.window();
    // A failing query counts as hidden, unfocused and minimized, so any query error skips the
    // focus.
    const bool visible = window.is_visible().value_or(false);
    const bool focused = window.is_focused().value_or(false);
    const bool minimized = window.is_minimized().value_or(true);
    const std::string& label = window.label();
    if ((label != platform::kMainWindowLabel && label != "player") || !visible || !focused || minimized) {
        return;
    }
    if (auto result = webview.set_focus(); !result) {
        support::logger(kLogTarget)->warn("failed to restore {} webview focus: {}", label, result.error());
    }
}

platform::Result<void> request_webview_focus_restore(platform::MainThread& main,
                                                     std::shared_ptr<platform::Webview> webview) {
    return main.run_on_main([webview] { restore_webview_focus(*webview); });
}

void toggle_maximize(std::shared_ptr<platform::Webview> webview, ToggleAnswer answer) {
    platform::Window& window = webview->window();
    auto maximized = window.is_maximized();
    if (!maximized) {
        answer(std::unexpected(maximized.error()));
        return;
    }
    // Restore when the window is maximized, else Maximize.
    auto sent = window.send_system_command(*maximized ? platform::SystemCommand::Restore
                                                      : platform::SystemCommand::Maximize);
    if (!sent) {
        answer(std::unexpected(sent.error()));
        return;
    }
    // The answer is the state read once the window has settled, not the one the command asked for.
    window.when_settled([webview, answer = std::move(answer)] {
        auto after = webview->window().is_maximized();
        if (!after) {
            answer(std::unexpected(after.error()));
            return;
        }
        answer(*after);
    });
}

}  // namespace zephra_desktop::window_focus
