#pragma once
// The windows subsystem's command rows: the window commands (as window work, except the layout memory
// setting, on the main thread) and the built-in "plugin:window|..." keys this program serves itself.
#include <vector>

#include "bridge/commands.h"
#include "platform/platform.h"
#include "windows/player.h"
#include "windows/preferences.h"
#include "windows/window_state.h"

namespace zephra_desktop::window_commands {

// What the window commands use of the running program.
struct WindowRowDeps {
    platform::Platform& platform;
    player::PlayerDeps player;
    window_state::LayoutDeps layout;
    // What the settings object reports beside the preferences.
    preferences::SettingsDeps settings_deps;
};

// The window commands, as window work, in the order the contract lists them.
std::vector<commands::CommandRow> command_rows(WindowRowDeps deps);
// The layout memory setting, on the main thread (the contract lists it apart from the window commands).
std::vector<commands::CommandRow> layout_rows(WindowRowDeps deps);

// "plugin:window|internal_toggle_maximize" and "plugin:window|start_dragging".
std::vector<commands::CommandRow> builtin_rows(platform::Platform& platform);

// "plugin:window|start_dragging": the move drag of the calling window, for the title area of an
// undecorated window. Answers null.
commands::CommandResult window_start_dragging(platform::Window& window);
// "plugin:window|internal_toggle_maximize": maximizes the calling window when it is not maximized and
// restores it when it is; a window that may not be resized or maximized is left alone. Answers null.
commands::CommandResult window_internal_toggle_maximize(platform::Webview& webview);

}  // namespace zephra_desktop::window_commands
