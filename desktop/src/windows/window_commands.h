#pragma once
// The bodies of the window commands the pages use to drive both windows: window controls (close,
// minimize, toggle maximize), the player's prewarm and focus, fullscreen, the way back from the
// player to the main window, the main page's downloads view, and the state queries. A command that
// concerns one window refuses every other calling window with a fixed text before it changes
// anything. Main thread.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/window.h"
#include "windows/player.h"

namespace zephra_desktop::window_commands {

using Answer = std::expected<nlohmann::json, std::string>;

// Actions "close", "toggle-maximize" and "minimize", compared exactly.
Answer desktop_control_main_window(player::PlayerContext context, platform::Window& caller,
                                   const std::string& action);
Answer desktop_control_player_window(player::PlayerContext context, platform::Window& caller,
                                     const std::string& action);
// Presents the player only while a request is pending; answers whether it did.
Answer desktop_focus_player_window(player::PlayerContext context);
Answer desktop_prewarm_player_window(player::PlayerContext context);
Answer desktop_open_main_downloads(player::PlayerContext context);
Answer desktop_return_to_main_window(player::PlayerContext context, platform::Window& caller);
Answer desktop_set_player_fullscreen(player::PlayerContext context, platform::Window& caller,
                                     bool fullscreen);
// Answers the new state.
Answer desktop_toggle_player_fullscreen(player::PlayerContext context, platform::Window& caller);
Answer desktop_player_fullscreen_state(platform::Window& caller);
Answer desktop_current_window_maximized(platform::Window& caller);

}  // namespace zephra_desktop::window_commands
