#pragma once
// The rows of the plugins this folder implements, each a closure over what its handler borrows of the
// running application. The network, downloads and media subsystems write the rows of their own
// plugins; the shell joins the lists (bridge/plugins.h routes the calls and says which pool a row
// picks).
#include <functional>
#include <memory>
#include <vector>

#include "bridge/plugins.h"
#include "network/user_agent.h"
#include "platform/event_loop.h"
#include "platform/system.h"
#include "platform/window.h"
#include "plugins/http_plugin.h"
#include "plugins/system_control.h"
#include "support/json.h"
#include "windows/launch_splash.h"

namespace zephra_desktop::shell_plugins {

using commands::PluginCallError;
using support::json::Json;

// What the handlers borrow of the running application.
struct PluginDeps {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    platform::KeepAwake& power;
    KeepAwakeState& keep_awake;
    launch_splash::LaunchState& launch_state;
    launch_splash::SplashDeps splash;
    std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent;
    ThreadStarter keep_awake_thread;  // start_keep_awake_thread, or a test's
    http_plugin::HttpPluginLimits http_limits;
};

// The rows of the plugins in this folder (the shell puts every plugin's row in name order).
std::vector<commands::PluginRow> plugin_rows(PluginDeps deps);

}  // namespace zephra_desktop::shell_plugins
