#include "plugins/registry.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "bridge/commands.h"
#include "plugins/calling_window.h"
#include "plugins/http_plugin.h"
#include "plugins/native_network.h"
#include "plugins/navigation.h"
#include "plugins/noop.h"
#include "plugins/orientation.h"
#include "plugins/system_control.h"

namespace zephra_desktop::shell_plugins {

namespace {

using support::Pool;

CallingWindow calling_window(const PluginCall& call) {
    return CallingWindow{call.services.main, call.services.windows, std::string(call.window_label)};
}

// The downloads module's plugins, through the hook the command table gives.
std::expected<Json, std::string> file_plugin(const PluginCall& call, std::string_view plugin,
                                             std::string_view method, const Json& options) {
    if (!call.services.file_plugins)
        return std::unexpected(commands::unsupported_plugin(plugin));
    return call.services.file_plugins(plugin, method, options);
}

constexpr std::array<PluginRow, 12> kRegistry{{
    {"CapacitorDownloader", Pool::Blocking,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return file_plugin(call, "CapacitorDownloader", method, options);
     }},
    {"CapacitorHttp", Pool::Blocking,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return http_plugin::http_plugin_call(method, options, *call.services.playback_agent,
                                              call.services.http_limits, call.stop);
     }},
    {"Filesystem", Pool::Blocking,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return file_plugin(call, "Filesystem", method, options);
     }},
    {"Haptics", Pool::Worker,
     [](const PluginCall&, std::string_view method, const Json&) {
         return noop_plugin_call("Haptics", method);
     }},
    {"LocalProxy", Pool::Blocking,
     [](const PluginCall& call, std::string_view method,
        const Json& options) -> std::expected<Json, std::string> {
         if (!call.services.local_proxy)
             return std::unexpected(commands::unsupported_plugin("LocalProxy"));
         return call.services.local_proxy(method, options);
     }},
    {"NativeNetwork", Pool::Blocking,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         const auto& s = call.services;
         return native_network_call(s.network_context, s.network_app, s.prepare_asset_bundle, method, options,
                                    call.stop);
     }},
    {"Navigation", Pool::Worker,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return navigation_call(calling_window(call), *call.services.playback_agent, method, options);
     }},
    {"Orientation", Pool::Worker,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return orientation_call(calling_window(call), method, options);
     }},
    {"Router", Pool::Worker,
     [](const PluginCall&, std::string_view method, const Json&) {
         return noop_plugin_call("Router", method);
     }},
    {"StorageInfo", Pool::Blocking,
     [](const PluginCall& call, std::string_view method, const Json& options) {
         return file_plugin(call, "StorageInfo", method, options);
     }},
    {"SystemBars", Pool::Worker,
     [](const PluginCall&, std::string_view method, const Json&) {
         return noop_plugin_call("SystemBars", method);
     }},
    {"SystemControl", Pool::Worker,
     [](const PluginCall& call, std::string_view method,
        const Json& options) -> std::expected<Json, std::string> {
         // Only the main window's page ends the launch splash.
         if (method == "launchReady" && call.window_label != "main")
             return Json::object();
         const auto& s = call.services;
         const SystemControlEnv env{s.keep_awake, s.power, s.launch_state, s.splash, s.keep_awake_thread};
         return system_control_call(env, method, options);
     }},
}};

}  // namespace

std::span<const PluginRow> plugin_registry() {
    return kRegistry;
}

const PluginRow* find_plugin(std::string_view name) {
    auto it = std::find_if(kRegistry.begin(), kRegistry.end(),
                           [&](const PluginRow& row) { return row.name == name; });
    return it == kRegistry.end() ? nullptr : &*it;
}

}  // namespace zephra_desktop::shell_plugins
