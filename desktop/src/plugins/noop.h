#pragma once
// SystemBars, Haptics and Router: the desktop only acknowledges them.
#include <expected>
#include <string>
#include <string_view>

#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

// {} for a method the contract lists for the plugin, else "unsupported {plugin} method {method}".
std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method);

}  // namespace zephra_desktop::shell_plugins
