/*
 * Builds the command tables the bridge dispatches for the windows subsystem. Each row gives a
 * command name, where it runs (main thread or window work), a takes_arguments flag and a handler.
 * The handler reads its arguments through the call context, hands them to the window_commands,
 * player or window_state functions, and wraps plain results with answer(). The rows built from
 * WindowRowDeps share one immutable copy of those dependencies through a shared pointer that each
 * capturing handler keeps alive. The built-in rows instead hold the Platform by reference, so it
 * must outlive them.
 */
#include "windows/rows.h"

#include <memory>
#include <optional>
#include <utility>

#include "support/expected.h"
#include "windows/window_commands.h"

namespace zephra_desktop::window_commands {

using commands::answer;
using commands::answer_later;
using commands::CallContext;
using commands::CommandError;
using commands::CommandResult;
using commands::window_arg;

namespace {

// "size" or "position"; absent is none.
std::expected<std::optional<window_state::WindowMemoryDimension>, std::string> optional_dimension(
    const commands::ArgReader& args, std::string_view key) {
    // An error from optional_member ends the function with that error. A null pointer means the
    // key is absent, which yields an empty optional rather than an error.
    VELUNE_ASSIGN_OR_RETURN(auto found, args.optional_member(key));
    if (found == nullptr)
        return std::optional<window_state::WindowMemoryDimension>{};
    // A present member that read_window_memory_dimension rejects is reported through args.error,
    // which ties the message to the key ("dimension" when called from layout_rows).
    auto dimension = window_state::read_window_memory_dimension(*found);
    if (!dimension)
        return std::unexpected(args.error(key, dimension.error()));
    return *dimension;
}

// Short names for the two places a row can run, used by the rows below.
constexpr auto kMain = commands::RunsOn::MainThread;
constexpr auto kWindow = commands::RunsOn::WindowWork;

}  // namespace

std::vector<commands::CommandRow> command_rows(WindowRowDeps deps) {
    // The dependencies are moved once into a shared const copy. Each capturing handler holds the
    // pointer, so the copy lives as long as any row, and no handler can change it.
    auto s = std::make_shared<const WindowRowDeps>(std::move(deps));
    return {
        {.name = "desktop_control_main_window",
         .runs_on = kWindow,
         .takes_arguments = true,
         .handler = [s](CallContext& c) -> CommandResult {
             // The calling window is read first, so a call without one fails before the action is
             // read.
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             VELUNE_ASSIGN_OR_RETURN(auto action, c.args.required_string("action"));
             // The handler returns null; the command's answer is whatever
             // desktop_control_main_window later passes to the reply made by answer_later(c).
             desktop_control_main_window(s->player, *window, action, answer_later(c));
             return nullptr;
         }},
        {.name = "desktop_control_player_window",
         .runs_on = kWindow,
         .takes_arguments = true,
         .handler = [s](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             VELUNE_ASSIGN_OR_RETURN(auto action, c.args.required_string("action"));
             desktop_control_player_window(s->player, *window, action, answer_later(c));
             return nullptr;
         }},
        {.name = "desktop_current_window_maximized",
         .runs_on = kWindow,
         .handler = [](CallContext& c) -> CommandResult {
             // This row reads no arguments and needs no dependencies, so its lambda captures
             // nothing.
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             return answer(desktop_current_window_maximized(*window));
         }},
        {.name = "desktop_prewarm_player_window",
         .runs_on = kWindow,
         .handler = [s](CallContext&) -> CommandResult {
             return answer(desktop_prewarm_player_window(s->player));
         }},
        {.name = "desktop_open_player_window",
         .runs_on = kWindow,
         .takes_arguments = true,
         .handler = [s](CallContext& c) -> CommandResult {
             // Only videoId is required; the launch mode, start point and episode index are read
             // as optional and passed on as read.
             VELUNE_ASSIGN_OR_RETURN(auto video_id, c.args.required_u64("videoId"));
             VELUNE_ASSIGN_OR_RETURN(auto launch_mode, c.args.optional_string("launchMode"));
             VELUNE_ASSIGN_OR_RETURN(auto play_from, c.args.optional_string("initialPlayFrom"));
             VELUNE_ASSIGN_OR_RETURN(auto episode, c.args.optional_u64("initialEpisodeIndex"));
             return answer(
                 player::desktop_open_player_window(s->player, video_id, launch_mode, play_from, episode));
         }},
        {.name = "desktop_player_active",
         .runs_on = kWindow,
         .handler = [s](CallContext&) -> CommandResult { return player::desktop_player_active(s->player); }},
        {.name = "desktop_focus_player_window",
         .runs_on = kWindow,
         .handler = [s](CallContext&) -> CommandResult {
             return answer(desktop_focus_player_window(s->player));
         }},
        {.name = "desktop_player_ready",
         .runs_on = kWindow,
         .handler = [s](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             return answer(player::desktop_player_ready(s->player, *window));
         }},
        {.name = "desktop_player_fullscreen_state",
         .runs_on = kWindow,
         .handler = [](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             return answer(desktop_player_fullscreen_state(*window));
         }},
        {.name = "desktop_toggle_player_fullscreen",
         .runs_on = kWindow,
         .handler = [s](CallContext& c) -> CommandResult {
             // The toggle and the set command share set_player_fullscreen: std::nullopt goes where
             // desktop_set_player_fullscreen passes its required "fullscreen" bool. The answer
             // arrives through the answer_later reply.
             VELUNE_ASSIGN_OR_RETURN(auto webview, webview_arg(c));
             player::set_player_fullscreen(s->player, std::move(webview), std::nullopt, answer_later(c));
             return nullptr;
         }},
        {.name = "desktop_set_player_fullscreen",
         .runs_on = kWindow,
         .takes_arguments = true,
         .handler = [s](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto webview, webview_arg(c));
             VELUNE_ASSIGN_OR_RETURN(auto fullscreen, c.args.required_bool("fullscreen"));
             player::set_player_fullscreen(s->player, std::move(webview), fullscreen, answer_later(c));
             return nullptr;
         }},
        {.name = "desktop_return_to_main_window",
         .runs_on = kWindow,
         .handler = [s](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             return answer(desktop_return_to_main_window(s->player, *window));
         }},
        {.name = "desktop_open_main_downloads",
         .runs_on = kWindow,
         .handler = [s](CallContext&) -> CommandResult {
             return answer(desktop_open_main_downloads(s->player));
         }},
    };
}

// This builds a separate row set with its own copy of the dependencies; its one row runs on the
// main thread.
std::vector<commands::CommandRow> layout_rows(WindowRowDeps deps) {
    auto s = std::make_shared<const WindowRowDeps>(std::move(deps));
    return {
        {.name = "desktop_set_remember_window_layout",
         .runs_on = kMain,
         .takes_arguments = true,
         .handler = [s](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto enabled, c.args.required_bool("enabled"));
             // "enabled" is required and read first, so a missing switch is reported before a bad
             // "dimension"; an absent dimension is passed on as an empty optional.
             VELUNE_ASSIGN_OR_RETURN(auto dimension, optional_dimension(c.args, "dimension"));
             // The value desktop_set_remember_window_layout returns is the command's answer as it
             // stands, without answer().
             VELUNE_ASSIGN_OR_RETURN(auto settings,
                                     window_state::desktop_set_remember_window_layout(
                                         s->platform, s->layout, s->settings_deps, enabled, dimension));
             return settings;
         }},
    };
}

// These handlers capture the Platform by reference rather than through a shared copy, so the
// Platform must outlive the returned rows.
std::vector<commands::CommandRow> builtin_rows(platform::Platform& platform) {
    return {
        {.name = "plugin:window|internal_toggle_maximize",
         .runs_on = kWindow,
         .handler = [&platform](CallContext& c) -> CommandResult {
             // A call without a calling window fails at window_arg. The web view toggled is the
             // one found under the call's window label.
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             auto webview = platform.webview(c.call.window_label);
             return window_internal_toggle_maximize(*webview);
         }},
        {.name = "plugin:window|start_dragging",
         .runs_on = kMain,
         .handler = [](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
             return window_start_dragging(*window);
         }},
    };
}

CommandResult window_start_dragging(platform::Window& window) {
    // A failure from start_dragging becomes the command's error; success answers null.
    VELUNE_RETURN_IF_ERROR(window.start_dragging());
    return nullptr;
}

CommandResult window_internal_toggle_maximize(platform::Webview& webview) {
    platform::Window& window = webview.window();
    // Both checks come before the maximized state is read. A window that may not be resized, or
    // may not be maximized, answers null with no change.
    VELUNE_ASSIGN_OR_RETURN(auto resizable, window.is_resizable());
    VELUNE_ASSIGN_OR_RETURN(auto maximizable, window.is_maximizable());
    if (!resizable || !maximizable)
        return nullptr;
    // Answers once asked; as window work, the next command runs once the window has settled.
    VELUNE_ASSIGN_OR_RETURN(auto maximized, window.is_maximized());
    // The current state picks the system command: a maximized window is sent Restore, any other
    // window Maximize.
    VELUNE_RETURN_IF_ERROR(window.send_system_command(maximized ? platform::SystemCommand::Restore
                                                                : platform::SystemCommand::Maximize));
    return nullptr;
}

}  // namespace zephra_desktop::window_commands
