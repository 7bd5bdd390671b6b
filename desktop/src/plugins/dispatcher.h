#pragma once
// The body of `desktop_plugin_call`: the plugin and method are checked against the desktop contract,
// then the call goes to the plugin's row of the registry. A handler's error text becomes a
// PluginCallError {"OPERATION_FAILED", text}; a pair outside the contract {"UNSUPPORTED_METHOD", ...}.
#include <expected>
#include <stop_token>
#include <string_view>

#include "bridge/commands.h"
#include "plugins/registry.h"
#include "support/runtime.h"

namespace zephra_desktop::shell_plugins {

using commands::PluginCallError;

// Runs on the pool plugin_pool() names for the plugin; blocks for as long as the handler does.
// `window_label` is the calling window's; `stop` is requested when the program ends.
std::expected<Json, PluginCallError> desktop_plugin_call(const PluginServices& services,
                                                         std::string_view window_label,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options, std::stop_token stop = {});

// Where a call of `plugin` runs: its row's pool, the worker pool for a call that is refused at once.
support::Pool plugin_pool(std::string_view plugin);

}  // namespace zephra_desktop::shell_plugins
