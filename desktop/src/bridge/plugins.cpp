/*
 * Joins the per-plugin method rows into the bridge contract and runs `desktop_plugin_call` against
 * them. contract_from_rows turns the command and plugin rows into the allow-list. plugin_call_row
 * builds the command: its task route looks the plugin's row up once from the payload to pick a
 * pool, and its handler reads the arguments and hands the call to desktop_plugin_call. That
 * function checks the contract first, then the row, then the method, and turns handler errors and
 * exceptions into OPERATION_FAILED.
 */
#include "bridge/plugins.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <utility>

#include "support/expected.h"

namespace zephra_desktop::commands {

namespace {

using support::json::Json;

// Every failure past the contract check carries this code; only a pair the contract refuses gets
// UNSUPPORTED_METHOD.
PluginCallError operation_failed(std::string message) {
    return PluginCallError{"OPERATION_FAILED", std::move(message)};
}

}  // namespace

std::string unsupported_method(std::string_view plugin, std::string_view method) {
    return fmt::format("unsupported {} method {}", plugin, method);
}

// A linear scan; when two rows share a name, the first one wins.
const PluginRow* find_plugin(std::span<const PluginRow> rows, std::string_view name) {
    auto it = std::find_if(rows.begin(), rows.end(), [&](const PluginRow& row) { return row.name == name; });
    return it == rows.end() ? nullptr : &*it;
}

const MethodRow* find_method(const PluginRow& row, std::string_view name) {
    auto it = std::find_if(row.methods.begin(), row.methods.end(),
                           [&](const MethodRow& method) { return method.name == name; });
    return it == row.methods.end() ? nullptr : &*it;
}

bridge::Contract contract_from_rows(std::span<const CommandRow> commands,
                                    std::span<const PluginRow> plugins) {
    std::vector<std::string> names;
    for (const CommandRow& row : commands)
        names.emplace_back(row.name);
    // Keyed by plugin name, so rows sharing a name merge into one method list, and a plugin with
    // no methods still gets an empty entry.
    std::map<std::string, std::vector<std::string>> methods;
    for (const PluginRow& row : plugins) {
        auto& listed = methods[std::string(row.name)];
        for (const MethodRow& method : row.methods)
            listed.emplace_back(method.name);
    }
    return bridge::make_contract(bridge::document(), std::move(names), std::move(methods));
}

std::expected<Json, PluginCallError> desktop_plugin_call(const bridge::Contract& contract,
                                                         const PluginRow* row, const PluginCallContext& call,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options) {
    // The contract is checked before the row, so a pair outside the allow-list is refused the same
    // way whether or not a row serves the plugin.
    if (!contract.allows(plugin, method)) {
        return std::unexpected(PluginCallError{
            "UNSUPPORTED_METHOD", fmt::format("unsupported desktop method {}.{}", plugin, method)});
    }
    if (row == nullptr)
        return std::unexpected(operation_failed(unsupported_plugin(plugin)));
    const MethodRow* handler = find_method(*row, method);
    if (handler == nullptr)
        return std::unexpected(operation_failed(unsupported_method(plugin, method)));

    std::expected<Json, std::string> answer;
    // Only std::exception is caught; its what() text then takes the same path as an error the
    // handler returns.
    try {
        answer = handler->handler(call, options);
    } catch (const std::exception& e) {
        // A handler never stops the program on bad input; a throw is a failure of this call alone.
        answer = std::unexpected(std::string(e.what()));
    }
    if (!answer)
        return std::unexpected(operation_failed(std::move(answer.error())));
    return std::move(*answer);
}

CommandRow plugin_call_row(std::vector<PluginRow> plugins, const bridge::Contract& contract) {
    // Shared so that every copy of the task_route lambda reads one vector, and the PluginRow
    // pointers it hands out stay valid for as long as any copy lives.
    auto rows = std::make_shared<const std::vector<PluginRow>>(std::move(plugins));
    return CommandRow{
        .name = "desktop_plugin_call",
        .runs_on = RunsOn::Task,
        .takes_arguments = true,
        .handler = [&contract](CallContext& c) -> CommandResult {
            VELUNE_ASSIGN_OR_RETURN(auto window, window_label_arg(c));
            VELUNE_ASSIGN_OR_RETURN(auto plugin, c.args.required_string("plugin"));
            VELUNE_ASSIGN_OR_RETURN(auto method, c.args.required_string("method"));
            VELUNE_ASSIGN_OR_RETURN(auto options, c.args.required_value("options"));
            const PluginCallContext call{c.facts, window, c.stop};
            VELUNE_ASSIGN_OR_RETURN(auto answer,
                                    desktop_plugin_call(contract, c.plugin, call, plugin, method, options));
            return answer;
        },
        // The plugin's row, found once: its pool, and the handler the task runs. A call refused for
        // its arguments or for its plugin never waits.
        .task_route =
            [rows](const platform::CommandCall& call) {
                // Starts on the worker pool with no plugin; a raw payload, a non-object payload, a
                // missing or non-string "plugin", or a name no row serves leaves it that way.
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
    };
}

CommandRow runtime_info_row(const bridge::Contract& contract) {
    return CommandRow{
        .name = "desktop_runtime_info",
        .handler = [&contract](CallContext&) -> CommandResult { return bridge::runtime_object(contract); },
    };
}

}  // namespace zephra_desktop::commands
