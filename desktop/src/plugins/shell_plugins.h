#pragma once
// The body of `desktop_plugin_call` and the plugins the shell answers itself.
//
// The body checks the plugin and method against the desktop contract, then hands the call to the
// plugin's handler. A handler answers JSON or an error text; the body turns the text into a
// PluginCallError {"OPERATION_FAILED", text}. SystemControl keeps the machine awake through a worker
// thread that holds the platform's keep-awake request for as long as it lives; Navigation sets the
// playback user agent; Orientation switches the calling window's fullscreen; SystemBars, Haptics and
// Router only acknowledge.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/commands.h"
#include "plugins/http.h"
#include "windows/launch_splash.h"
#include "network/network.h"
#include "platform/event_loop.h"
#include "platform/system.h"
#include "platform/window.h"
#include "support/json.h"
#include "support/runtime.h"
#include "shell/user_agent.h"

namespace zephra_desktop::shell_plugins {

using commands::PluginCallError;
using support::json::Json;

// ---- keep-awake -----------------------------------------------------------------------------------

// Linux thread names hold 15 bytes: the first 15 of "zephra-keep-awake".
inline constexpr std::string_view kKeepAwakeThreadName = "zephra-keep-awa";

// Invariant: `worker` is present exactly while `enabled` is true. Nothing is ever sent on the
// channel; dropping the sending end wakes the worker and lets it end.
struct KeepAwakeState {
    KeepAwakeState() = default;
    KeepAwakeState(const KeepAwakeState&) = delete;
    KeepAwakeState& operator=(const KeepAwakeState&) = delete;
    // Switches keep-awake off and returns once a running worker has released the platform's request:
    // the platform outlives this state, so no worker calls it after the program has let it go.
    ~KeepAwakeState();

    std::mutex mutex;
    std::optional<support::Sender<std::monostate>> worker;
    bool enabled = false;
    // Held by a worker while it holds the platform's request. The request is process-wide (one
    // screen-saver inhibit), so a new worker waits until the previous one has released it; otherwise
    // a quick off-on could see the old worker's release land after the new worker's request.
    std::shared_ptr<std::mutex> holder = std::make_shared<std::mutex>();
};

// Starts a detached thread running `body`, or gives the system's reason why it cannot.
using ThreadStarter = std::function<std::expected<void, std::string>(std::function<void()> body)>;
// The program's starter: a detached thread named kKeepAwakeThreadName.
std::expected<void, std::string> start_keep_awake_thread(std::function<void()> body);

// Holds the platform's keep-awake request, under `holder`, until the sending end of `receiver` is gone.
void keep_awake_worker(support::Receiver<std::monostate> receiver, platform::KeepAwake& power,
                       std::mutex& holder);

// Switches keep-awake on (starts a worker) or off (ends it); the same value again changes nothing.
std::expected<void, std::string> set_keep_awake(KeepAwakeState& state, bool enabled,
                                                platform::KeepAwake& power,
                                                const ThreadStarter& start_thread = start_keep_awake_thread);

// ---- the shell's own plugins ----------------------------------------------------------------------

struct SystemControlEnv {
    KeepAwakeState& keep_awake;
    platform::KeepAwake& power;
    launch_splash::LaunchState& launch_state;
    launch_splash::SplashEnvironment splash;
    ThreadStarter start_thread = start_keep_awake_thread;
};

std::expected<Json, std::string> system_control_call(const SystemControlEnv& env, std::string_view method,
                                                     const Json& options);

// The calling window as the window-facing handlers reach it: by label, on the main thread.
struct CallingWindow {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    std::string label;
};

// ---- web-view data ---------------------------------------------------------------------------------

// Main thread: clears the web view's service workers, disk cache and cache storage (cookies and
// storage stay) without waiting for the clearing; a failure is only the warning "failed to clear
// Windows WebView cache: {}".
void clear_webview_cache(platform::Webview& webview);
// Main thread: gives the web view a new user agent; a failure is only the warning "failed to update
// Windows WebView user agent: {}".
void apply_webview_user_agent(platform::Webview& webview, const std::string& text);

// From any thread: finds the main window's web view and has the main thread clear its caches. Answers
// once the main thread has found it ("desktop window is unavailable" when there is none), without
// waiting for the clearing; "failed to dispatch Windows WebView cache clear: {}" when the main thread
// cannot take the work.
std::expected<void, std::string> clear_main_webview_data(platform::MainThread& main,
                                                         platform::WindowSystem& windows,
                                                         std::stop_token stop = {});

std::expected<Json, std::string> navigation_call(const CallingWindow& window,
                                                 user_agent::PlaybackUserAgent& agent,
                                                 std::string_view method, const Json& options);

std::expected<Json, std::string> orientation_call(const CallingWindow& window, std::string_view method,
                                                  const Json& options);

// SystemBars, Haptics and Router: {} for a method the contract lists for the plugin, else
// "unsupported {plugin} method {method}".
std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method);

// ---- the command body -----------------------------------------------------------------------------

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
    http::HttpPluginLimits http_limits = {};
    // The LocalProxy plugin's handler (method, options); absent where the proxy is not built in.
    std::function<std::expected<Json, std::string>(std::string_view, const Json&)> local_proxy = {};
};

// The body of `desktop_plugin_call` once the command table has read `plugin`, `method` and `options`;
// `window_label` is the calling window's. Runs on a worker; blocks for as long as the handler does.
std::expected<Json, PluginCallError> desktop_plugin_call(const PluginServices& services,
                                                         std::string_view window_label,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options);

}  // namespace zephra_desktop::shell_plugins
