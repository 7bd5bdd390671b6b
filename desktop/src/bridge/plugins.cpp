#include "bridge/plugins.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <utility>

#include "bridge/bridge.h"
#include "support/expected.h"

namespace zephra_desktop::commands {

namespace {

using support::json::Json;

PluginCallError operation_failed(std::string message) {
    return PluginCallError{"OPERATION_FAILED", std::move(message)};
}

}  // namespace

const PluginRow* find_plugin(std::span<const PluginRow> rows, std::string_view name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const PluginRow& row) { return row.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

std::expected<Json, PluginCallError> desktop_plugin_call(const PluginRow* row, std::string_view window_label,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options, std::stop_token stop) {
    if (!bridge::desktop_contract().allows(plugin, method)) {
        return std::unexpected(PluginCallError{
            "UNSUPPORTED_METHOD", fmt::format("unsupported desktop method {}.{}", plugin, method)});
    }
    if (row == nullptr)
        return std::unexpected(operation_failed(unsupported_plugin(plugin)));

    std::expected<Json, std::string> answer;
    try {
        answer = row->handler(PluginCallContext{window_label, std::move(stop)}, method, options);
    } catch (const std::exception& e) {
        // A handler never stops the program on bad input; a throw is a failure of this call alone.
        answer = std::unexpected(std::string(e.what()));
    }
    if (!answer)
        return std::unexpected(operation_failed(std::move(answer.error())));
    return std::move(*answer);
}

std::vector<CommandRow> bridge_command_rows(std::vector<PluginRow> plugins) {
    auto rows = std::make_shared<const std::vector<PluginRow>>(std::move(plugins));
    std::vector<CommandRow> commands;
    commands.push_back(CommandRow{
        .name = "desktop_plugin_call",
        .runs_on = RunsOn::Task,
        .takes_arguments = true,
        .handler = [](CallContext& c) -> CommandResult {
            VELUNE_ASSIGN_OR_RETURN(auto window, window_label_arg(c));
            VELUNE_ASSIGN_OR_RETURN(auto plugin, c.args.required_string("plugin"));
            VELUNE_ASSIGN_OR_RETURN(auto method, c.args.required_string("method"));
            VELUNE_ASSIGN_OR_RETURN(auto options, c.args.required_value("options"));
            VELUNE_ASSIGN_OR_RETURN(auto answer,
                                    desktop_plugin_call(c.plugin, window, plugin, method, options, c.stop));
            return answer;
        },
        // The plugin's row, found once: its pool, and the handler the task runs. A call refused for
        // its arguments or for its plugin never waits.
        .task_route =
            [rows](const platform::CommandCall& call) {
                TaskRoute route{support::Pool::Worker, nullptr};
                if (!call.raw_payload && call.payload.is_object()) {
                    auto plugin = call.payload.find("plugin");
                    if (plugin != call.payload.end() && plugin->is_string())
                        route.plugin = find_plugin(*rows, plugin->get_ref<const std::string&>());
                }
                if (route.plugin != nullptr)
                    route.pool = route.plugin->runs_on;
                return route;
            },
        .plugin_errors = true,
    });
    commands.push_back(CommandRow{
        .name = "desktop_runtime_info",
        .handler = [](CallContext&) -> CommandResult { return bridge::runtime_object(); },
    });
    return commands;
}

}  // namespace zephra_desktop::commands
