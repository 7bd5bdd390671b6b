#pragma once
// SystemBars, Haptics and Router: the desktop only acknowledges them.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugins.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

// {} for a method the plugin's rows list, else "unsupported {plugin} method {method}".
std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method);

// Their rows, on the worker pool.
std::vector<commands::PluginRow> noop_plugin_rows();

}  // namespace zephra_desktop::shell_plugins
