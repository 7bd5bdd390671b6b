/*
 * Carries out the window commands. Each command checks which window is calling, does the window or
 * player work, and reports either a value or a refusal text. The control commands pass their
 * result to a Reply callback, including from inside the completions of close and toggle_maximize;
 * the others return an Answer directly. Shared minimize and toggle-maximize handling lives in
 * control_window, with close supplied per window. The two switches back to the main window share
 * switch_main_window, which emits an event and then queues presenting the main window.
 */
#include "windows/window_commands.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <utility>

#include "bridge/events.h"
#include "support/log.h"
#include "windows/window_focus.h"

namespace zephra_desktop::window_commands {

namespace {

// Wraps a refusal text as the unexpected case that both Answer and Reply accept.
std::unexpected<std::string> refuse(std::string text) {
    return std::unexpected(std::move(text));
}

// The three actions shared by both windows; "close" differs per window.
void control_window(player::PlayerDeps deps, platform::Window& caller, const std::string& action,
                    const std::string& which,
                    const std::function<void(std::function<void(std::expected<void, std::string>)>)>& close,
                    Reply reply) {
    // Close is handed to the per-window function together with a completion. A failed close is
    // refused with its own text; a finished close answers false.
    if (action == "close") {
        close([reply](std::expected<void, std::string> closed) {
            if (!closed) {
                reply(refuse(closed.error()));
                return;
            }
            reply(false);
        });
        return;
    }
    if (action == "toggle-maximize") {
        // The web view is looked up again by the caller's label, so a window gone in the meantime
        // is refused rather than dereferenced.
        auto webview = deps.windows.platform.webview(caller.label());
        if (!webview) {
            reply(refuse(std::string("window is no longer available")));
            return;
        }
        // The answer is the bool toggle_maximize reports on success, not a fixed value.
        window_focus::toggle_maximize(webview, [reply](std::expected<bool, std::string> maximized) {
            if (!maximized) {
                reply(refuse(maximized.error()));
                return;
            }
            reply(*maximized);
        });
        return;
    }
    if (action == "minimize") {
        // A successful minimize answers false. A failure names the window, e.g. "failed to
        // minimize player window: " followed by the error.
        if (auto minimized = caller.minimize(); !minimized) {
            reply(refuse("failed to minimize " + which + " window: " + minimized.error()));
            return;
        }
        reply(false);
        return;
    }
    // Any other action is refused; for example, which "player" with action "shrink" gives
    // "unsupported player window action: shrink".
    reply(refuse("unsupported " + which + " window action: " + action));
}

// Emits `event` with an empty object, then presents the main window.
Answer switch_main_window(player::PlayerDeps deps, const bridge::EventRow& event, const char* emit_failure) {
    auto& platform = deps.windows.platform;
    // A main window another client destroyed is built again; its page starts afresh.
    auto found = main_webview(deps.windows);
    // The lookup fails in one of two ways: it erred, and its text is passed on, or it found no
    // main window.
    if (!found) {
        return refuse(found.error());
    }
    auto main = *found;
    if (!main) {
        return refuse(std::string("desktop main window is unavailable"));
    }
    // A failed emit stops before presenting. emit_failure already ends in ": ", so the error text
    // follows it directly.
    if (auto emitted = platform.emit(event, nlohmann::json::object()); !emitted) {
        return refuse(std::string(emit_failure) + emitted.error());
    }
    // Success here only means presenting was queued through window_focus; the command then answers
    // null.
    if (auto queued = window_focus::request_present_window(platform, deps.windows.layout.memory, main);
        !queued) {
        return refuse("failed to present main window: " + queued.error());
    }
    return nullptr;
}

constexpr const char* kFullscreenRefusal = "player fullscreen can only be controlled by the player window";

}  // namespace

void desktop_control_main_window(player::PlayerDeps deps, platform::Window& caller, const std::string& action,
                                 Reply reply) {
    if (caller.label() != platform::kMainWindowLabel) {
        reply(refuse(std::string("main window controls can only be used by the main window")));
        return;
    }
    // The close lambda captures deps and caller by reference. control_window calls it before it
    // returns, so both are still alive when it runs.
    control_window(
        deps, caller, action, platform::kMainWindowLabel,
        [&](auto closed) { closed(dismiss_main_window(deps.windows, caller)); }, std::move(reply));
}

void desktop_control_player_window(player::PlayerDeps deps, platform::Window& caller,
                                   const std::string& action, Reply reply) {
    if (caller.label() != player::kPlayerLabel) {
        reply(refuse(std::string("player window controls can only be used by the player window")));
        return;
    }
    control_window(
        deps, caller, action, "player",
        [&](auto closed) {
            auto webview = deps.windows.platform.webview(caller.label());
            if (!webview) {
                // A missing player web view fails the close through its completion, so
                // control_window turns it into the refusal.
                closed(std::unexpected(std::string("desktop player window is unavailable")));
                return;
            }
            player::hide_player_singleton(deps, webview, std::move(closed));
        },
        std::move(reply));
}

Answer desktop_focus_player_window(player::PlayerDeps deps) {
    bool pending = false;
    {
        // The state mutex is held only to read pending_open and is released before any platform
        // call.
        std::lock_guard lock(deps.state.mutex);
        pending = deps.state.pending_open.has_value();
    }
    // With no pending open, the player window is left alone and the answer is false. True means
    // presenting was queued.
    if (!pending) {
        return false;
    }
    auto& platform = deps.windows.platform;
    auto webview = platform.webview(std::string(player::kPlayerLabel));
    if (!webview) {
        return refuse(std::string("desktop player window is unavailable"));
    }
    if (auto queued = window_focus::request_present_window(platform, deps.windows.layout.memory, webview);
        !queued) {
        return refuse("failed to present player window: " + queued.error());
    }
    return true;
}

Answer desktop_prewarm_player_window(player::PlayerDeps deps) {
    // An error from ensure_player_window is refused as it stands; success is logged and answers
    // null.
    if (auto ensured = player::ensure_player_window(deps); !ensured) {
        return refuse(ensured.error());
    }
    support::logger()->info("[DesktopPlayer] hidden singleton prewarmed");
    return nullptr;
}

Answer desktop_open_main_downloads(player::PlayerDeps deps) {
    return switch_main_window(deps, bridge::kMainOpenDownloads, "failed to update main window: ");
}

Answer desktop_return_to_main_window(player::PlayerDeps deps, platform::Window& caller) {
    // Only the player window may send this. It then emits kMainOpenHome and presents the main
    // window through switch_main_window.
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string("return to main can only be sent by the player window"));
    }
    return switch_main_window(deps, bridge::kMainOpenHome, "failed to switch main window to home: ");
}

Answer desktop_player_fullscreen_state(platform::Window& caller) {
    // Only the player window may read its fullscreen state; any other caller gets
    // kFullscreenRefusal.
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string(kFullscreenRefusal));
    }
    auto fullscreen = caller.is_fullscreen();
    if (!fullscreen) {
        return refuse("failed to read player fullscreen state: " + fullscreen.error());
    }
    return *fullscreen;
}

Answer desktop_current_window_maximized(platform::Window& caller) {
    // Any calling window may ask, with no label check, unlike the player-only commands.
    auto maximized = caller.is_maximized();
    if (!maximized) {
        return refuse("failed to read desktop window size state: " + maximized.error());
    }
    return *maximized;
}

}  // namespace zephra_desktop::window_commands
