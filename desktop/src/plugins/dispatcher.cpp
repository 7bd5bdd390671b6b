/*
 * Routes one bridge call to a plugin. The desktop contract is checked first, then the registry
 * row's handler runs with the call's services, window label and stop token. Every failure,
 * including a thrown exception, comes back as a PluginCallError, so a caller gets either the
 * handler's JSON or a coded error.
 */
#include "plugins/dispatcher.h"

#include <fmt/format.h>

#include <exception>
#include <string>
#include <utility>

#include "bridge/bridge.h"

namespace zephra_desktop::shell_plugins {

namespace {

PluginCallError operation_failed(std::string message) {
    return PluginCallError{"OPERATION_FAILED", std::move(message)};
}

}  // namespace

std::expected<Json, PluginCallError> desktop_plugin_call(const PluginServices& services,
                                                         std::string_view window_label,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options, std::stop_token stop) {
    // This check comes before the registry lookup, so a pair outside the contract is
    // UNSUPPORTED_METHOD even when a row for the plugin exists.
    if (!bridge::desktop_contract().allows(plugin, method)) {
        return std::unexpected(PluginCallError{
            "UNSUPPORTED_METHOD", fmt::format("unsupported desktop method {}.{}", plugin, method)});
    }
    const PluginRow* row = find_plugin(plugin);
    // A plugin the contract allows but no row serves is reported as OPERATION_FAILED, not as
    // UNSUPPORTED_METHOD.
    if (row == nullptr)
        return std::unexpected(operation_failed(commands::unsupported_plugin(plugin)));

    std::expected<Json, std::string> answer;
    try {
        answer = row->handler(PluginCall{services, window_label, std::move(stop)}, method, options);
    } catch (const std::exception& e) {
        // A handler never stops the program on bad input; a throw is a failure of this call alone.
        answer = std::unexpected(std::string(e.what()));
    }
    if (!answer)
        return std::unexpected(operation_failed(std::move(answer.error())));
    return std::move(*answer);
}

support::Pool plugin_pool(std::string_view plugin) {
    const PluginRow* row = find_plugin(plugin);
    return row == nullptr ? support::Pool::Worker : row->runs_on;
}

}  // namespace zephra_desktop::shell_plugins
