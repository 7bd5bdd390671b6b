#pragma once
// The plugins the shell answers itself, one row each: the plugin's name, the pool its calls run on
// and its handler. A new plugin is one file under plugins/ and one row in registry.cpp.
//
// A handler that may wait (on the network or on a lock that others hold across the network) runs on
// the blocking pool; one that never waits (it only posts window work to the main thread, or starts a
// thread of its own) runs on the worker pool.
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/network.h"
#include "network/user_agent.h"
#include "platform/event_loop.h"
#include "platform/system.h"
#include "platform/window.h"
#include "plugins/http_plugin.h"
#include "plugins/system_control.h"
#include "support/json.h"
#include "support/runtime.h"
#include "windows/launch_splash.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

// What the handlers borrow of the running application for one call.
struct PluginServices {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    platform::KeepAwake& power;
    KeepAwakeState& keep_awake;
    launch_splash::LaunchState& launch_state;
    launch_splash::SplashEnvironment splash;
    std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent;
    const network::NetworkContext& network_context;
    network::NetworkApp network_app;
    network::PrepareAssetBundle prepare_asset_bundle;
    ThreadStarter keep_awake_thread = start_keep_awake_thread;
    http_plugin::HttpPluginLimits http_limits = {};
    // CapacitorDownloader, Filesystem and StorageInfo, served by the downloads module.
    std::function<std::expected<Json, std::string>(std::string_view plugin, std::string_view method,
                                                   const Json& options)>
        file_plugins = {};
    // LocalProxy, served by the media module: (method, options).
    std::function<std::expected<Json, std::string>(std::string_view method, const Json& options)>
        local_proxy = {};
};

// One call as a handler sees it.
struct PluginCall {
    const PluginServices& services;
    std::string_view window_label;  // the calling window's, looked up on the main thread
    std::stop_token stop;           // requested when the program ends
};

using PluginHandler = std::expected<Json, std::string> (*)(const PluginCall& call, std::string_view method,
                                                           const Json& options);

struct PluginRow {
    std::string_view name;
    support::Pool runs_on;
    PluginHandler handler;
};

// The rows in name order.
std::span<const PluginRow> plugin_registry();
// Exact, case-sensitive lookup; null for a plugin without a row.
const PluginRow* find_plugin(std::string_view name);

}  // namespace zephra_desktop::shell_plugins
