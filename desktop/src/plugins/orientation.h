#pragma once
// The Orientation plugin: "setFullscreen" switches the calling window's fullscreen state.
#include <expected>
#include <string>
#include <string_view>

#include "plugins/calling_window.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

std::expected<Json, std::string> orientation_call(const CallingWindow& window, std::string_view method,
                                                  const Json& options);

}  // namespace zephra_desktop::shell_plugins
