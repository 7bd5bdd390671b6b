#pragma once
// The Orientation plugin: "setFullscreen" switches the calling window's fullscreen state.
#include <expected>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

struct OrientationDeps {
    platform::MainThread& main;
    platform::WindowSystem& windows;
};

std::expected<Json, std::string> orientation_call(const OrientationDeps& deps,
                                                  const commands::PluginCallContext& call,
                                                  std::string_view method, const Json& options);

// Orientation's row, on the worker pool.
commands::PluginRow orientation_row(OrientationDeps deps);

}  // namespace zephra_desktop::shell_plugins
