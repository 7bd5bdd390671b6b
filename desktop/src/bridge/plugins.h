#pragma once
// The plugin rows and `desktop_plugin_call`'s routing by them. Each subsystem writes the rows of the
// plugins it serves (a handler holding its own services); the shell joins the lists, and a call goes
// to its plugin's row by one lookup, made on the main thread as the call arrives (it picks the pool).
//
// A handler that may wait (on the network, on files, or on a lock that others hold across the
// network) runs on the blocking pool; one that never waits (it only posts window work to the main
// thread, or starts a thread of its own) runs on the worker pool.
//
// The plugin and method are checked against the desktop contract first: a pair outside it is refused
// with {"UNSUPPORTED_METHOD", "unsupported desktop method {plugin}.{method}"}. A handler's error text
// becomes {"OPERATION_FAILED", text}, as does a contract plugin that no row serves.
#include <expected>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.h"
#include "support/json.h"
#include "support/runtime.h"

namespace zephra_desktop::commands {

// One plugin call as a handler sees it.
struct PluginCallContext {
    std::string_view window_label;  // the calling window's, looked up on the main thread
    std::stop_token stop;           // requested when the program ends
};

using PluginHandler = std::function<std::expected<support::json::Json, std::string>(
    const PluginCallContext& call, std::string_view method, const support::json::Json& options)>;

struct PluginRow {
    std::string_view name;
    support::Pool runs_on = support::Pool::Worker;
    PluginHandler handler = {};
};

// Exact, case-sensitive lookup; null for a plugin without a row.
const PluginRow* find_plugin(std::span<const PluginRow> rows, std::string_view name);

// The body of `desktop_plugin_call` with the row of `plugin` (null when no row serves it); blocks for as
// long as the handler does.
std::expected<support::json::Json, PluginCallError> desktop_plugin_call(
    const PluginRow* row, std::string_view window_label, std::string_view plugin, std::string_view method,
    const support::json::Json& options, std::stop_token stop = {});

// The bridge's own command rows: `desktop_plugin_call` routed by `plugins`, and `desktop_runtime_info`.
std::vector<CommandRow> bridge_command_rows(std::vector<PluginRow> plugins);

}  // namespace zephra_desktop::commands
