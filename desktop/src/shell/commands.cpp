#include "shell/commands.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "bridge/bridge.h"
#include "downloads/chooser.h"
#include "downloads/directories.h"
#include "downloads/plugins.h"
#include "media/local_proxy_plugin.h"
#include "network/network.h"
#include "network/state.h"
#include "packs/resource_update.h"
#include "plugins/dispatcher.h"
#include "shell/app.h"
#include "shell/boot.h"
#include "shell/diagnostics_export.h"
#include "shell/opener.h"
#include "support/json.h"
#include "windows/player.h"
#include "windows/preferences.h"
#include "windows/window_commands.h"
#include "windows/window_focus.h"

namespace zephra_desktop::commands {

namespace json = support::json;

namespace {

// The folders and files the media proxy works with: its image folder, the folders the page's files
// live in (the downloads module's exposed folders: every directory name's folder and the download
// folders) and the program's own state, which it never serves.
media::ProxyEnvironment proxy_environment(app::App& app) {
    const std::string ns(app.host_config().storage_namespace);
    media::ProxyEnvironment env;
    env.image_dir = [&app, ns]() -> std::expected<std::filesystem::path, std::string> {
        auto root = app.local_root();
        if (!root)
            return std::unexpected(root.error());
        return *root / ns / "images";
    };
    env.file_access.allowed_folders = [&app] {
        return downloads::exposed_folders(app::download_folders(app))
            .value_or(std::vector<std::filesystem::path>{});
    };
    env.file_access.private_paths = [&app, ns] {
        std::vector<std::filesystem::path> paths;
        if (auto root = app.data_root()) {
            paths.push_back(*root / ns / std::string(network::kNetworkStateFileName));
            paths.push_back(*root / ns / std::string(network::kNetworkStateTempName));
        }
        return paths;
    };
    return env;
}

#define TRY_ARG(name, expr) \
    auto name = (expr);     \
    if (!name)              \
        return std::unexpected(CommandError(std::move(name).error()));

// "size" or "position"; absent is none.
std::expected<std::optional<window_state::WindowMemoryDimension>, std::string> optional_dimension(
    const ArgReader& args, std::string_view key) {
    auto found = args.optional_member(key);
    if (!found)
        return std::unexpected(found.error());
    if (*found == nullptr)
        return std::optional<window_state::WindowMemoryDimension>{};
    auto dimension = window_state::read_window_memory_dimension(**found);
    if (!dimension)
        return std::unexpected(args.error(key, dimension.error()));
    return *dimension;
}

// A plugin call waits only when its plugin may.
support::Pool plugin_call_pool(const platform::CommandCall& call) {
    if (!call.raw_payload && call.payload.is_object()) {
        auto plugin = call.payload.find("plugin");
        if (plugin != call.payload.end() && plugin->is_string())
            return shell_plugins::plugin_pool(plugin->get_ref<const std::string&>());
    }
    // The argument is refused before anything waits.
    return support::Pool::Worker;
}

constexpr auto kMain = RunsOn::MainThread;
constexpr auto kWindow = RunsOn::WindowWork;
constexpr auto kTask = RunsOn::Task;

constexpr std::array<CommandEntry, 21> kTable{{
    {"desktop_settings", kMain,
     [](app::App& app, CallContext&) -> CommandResult {
         auto settings = app::desktop_settings(app);
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return *settings;
     }},
    {"desktop_plugin_call", kTask,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_label_arg(c));
         TRY_ARG(plugin, c.args.required_string("plugin"));
         TRY_ARG(method, c.args.required_string("method"));
         TRY_ARG(options, c.args.required_value("options"));
         auto& state = app.desktop_state();
         shell_plugins::PluginServices services{
             app.platform(),
             app.platform(),
             app.platform(),
             *state.keep_awake,
             *state.launch_state,
             app.splash_environment(),
             state.playback_agent,
             state.network_context,
             app.network_app(),
             network::asset_bundle_preparation(app.resource_updater()),
             shell_plugins::start_keep_awake_thread,
             {},
             [&app](std::string_view name, std::string_view verb,
                    const nlohmann::json& given) -> std::expected<nlohmann::json, std::string> {
                 auto served = downloads::plugin_call(app::downloads_services(app), name, verb, given);
                 if (!served)
                     return std::unexpected(unsupported_plugin(name));
                 return std::move(*served);
             }};
         services.local_proxy = [&app](std::string_view name, const nlohmann::json& values) {
             return media::handle(*app.desktop_state().proxy_context, proxy_environment(app), name, values);
         };
         auto answer =
             shell_plugins::desktop_plugin_call(services, *window, *plugin, *method, *options, c.stop);
         if (!answer)
             return std::unexpected(CommandError(std::move(answer.error())));
         return std::move(*answer);
     },
     plugin_call_pool, true, false, true},
    {"desktop_runtime_info", kMain,
     [](app::App&, CallContext&) -> CommandResult { return bridge::runtime_object(); }},
    {"desktop_player_ready", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(player::desktop_player_ready(app.player_context(), **window));
     }},
    {"desktop_player_active", kWindow,
     [](app::App& app, CallContext&) -> CommandResult {
         return player::desktop_player_active(app.player_context());
     }},
    {"desktop_export_diagnostics", kTask,
     [](app::App& app, CallContext& c) -> CommandResult {
         auto exported = diagnostics_export::desktop_export_diagnostics(app, c.stop);
         if (!exported)
             return std::unexpected(CommandError(exported.error()));
         return *exported;
     },
     nullptr, false, true},
    {"desktop_open_player_window", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(video_id, c.args.required_u64("videoId"));
         TRY_ARG(launch_mode, c.args.optional_string("launchMode"));
         TRY_ARG(play_from, c.args.optional_string("initialPlayFrom"));
         TRY_ARG(episode, c.args.optional_u64("initialEpisodeIndex"));
         return answer(player::desktop_open_player_window(app.player_context(), *video_id, *launch_mode,
                                                          *play_from, *episode));
     },
     nullptr, true},
    {"desktop_report_boot_failure", kMain,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(startup_only, c.args.optional_bool("startupOnly"));
         auto reported =
             boot::desktop_report_boot_failure(app.boot_guard(), (*window)->label(), *startup_only,
                                               [&app] { return app::post_recovery_dialog(app); });
         if (!reported)
             return std::unexpected(CommandError(reported.error()));
         return nullptr;
     },
     nullptr, true},
    {"desktop_control_main_window", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(action, c.args.required_string("action"));
         window_commands::desktop_control_main_window(app.player_context(), **window, *action,
                                                      answer_later(c));
         return nullptr;
     },
     nullptr, true},
    {"desktop_focus_player_window", kWindow,
     [](app::App& app, CallContext&) -> CommandResult {
         return answer(window_commands::desktop_focus_player_window(app.player_context()));
     }},
    {"desktop_open_main_downloads", kWindow,
     [](app::App& app, CallContext&) -> CommandResult {
         return answer(window_commands::desktop_open_main_downloads(app.player_context()));
     }},
    {"desktop_control_player_window", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(action, c.args.required_string("action"));
         window_commands::desktop_control_player_window(app.player_context(), **window, *action,
                                                        answer_later(c));
         return nullptr;
     },
     nullptr, true},
    {"desktop_prewarm_player_window", kWindow,
     [](app::App& app, CallContext&) -> CommandResult {
         return answer(window_commands::desktop_prewarm_player_window(app.player_context()));
     }},
    {"desktop_return_to_main_window", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_return_to_main_window(app.player_context(), **window));
     }},
    {"desktop_set_player_fullscreen", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(fullscreen, c.args.required_bool("fullscreen"));
         window_commands::desktop_set_player_fullscreen(app.player_context(), **window, *fullscreen,
                                                        answer_later(c));
         return nullptr;
     },
     nullptr, true},
    {"desktop_confirm_resource_ready", kMain,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         auto confirmed = resource_update::desktop_confirm_resource_ready(
             app.resource_updater(), app.boot_guard(), (*window)->label());
         if (!confirmed)
             return std::unexpected(CommandError(confirmed.error()));
         return nullptr;
     }},
    {"desktop_player_fullscreen_state", kWindow,
     [](app::App&, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_player_fullscreen_state(**window));
     }},
    {"desktop_current_window_maximized", kWindow,
     [](app::App&, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_current_window_maximized(**window));
     }},
    {"desktop_toggle_player_fullscreen", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         window_commands::desktop_toggle_player_fullscreen(app.player_context(), **window, answer_later(c));
         return nullptr;
     }},
    {"desktop_choose_download_directory", kTask,
     [](app::App& app, CallContext&) -> CommandResult {
         auto settings = downloads::desktop_choose_download_directory(app::downloads_services(app));
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return std::move(*settings);
     },
     nullptr, false, true},
    {"desktop_set_remember_window_layout", kMain,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(enabled, c.args.required_bool("enabled"));
         TRY_ARG(dimension, optional_dimension(c.args, "dimension"));
         auto settings = window_state::desktop_set_remember_window_layout(
             app.platform(), app.layout_stores(), app::settings_sources(app), *enabled, *dimension);
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return *settings;
     },
     nullptr, true},
}};

// The shell's built-in commands that this program serves itself, by command key; main thread.
constexpr std::array<CommandEntry, 3> kBuiltins{{
    {"plugin:opener|open_url", kMain,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(url, c.args.required_string("url"));
         TRY_ARG(with, c.args.optional_string("with"));
         auto opened = opener::open_url_command(app, *url, *with);
         if (!opened)
             return std::unexpected(CommandError(opened.error()));
         return nullptr;
     },
     nullptr, true},
    {"plugin:window|internal_toggle_maximize", kWindow,
     [](app::App& app, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         auto webview = app.platform().webview(c.call.window_label);
         return window_internal_toggle_maximize(*webview);
     }},
    {"plugin:window|start_dragging", kMain,
     [](app::App&, CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return window_start_dragging(**window);
     }},
}};

#undef TRY_ARG

}  // namespace

std::span<const CommandEntry> command_table() {
    return kTable;
}

const CommandEntry* find_command(std::string_view name) {
    for (const auto& row : kTable) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

CommandResult window_start_dragging(platform::Window& window) {
    if (auto started = window.start_dragging(); !started)
        return std::unexpected(CommandError(started.error()));
    return nullptr;
}

CommandResult window_internal_toggle_maximize(platform::Webview& webview) {
    platform::Window& window = webview.window();
    auto resizable = window.is_resizable();
    if (!resizable)
        return std::unexpected(CommandError(resizable.error()));
    auto maximizable = window.is_maximizable();
    if (!maximizable)
        return std::unexpected(CommandError(maximizable.error()));
    if (!*resizable || !*maximizable)
        return nullptr;
    // Answers once asked; as window work, the next command runs once the window has settled.
    auto maximized = window.is_maximized();
    if (!maximized)
        return std::unexpected(CommandError(maximized.error()));
    auto sent = window.send_system_command(*maximized ? platform::SystemCommand::Restore
                                                      : platform::SystemCommand::Maximize);
    if (!sent)
        return std::unexpected(CommandError(sent.error()));
    return nullptr;
}

std::vector<CommandRow> command_rows(app::App& app) {
    std::vector<CommandRow> rows;
    for (std::span<const CommandEntry> table :
         {std::span<const CommandEntry>(kTable), std::span<const CommandEntry>(kBuiltins)}) {
        for (const CommandEntry& entry : table) {
            CommandRow row;
            row.name = entry.name;
            row.runs_on = entry.runs_on;
            row.takes_arguments = entry.takes_arguments;
            row.handler = [&app, body = entry.body](CallContext& c) { return body(app, c); };
            if (entry.task_pool)
                row.task_pool = entry.task_pool;
            row.shows_dialog = entry.shows_dialog;
            row.plugin_errors = entry.plugin_errors;
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

bool invoke_handler(app::App& app, platform::CommandCall& call) {
    return app.command_dispatcher().invoke(call);
}

void handle_command(app::App& app, platform::CommandCall call) {
    app.command_dispatcher().handle(std::move(call));
}

}  // namespace zephra_desktop::commands
