/*
 * Builds the dispatcher's command rows and the plugin rows from the application. It has a few rows
 * of its own that need the whole App (settings, diagnostics export, boot failure report, URL
 * opener) and joins them with each subsystem's rows. page_command_rows fixes the order the pages
 * see, and program_contract derives the contract from those rows and the plugin rows. command_rows
 * then appends built-in "plugin:" keys that stay out of the contract. Every handler captures App
 * by reference, so the App must outlive the rows.
 */
#include "shell/commands.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "downloads/directories.h"
#include "downloads/rows.h"
#include "media/local_proxy_plugin.h"
#include "network/network.h"
#include "network/rows.h"
#include "network/state.h"
#include "packs/rows.h"
#include "plugins/registry.h"
#include "shell/app.h"
#include "shell/boot.h"
#include "shell/diagnostics_export.h"
#include "shell/opener.h"
#include "support/expected.h"
#include "windows/rows.h"

namespace zephra_desktop::commands {

namespace {

// The folders and files the media proxy works with: its image folder, the folders the page's files
// live in (the downloads module's exposed folders: every directory name's folder and the download
// folders) and the program's own state, which it never serves.
media::ProxyDeps proxy_deps(app::App& app) {
    // Both members are lambdas, so the folders and private paths are computed each time the proxy
    // asks, not once when the rows are built.
    media::FileAccess file_access{
        .allowed_folders =
            [&app] {
                // An error from exposed_folders yields an empty list, so no folder is allowed
                // rather than the call failing.
                return downloads::exposed_folders(app::directory_deps(app))
                    .value_or(std::vector<std::filesystem::path>{});
            },
        .private_paths =
            [&app] {
                std::vector<std::filesystem::path> paths;
                // Without a data namespace folder nothing is listed as private.
                if (auto folder = app.facts().folders.data_namespace_folder()) {
                    paths.push_back(*folder / std::string(network::kNetworkStateFileName));
                    // The temporary name is listed as well, so neither of the two names is served.
                    paths.push_back(*folder / std::string(network::kNetworkStateTempName));
                }
                return paths;
            },
    };
    return media::ProxyDeps{app.facts(), std::move(file_access), media::ProxyLimits{}};
}

// The rows that need the whole application.
CommandRow settings_row(app::App& app) {
    return {.name = "desktop_settings",
            .runs_on = RunsOn::MainThread,
            .handler = [&app](CallContext&) -> CommandResult {
                // An error from desktop_settings becomes the command's error; otherwise the
                // settings value is the result.
                VELUNE_ASSIGN_OR_RETURN(auto settings, app::desktop_settings(app));
                return settings;
            }};
}

CommandRow export_diagnostics_row(app::App& app) {
    // A task because it waits on the save dialog; c.stop is handed on so that stopping the task
    // also ends that wait.
    return {.name = "desktop_export_diagnostics",
            .runs_on = RunsOn::Task,
            .handler = [&app](CallContext& c) -> CommandResult {
                VELUNE_ASSIGN_OR_RETURN(auto exported,
                                        diagnostics_export::desktop_export_diagnostics(app, c.stop));
                return exported;
            },
            .shows_dialog = true};
}

CommandRow boot_failure_row(app::App& app) {
    return {.name = "desktop_report_boot_failure",
            .runs_on = RunsOn::MainThread,
            .takes_arguments = true,
            .handler = [&app](CallContext& c) -> CommandResult {
                // A failure here ends the call before the guard is touched; the window's label is
                // what desktop_report_boot_failure checks against "main" and "player".
                VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
                // An absent "startupOnly" gives an empty optional, which the report counts as
                // false.
                VELUNE_ASSIGN_OR_RETURN(auto startup_only, c.args.optional_bool("startupOnly"));
                VELUNE_RETURN_IF_ERROR(
                    boot::desktop_report_boot_failure(app.boot_guard(), window->label(), startup_only,
                                                      [&app] { return app::post_recovery_dialog(app); }));
                // Success answers with null; the page gets no value back.
                return nullptr;
            }};
}

// The URL opener's built-in key.
std::vector<CommandRow> shell_builtin_rows(app::App& app) {
    return {
        {.name = "plugin:opener|open_url",
         .runs_on = RunsOn::MainThread,
         .takes_arguments = true,
         .handler = [&app](CallContext& c) -> CommandResult {
             // "url" is required and "with" optional; a missing url fails the call before the
             // opener runs.
             VELUNE_ASSIGN_OR_RETURN(auto url, c.args.required_string("url"));
             VELUNE_ASSIGN_OR_RETURN(auto with, c.args.optional_string("with"));
             VELUNE_RETURN_IF_ERROR(opener::open_url_command(app, url, with));
             return nullptr;
         }},
    };
}

// Moves the rows onto the end, keeping their order and the order of what was already there.
template <class Row>
void append(std::vector<Row>& rows, std::vector<Row> more) {
    std::move(more.begin(), more.end(), std::back_inserter(rows));
}

}  // namespace

std::vector<PluginRow> join_plugin_rows(PluginRowDeps deps) {
    std::vector<PluginRow> rows = shell_plugins::plugin_rows(std::move(deps.plugins));
    append(rows, network::plugin_rows(deps.network_context, std::move(deps.network),
                                      std::move(deps.prepare_asset_bundle)));
    append(rows, downloads::plugin_rows(std::move(deps.downloads)));
    append(rows, media::plugin_rows(std::move(deps.proxy_context), std::move(deps.proxy)));
    // Sorting by name gives the same order whatever the subsystem order above, for the program and
    // the test fixture alike.
    std::sort(rows.begin(), rows.end(),
              [](const PluginRow& a, const PluginRow& b) { return a.name < b.name; });
    return rows;
}

std::vector<PluginRow> plugin_rows(app::App& app) {
    auto& state = app.desktop_state();
    return join_plugin_rows({
        .plugins = {app.platform(), app.platform(), app.platform(), *state.keep_awake, *state.launch_state,
                    app.splash_deps(), state.playback_agent, shell_plugins::start_keep_awake_thread,
                    http_plugin::HttpPluginLimits{}},
        .network_context = state.network_context,
        .network = app.network_deps(),
        .prepare_asset_bundle = network::asset_bundle_preparation(app.resource_updater()),
        .downloads = app::downloads_deps(app),
        .proxy_context = state.proxy_context,
        .proxy = proxy_deps(app),
    });
}

std::vector<CommandRow> page_command_rows(app::App& app) {
    // One set of window deps shared by layout_rows and command_rows below.
    const window_commands::WindowRowDeps windows{app.platform(), app.player_deps(), app.layout_deps(),
                                                 app::settings_deps(app)};
    // Joined in the order the contract lists the commands, which the pages see: a new command goes
    // where the contract lists it.
    std::vector<CommandRow> rows = resource_update::command_rows(app.resource_updater(), app.boot_guard());
    rows.push_back(settings_row(app));
    append(rows, window_commands::layout_rows(windows));
    append(rows, downloads::command_rows(app::downloads_deps(app)));
    rows.push_back(export_diagnostics_row(app));
    // The plugin call row gets a fresh plugin row list and the contract that guards which plugins
    // pages may call.
    rows.push_back(plugin_call_row(plugin_rows(app), app.contract()));
    append(rows, window_commands::command_rows(windows));
    rows.push_back(runtime_info_row(app.contract()));
    rows.push_back(boot_failure_row(app));
    return rows;
}

bridge::Contract program_contract(app::App& app) {
    // Built from page rows only, so the built-in keys appended in command_rows never appear in the
    // contract.
    return contract_from_rows(page_command_rows(app), plugin_rows(app));
}

std::vector<CommandRow> command_rows(app::App& app) {
    // Page rows first, then the built-ins: the dispatcher serves the built-ins even though the
    // pages' contract does not list them.
    std::vector<CommandRow> rows = page_command_rows(app);
    append(rows, shell_builtin_rows(app));
    append(rows, window_commands::builtin_rows(app.platform()));
    return rows;
}

}  // namespace zephra_desktop::commands
