#include "windows/window_commands.h"

#include <spdlog/spdlog.h>

#include <functional>
#include <utility>

#include "support/log.h"
#include "windows/window_focus.h"

namespace zephra_desktop::window_commands {

namespace {

std::unexpected<std::string> refuse(std::string text) {
    return std::unexpected(std::move(text));
}

// The three actions shared by both windows; "close" differs per window.
Answer control_window(player::PlayerContext context, platform::Window& caller, const std::string& action,
                      const std::string& which,
                      const std::function<std::expected<void, std::string>()>& close) {
    if (action == "close") {
        if (auto closed = close(); !closed) {
            return refuse(closed.error());
        }
        return false;
    }
    if (action == "toggle-maximize") {
        auto webview = context.windows.platform.webview(caller.label());
        if (!webview) {
            return refuse(std::string("window is no longer available"));
        }
        auto maximized = window_focus::request_toggle_maximize(context.windows.platform, webview);
        if (!maximized) {
            return refuse(maximized.error());
        }
        return *maximized;
    }
    if (action == "minimize") {
        if (auto minimized = caller.minimize(); !minimized) {
            return refuse("failed to minimize " + which + " window: " + minimized.error());
        }
        return false;
    }
    return refuse("unsupported " + which + " window action: " + action);
}

// Emits `event` with an empty object, then presents the main window.
Answer switch_main_window(player::PlayerContext context, const char* event, const char* emit_failure) {
    auto& platform = context.windows.platform;
    auto main = platform.webview("main");
    if (!main) {
        return refuse(std::string("desktop main window is unavailable"));
    }
    if (auto emitted = platform.emit(event, nlohmann::json::object()); !emitted) {
        return refuse(std::string(emit_failure) + emitted.error());
    }
    if (auto queued = window_focus::request_present_window(platform, context.windows.stores.memory, main);
        !queued) {
        return refuse("failed to present main window: " + queued.error());
    }
    return nullptr;
}

constexpr const char* kFullscreenRefusal = "player fullscreen can only be controlled by the player window";

}  // namespace

Answer desktop_control_main_window(player::PlayerContext context, platform::Window& caller,
                                   const std::string& action) {
    if (caller.label() != "main") {
        return refuse(std::string("main window controls can only be used by the main window"));
    }
    return control_window(context, caller, action, "main",
                          [&] { return hide_main_window(context.windows, caller); });
}

Answer desktop_control_player_window(player::PlayerContext context, platform::Window& caller,
                                     const std::string& action) {
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string("player window controls can only be used by the player window"));
    }
    return control_window(context, caller, action, "player", [&]() -> std::expected<void, std::string> {
        auto webview = context.windows.platform.webview(caller.label());
        if (!webview) {
            return std::unexpected(std::string("desktop player window is unavailable"));
        }
        return player::hide_player_singleton(context, *webview);
    });
}

Answer desktop_focus_player_window(player::PlayerContext context) {
    bool pending = false;
    {
        std::lock_guard lock(context.state.mutex);
        pending = context.state.pending_open.has_value();
    }
    if (!pending) {
        return false;
    }
    auto& platform = context.windows.platform;
    auto webview = platform.webview(std::string(player::kPlayerLabel));
    if (!webview) {
        return refuse(std::string("desktop player window is unavailable"));
    }
    if (auto queued = window_focus::request_present_window(platform, context.windows.stores.memory, webview);
        !queued) {
        return refuse("failed to present player window: " + queued.error());
    }
    return true;
}

Answer desktop_prewarm_player_window(player::PlayerContext context) {
    if (auto ensured = player::ensure_player_window(context); !ensured) {
        return refuse(ensured.error());
    }
    support::logger()->info("[DesktopPlayer] hidden singleton prewarmed");
    return nullptr;
}

Answer desktop_open_main_downloads(player::PlayerContext context) {
    return switch_main_window(context, "desktop-main-open-downloads", "failed to update main window: ");
}

Answer desktop_return_to_main_window(player::PlayerContext context, platform::Window& caller) {
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string("return to main can only be sent by the player window"));
    }
    return switch_main_window(context, "desktop-main-open-home", "failed to switch main window to home: ");
}

Answer desktop_set_player_fullscreen(player::PlayerContext context, platform::Window& caller,
                                     bool fullscreen) {
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string(kFullscreenRefusal));
    }
    auto webview = context.windows.platform.webview(caller.label());
    if (!webview) {
        return refuse(std::string("desktop player window is unavailable"));
    }
    auto changed = player::set_player_fullscreen(context, *webview, fullscreen);
    if (!changed) {
        return refuse(changed.error());
    }
    return *changed;
}

Answer desktop_toggle_player_fullscreen(player::PlayerContext context, platform::Window& caller) {
    if (caller.label() != player::kPlayerLabel) {
        return refuse(std::string(kFullscreenRefusal));
    }
    auto current = caller.is_fullscreen();
    if (!current) {
        return refuse("failed to read player fullscreen state: " + current.error());
    }
    if (auto set = desktop_set_player_fullscreen(context, caller, !*current); !set) {
        return set;
    }
    return !*current;
}

Answer desktop_player_fullscreen_state(platform::Window& caller) {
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
    auto maximized = caller.is_maximized();
    if (!maximized) {
        return refuse("failed to read desktop window size state: " + maximized.error());
    }
    return *maximized;
}

}  // namespace zephra_desktop::window_commands
