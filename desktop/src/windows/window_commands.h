#pragma once
// The bodies of the window commands the pages use to drive both windows: window controls (close,
// minimize, toggle maximize), the player's prewarm and focus, fullscreen, the way back from the
// player to the main window, the main page's downloads view, and the state queries. A command that
// concerns one window refuses every other calling window with a fixed text before it changes
// anything. Main thread, as window work (WindowSystem::queue_window_work), so that each takes effect
// after the one before it.
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/window.h"
#include "windows/player.h"

namespace zephra_desktop::window_commands {

using Answer = std::expected<nlohmann::json, std::string>;
// The commands that wait for the window manager answer through this, once the window has settled
// (at once when they fail early or have nothing to wait for).
using Reply = std::function<void(Answer)>;

// Actions "close", "toggle-maximize" and "minimize", compared exactly. The main window's "close" does
// what the window manager's close does (dismiss_main_window).
void desktop_control_main_window(player::PlayerDeps deps, platform::Window& caller, const std::string& action,
                                 Reply reply);
void desktop_control_player_window(player::PlayerDeps deps, platform::Window& caller,
                                   const std::string& action, Reply reply);
// Presents the player only while a request is pending; answers whether it did.
Answer desktop_focus_player_window(player::PlayerDeps deps);
Answer desktop_prewarm_player_window(player::PlayerDeps deps);
Answer desktop_open_main_downloads(player::PlayerDeps deps);
Answer desktop_return_to_main_window(player::PlayerDeps deps, platform::Window& caller);
// desktop_set_player_fullscreen and desktop_toggle_player_fullscreen are player::set_player_fullscreen.
Answer desktop_player_fullscreen_state(platform::Window& caller);
Answer desktop_current_window_maximized(platform::Window& caller);

}  // namespace zephra_desktop::window_commands
