/*
 * Gathers the rows of the plugins this folder serves, in this order: the acknowledge-only rows,
 * then HTTP, Navigation, Orientation and SystemControl. Each row is built from the part of
 * PluginDeps it needs. Since deps is taken by value, keep_awake_thread can be moved into the last
 * row.
 */
#include "plugins/registry.h"

#include <utility>

#include "plugins/http_plugin.h"
#include "plugins/navigation.h"
#include "plugins/noop.h"
#include "plugins/orientation.h"
#include "plugins/system_control.h"

namespace zephra_desktop::shell_plugins {

std::vector<commands::PluginRow> plugin_rows(PluginDeps deps) {
    std::vector<commands::PluginRow> rows = noop_plugin_rows();
    rows.push_back(http_plugin::http_plugin_row({deps.playback_agent, deps.http_limits}));
    rows.push_back(navigation_row({deps.main, deps.windows, deps.playback_agent}));
    rows.push_back(orientation_row({deps.main, deps.windows}));
    rows.push_back(system_control_row(
        {deps.keep_awake, deps.power, deps.launch_state, deps.splash, std::move(deps.keep_awake_thread)}));
    return rows;
}

}  // namespace zephra_desktop::shell_plugins
