/*
 * Acknowledges the SystemBars, Haptics and Router methods that the desktop has nothing to do for.
 * kPlugins is the single table: noop_plugin_call searches it directly, and noop_plugin_rows turns
 * it into registry rows whose handlers all answer {}. A method added to one of the lists therefore
 * serves both paths.
 */
#include "plugins/noop.h"

#include <algorithm>
#include <span>
#include <utility>

namespace zephra_desktop::shell_plugins {

namespace {

struct NoopPlugin {
    std::string_view name;
    std::span<const std::string_view> methods;
};

// clang-format off
constexpr std::string_view kSystemBars[] = {
    "hide",
    "show",
    "setStyle",
    "setAnimation",
};
constexpr std::string_view kHaptics[] = {
    "impact",
    "notification",
    "vibrate",
    "selectionStart",
    "selectionChanged",
    "selectionEnd",
};
constexpr std::string_view kRouter[] = {
    "prepare",
    "commit",
    "cancel",
    "edgePopReady",
    "edgePopCancelReady",
    "setEdgePanEnabled",
    "setFullPanEnabled",
    "setFullPanBlockRects",
};

constexpr NoopPlugin kPlugins[] = {
    {"SystemBars", kSystemBars},
    {"Haptics", kHaptics},
    {"Router", kRouter},
};
// clang-format on

}  // namespace

std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method) {
    // A linear search; an unknown plugin and a known plugin with an unknown method get the same
    // unsupported-method error.
    for (const NoopPlugin& row : kPlugins) {
        if (row.name == plugin &&
            std::find(row.methods.begin(), row.methods.end(), method) != row.methods.end())
            return Json::object();
    }
    return std::unexpected(commands::unsupported_method(plugin, method));
}

std::vector<commands::PluginRow> noop_plugin_rows() {
    std::vector<commands::PluginRow> rows;
    for (const NoopPlugin& plugin : kPlugins) {
        commands::PluginRow row{plugin.name, support::Pool::Worker, {}};
        for (std::string_view method : plugin.methods) {
            // The lambda captures nothing, so every row gets the same handler, which ignores its
            // call and options.
            row.methods.push_back({method, [](const commands::PluginCallContext&, const Json&) {
                                       return std::expected<Json, std::string>(Json::object());
                                   }});
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace zephra_desktop::shell_plugins
