#pragma once
// The plugin rows and `desktop_plugin_call`'s routing by them. Each subsystem writes the rows of the
// plugins it serves: a plugin's name, the pool its calls run on and one row per method (its name and
// its handler, holding the plugin's own services). The shell joins the lists, and a call goes to its
// plugin's row by one lookup, made on the main thread as the call arrives (it picks the pool).
//
// A handler that may wait (on the network, on files, or on a lock that others hold across the
// network) runs on the blocking pool; one that never waits (it only posts window work to the main
// thread, or starts a thread of its own) runs on the worker pool.
//
// The method rows are the per-method allow-list: the contract's `plugins` member is built from them,
// and a pair outside it is refused with {"UNSUPPORTED_METHOD", "unsupported desktop method
// {plugin}.{method}"}. A handler's error text becomes {"OPERATION_FAILED", text}, as does a contract
// plugin that no row serves.
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/commands.h"
#include "support/json.h"
#include "support/program_facts.h"
#include "support/runtime.h"

namespace zephra_desktop::commands {

// One plugin call as a handler sees it.
struct PluginCallContext {
    const support::ProgramFacts& facts;  // the clock, the start, the folders and the identity
    std::string_view window_label;       // the calling window's, looked up on the main thread
    std::stop_token stop;                // requested when the program ends
};

using MethodHandler = std::function<std::expected<support::json::Json, std::string>(
    const PluginCallContext& call, const support::json::Json& options)>;

struct MethodRow {
    std::string_view name;
    MethodHandler handler;
};

struct PluginRow {
    std::string_view name;
    support::Pool runs_on = support::Pool::Worker;
    std::vector<MethodRow> methods;
};

// A plugin's methods as its module writes them, once: each a function of the services the plugin
// borrows (`Deps`). method_rows binds them into the program's rows; call_method answers by the same
// table for the module's own entry function.
template <class Deps>
struct Method {
    std::string_view name;
    std::expected<support::json::Json, std::string> (*run)(const Deps& deps, const PluginCallContext& call,
                                                           const support::json::Json& options);
};

template <class Deps, std::size_t N>
std::vector<MethodRow> method_rows(const Method<Deps> (&methods)[N], std::shared_ptr<const Deps> deps) {
    std::vector<MethodRow> rows;
    rows.reserve(N);
    for (const Method<Deps>& method : methods) {
        rows.push_back({method.name, [run = method.run, deps](const PluginCallContext& call,
                                                              const support::json::Json& options) {
                            return run(*deps, call, options);
                        }});
    }
    return rows;
}

// "unsupported {plugin} method {method}": a method that the plugin's rows do not list.
std::string unsupported_method(std::string_view plugin, std::string_view method);

// Runs `method` by its row in `methods`, else refuses it with unsupported_method.
template <class Deps, std::size_t N>
std::expected<support::json::Json, std::string> call_method(std::string_view plugin,
                                                            const Method<Deps> (&methods)[N],
                                                            const Deps& deps, const PluginCallContext& call,
                                                            std::string_view method,
                                                            const support::json::Json& options) {
    for (const Method<Deps>& row : methods) {
        if (row.name == method)
            return row.run(deps, call, options);
    }
    return std::unexpected(unsupported_method(plugin, method));
}

// Exact, case-sensitive lookups; null for a plugin or method without a row.
const PluginRow* find_plugin(std::span<const PluginRow> rows, std::string_view name);
const MethodRow* find_method(const PluginRow& row, std::string_view name);

// The contract the pages are given: the compiled-in document's members, the commands' names in row
// order, each plugin's methods in row order and the event rows' names.
bridge::Contract contract_from_rows(std::span<const CommandRow> commands, std::span<const PluginRow> plugins);

// The body of `desktop_plugin_call`: `contract` admits the pair, `row` (null when no row serves the
// plugin) answers it; blocks for as long as the handler does.
std::expected<support::json::Json, PluginCallError> desktop_plugin_call(
    const bridge::Contract& contract, const PluginRow* row, const PluginCallContext& call,
    std::string_view plugin, std::string_view method, const support::json::Json& options);

// The bridge's own command rows; `contract` is read at call time. `desktop_plugin_call` is routed by
// `plugins` and admitted by `contract`.
CommandRow plugin_call_row(std::vector<PluginRow> plugins, const bridge::Contract& contract);
// `desktop_runtime_info` answers `contract`'s runtime object.
CommandRow runtime_info_row(const bridge::Contract& contract);

}  // namespace zephra_desktop::commands
