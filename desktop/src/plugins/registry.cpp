#include "plugins/registry.h"

#include <memory>
#include <string>
#include <utility>

#include "plugins/calling_window.h"
#include "plugins/http_plugin.h"
#include "plugins/navigation.h"
#include "plugins/noop.h"
#include "plugins/orientation.h"
#include "plugins/system_control.h"

namespace zephra_desktop::shell_plugins {

using commands::PluginCallContext;
using support::Pool;

std::vector<commands::PluginRow> plugin_rows(PluginDeps deps) {
    auto s = std::make_shared<const PluginDeps>(std::move(deps));
    auto calling_window = [s](const PluginCallContext& call) {
        return CallingWindow{s->main, s->windows, std::string(call.window_label)};
    };
    return {
        {"CapacitorHttp", Pool::Blocking,
         [s](const PluginCallContext& call, std::string_view method, const Json& options) {
             return http_plugin::http_plugin_call(method, options, *s->playback_agent, s->http_limits,
                                                  call.stop);
         }},
        {"Haptics", Pool::Worker,
         [](const PluginCallContext&, std::string_view method, const Json&) {
             return noop_plugin_call("Haptics", method);
         }},
        {"Navigation", Pool::Worker,
         [s, calling_window](const PluginCallContext& call, std::string_view method, const Json& options) {
             return navigation_call(calling_window(call), *s->playback_agent, method, options);
         }},
        {"Orientation", Pool::Worker,
         [calling_window](const PluginCallContext& call, std::string_view method, const Json& options) {
             return orientation_call(calling_window(call), method, options);
         }},
        {"Router", Pool::Worker,
         [](const PluginCallContext&, std::string_view method, const Json&) {
             return noop_plugin_call("Router", method);
         }},
        {"SystemBars", Pool::Worker,
         [](const PluginCallContext&, std::string_view method, const Json&) {
             return noop_plugin_call("SystemBars", method);
         }},
        {"SystemControl", Pool::Worker,
         [s](const PluginCallContext& call, std::string_view method,
             const Json& options) -> std::expected<Json, std::string> {
             // Only the main window's page ends the launch splash.
             if (method == "launchReady" && call.window_label != "main")
                 return Json::object();
             const SystemControlDeps control{s->keep_awake, s->power, s->launch_state, s->splash,
                                             s->keep_awake_thread};
             return system_control_call(control, method, options);
         }},
    };
}

}  // namespace zephra_desktop::shell_plugins
