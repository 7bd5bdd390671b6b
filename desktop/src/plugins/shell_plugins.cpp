/*
 * Answers the shell's own plugin calls. desktop_plugin_call checks the plugin and method against
 * the desktop contract, then picks a handler by plugin name. A handler answers JSON or an error
 * text, and the body wraps any error text, or the message of a thrown std::exception, as
 * OPERATION_FAILED. Keep-awake lives in a KeepAwakeState shared between calls: set_keep_awake
 * starts one detached worker per switch-on and closes its channel on switch-off, and the shared
 * holder mutex keeps successive workers' platform requests in order. The window-facing handlers
 * queue their work on the main thread and answer once it is queued, not once it has run.
 */
#include "plugins/shell_plugins.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

#include "bridge/bridge.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

namespace {

// A boolean option: anything but a JSON boolean counts as false.
bool bool_option(const Json& options, const char* key) {
    // Null options, an array, or options without the key all give false. {"enabled": "true"} is a
    // string and also gives false; only {"enabled": true} gives true.
    if (!options.is_object())
        return false;
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

// A text option: anything but a JSON string counts as the empty text.
std::string text_option(const Json& options, const char* key) {
    // For example {"userAgent": 5} gives the empty text, which callers pass on as it is rather
    // than refusing it here.
    if (!options.is_object())
        return {};
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Json full_level() {
    // Written with a fraction part: the page expects 1.0, not 1.
    return Json{{"value", 1.0}};
}

PluginCallError operation_failed(std::string message) {
    return PluginCallError{"OPERATION_FAILED", std::move(message)};
}

}  // namespace

// ---- keep-awake -----------------------------------------------------------------------------------

std::expected<void, std::string> start_keep_awake_thread(std::function<void()> body) {
    // std::thread's constructor reports a failed start by throwing std::system_error. The catch
    // turns that into the error's message followed by its OS code.
    try {
        std::thread thread([body = std::move(body)] {
            (void)pthread_setname_np(pthread_self(), std::string(kKeepAwakeThreadName).c_str());
            body();
        });
        // Nothing joins a detached thread, so body must own or share whatever it uses after this
        // call returns. set_keep_awake's body holds the receiver and the holder mutex through
        // shared pointers.
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    }
}

void keep_awake_worker(support::Receiver<std::monostate> receiver, platform::KeepAwake& power,
                       std::mutex& holder) {
    // The holder lock is taken before anything else, so this worker waits here until the previous
    // worker has released the platform's request and returned.
    std::lock_guard hold(holder);
    // Switched off again while waiting for the previous worker: nothing to hold.
    if (auto early = receiver.try_recv(); !early && early.error() == support::RecvError::Closed)
        return;
    // try_recv on an open channel with nothing sent fails with an error other than Closed, so only
    // an already-dropped sender ends the worker early. A failed request is only logged: the worker
    // still waits and still releases, so every on is followed by an off.
    if (auto held = power.set_keep_awake(true); !held)
        support::logger()->warn("failed to keep the system awake: {}", held.error());
    // Nothing is ever sent: this returns once keep-awake is switched off.
    (void)receiver.recv();
    // Reached once recv returns, which happens when the sender kept in KeepAwakeState::worker is
    // dropped, either by a switch-off or by the state's destruction.
    if (auto released = power.set_keep_awake(false); !released)
        support::logger()->warn("failed to release the keep-awake request: {}", released.error());
}

// The order matters. The sender is dropped under mutex first, so a running worker's recv wakes up;
// only then does locking holder wait for that worker's release. Locking holder first would wait
// forever on a worker still blocked in recv.
KeepAwakeState::~KeepAwakeState() {
    {
        std::lock_guard lock(mutex);
        worker.reset();
        enabled = false;
    }
    // A worker holds `holder` for as long as it may call the platform; one that has not reached it
    // yet finds its channel closed and returns without a call.
    std::lock_guard released(*holder);
}

// Runs wholly under state.mutex, so concurrent calls take turns. Example: on starts worker A; off
// drops A's sender; on again starts B, which blocks on holder until A has released the request. If
// keep-awake is switched off again before B gets holder, B sees Closed and makes no platform call.
std::expected<void, std::string> set_keep_awake(KeepAwakeState& state, bool enabled,
                                                platform::KeepAwake& power,
                                                const ThreadStarter& start_thread) {
    std::lock_guard lock(state.mutex);
    // Because a failed start leaves enabled false, asking for on again after a failure retries
    // rather than being ignored.
    if (state.enabled == enabled)
        return {};
    if (!enabled) {
        // Dropping the sender closes the channel, and that is what ends the worker. This call does
        // not wait for the worker to finish.
        state.worker.reset();
        state.enabled = false;
        return {};
    }
    auto [sender, receiver] = support::make_oneshot<std::monostate>();
    // std::function needs a copyable callable, and holding the receiver through a shared_ptr makes
    // the lambda copyable whatever Receiver allows. holder is copied as a shared_ptr, so the mutex
    // stays alive for a detached worker even after the state is gone.
    auto body = [receiver = std::make_shared<support::Receiver<std::monostate>>(std::move(receiver)), &power,
                 holder = state.holder]() mutable {
        keep_awake_worker(std::move(*receiver), power, *holder);
    };
    // The state changes only after the thread has started. On failure, enabled stays false, worker
    // stays empty, and the caller gets the starter's reason with a prefix.
    if (auto started = start_thread(std::move(body)); !started)
        return std::unexpected("failed to start keep-awake worker: " + started.error());
    state.worker.reset();
    state.worker.emplace(std::move(sender));
    state.enabled = true;
    return {};
}

// ---- the shell's own plugins ----------------------------------------------------------------------

std::expected<Json, std::string> system_control_call(const SystemControlEnv& env, std::string_view method,
                                                     const Json& options) {
    // Volume and brightness have no desktop control: the reads answer the full level, and the
    // writes answer {} and change nothing.
    if (method == "getVolume" || method == "getBrightness")
        return full_level();
    if (method == "setVolume" || method == "setBrightness")
        return Json::object();
    if (method == "launchReady") {
        // Through desktop_plugin_call this is reached only for the main window. The splash
        // module's error text becomes this call's error.
        if (auto marked = launch_splash::mark_launch_web_ready(env.launch_state, env.splash); !marked)
            return std::unexpected(marked.error());
        return Json::object();
    }
    if (method == "setKeepAwake") {
        // A missing or non-boolean enabled switches keep-awake off.
        if (auto set =
                set_keep_awake(env.keep_awake, bool_option(options, "enabled"), env.power, env.start_thread);
            !set)
            return std::unexpected(set.error());
        return Json::object();
    }
    return std::unexpected("unsupported SystemControl method " + std::string(method));
}

// ---- web-view data ---------------------------------------------------------------------------------

void clear_webview_cache(platform::Webview& webview) {
    // A failure is only logged; the caller gets no result either way.
    if (auto cleared = webview.clear_browsing_data(); !cleared)
        support::logger()->warn("failed to clear Windows WebView cache: {}", cleared.error());
}

void apply_webview_user_agent(platform::Webview& webview, const std::string& text) {
    if (auto applied = webview.set_user_agent(text); !applied)
        support::logger()->warn("failed to update Windows WebView user agent: {}", applied.error());
}

std::expected<void, std::string> clear_main_webview_data(platform::MainThread& main,
                                                         platform::WindowSystem& windows,
                                                         std::stop_token stop) {
    // Web views are looked up on the main thread only. The task says whether the main web view exists
    // before it starts the clearing, so the caller learns that much and nothing of the clearing.
    auto [sender, receiver] = support::make_oneshot<bool>();
    // The sender goes into a shared_ptr so the main-thread task can be copied. This thread's
    // reference is dropped right after queuing, which leaves the task as the only owner. If the
    // task is destroyed without running, the sender goes with it, and recv below sees Closed
    // instead of waiting forever.
    auto found = std::make_shared<support::Sender<bool>>(std::move(sender));
    auto queued = main.run_on_main([&windows, found] {
        // The answer is sent before the clearing starts, so the caller is released as soon as the
        // lookup is done.
        auto webview = windows.webview("main");
        (void)found->send(webview != nullptr);
        if (webview)
            clear_webview_cache(*webview);
    });
    found.reset();
    // When the task cannot be queued, the wait below is skipped entirely.
    if (!queued)
        return std::unexpected("failed to dispatch Windows WebView cache clear: " + queued.error());
    // stop lets shutdown cancel the wait. A cancelled wait reports "cancelled", and a task dropped
    // without sending reports "channel closed".
    auto answer = receiver.recv(stop);
    if (!answer) {
        return std::unexpected(
            std::string("failed to dispatch Windows WebView cache clear: ") +
            (answer.error() == support::RecvError::Closed ? "channel closed" : "cancelled"));
    }
    // false means the main thread found no web view with the label main.
    if (!*answer)
        return std::unexpected(std::string("desktop window is unavailable"));
    return {};
}

std::expected<Json, std::string> navigation_call(const CallingWindow& window,
                                                 user_agent::PlaybackUserAgent& agent,
                                                 std::string_view method, const Json& options) {
    // The tab methods have nothing to do on the desktop, so they answer {}.
    if (method == "setActiveTab" || method == "configureTabs" || method == "setTabBarVisible")
        return Json::object();
    if (method != "setPlaybackUserAgent")
        return std::unexpected("unsupported Navigation method " + std::string(method));

    // A missing or non-string userAgent reaches set_playback_user_agent as the empty text, and
    // whatever it refuses becomes this call's error. The text it returns, not the requested one,
    // is what gets applied below.
    auto stored = user_agent::set_playback_user_agent(agent, text_option(options, "userAgent"));
    if (!stored)
        return std::unexpected(stored.error());
    // Only the calling window's web view follows; the other keeps the text it has.
    auto queued = window.main.run_on_main([&windows = window.windows, label = window.label, text = *stored] {
        if (auto webview = windows.webview(label))
            apply_webview_user_agent(*webview, text);
    });
    // The answer is {} once the task is queued. If the window has gone by the time the task runs,
    // the task does nothing.
    if (!queued)
        return std::unexpected("failed to dispatch Windows WebView user agent update: " + queued.error());
    return Json::object();
}

std::expected<Json, std::string> orientation_call(const CallingWindow& window, std::string_view method,
                                                  const Json& options) {
    if (method != "setFullscreen")
        return std::unexpected("unsupported Orientation method " + std::string(method));
    // A missing or non-boolean fullscreen leaves fullscreen mode.
    const bool fullscreen = bool_option(options, "fullscreen");
    // Answers {} as soon as the task is queued. A set_fullscreen failure on the main thread is
    // only logged, so the page never learns of it.
    auto queued = window.main.run_on_main([&windows = window.windows, label = window.label, fullscreen] {
        if (auto target = windows.window(label)) {
            if (auto set = target->set_fullscreen(fullscreen); !set)
                support::logger()->warn("failed to update fullscreen state: {}", set.error());
        }
    });
    if (!queued)
        return std::unexpected("failed to update fullscreen state: " + queued.error());
    return Json::object();
}

// The plugins the desktop only acknowledges: every method the contract lists for them answers {}.
std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method) {
    // The contract is checked here too, so a direct caller gets the same rule as one coming
    // through desktop_plugin_call.
    if (!bridge::desktop_contract().allows(plugin, method))
        return std::unexpected(fmt::format("unsupported {} method {}", plugin, method));
    return Json::object();
}

// ---- the command body -----------------------------------------------------------------------------

std::expected<Json, PluginCallError> desktop_plugin_call(const PluginServices& services,
                                                         std::string_view window_label,
                                                         std::string_view plugin, std::string_view method,
                                                         const Json& options) {
    // A plugin and method pair the contract does not list is refused with UNSUPPORTED_METHOD
    // before any handler runs. Every later failure is OPERATION_FAILED.
    if (!bridge::desktop_contract().allows(plugin, method)) {
        return std::unexpected(PluginCallError{
            "UNSUPPORTED_METHOD", fmt::format("unsupported desktop method {}.{}", plugin, method)});
    }

    std::expected<Json, std::string> answer;
    // Only std::exception and the types derived from it are caught; anything else thrown leaves
    // this function.
    try {
        // Built inside the try, so even a failed copy of the label counts as a failure of this
        // call.
        const CallingWindow window{services.main, services.windows, std::string(window_label)};
        if (plugin == "NativeNetwork") {
            answer = network::call(services.network_context, services.network_app,
                                   services.prepare_asset_bundle, method, options);
        } else if (plugin == "SystemControl") {
            // Only the main window's page ends the launch splash.
            if (method == "launchReady" && window_label != "main")
                return Json::object();
            const SystemControlEnv env{services.keep_awake, services.power, services.launch_state,
                                       services.splash, services.keep_awake_thread};
            answer = system_control_call(env, method, options);
        } else if (plugin == "Navigation") {
            answer = navigation_call(window, *services.playback_agent, method, options);
        } else if (plugin == "Orientation") {
            answer = orientation_call(window, method, options);
        } else if (plugin == "CapacitorHttp") {
            answer = http::http_plugin_call(method, options, *services.playback_agent, services.http_limits);
        } else if (plugin == "LocalProxy" && services.local_proxy) {
            answer = services.local_proxy(method, options);
        } else if (plugin == "SystemBars" || plugin == "Haptics" || plugin == "Router") {
            answer = noop_plugin_call(plugin, method);
        } else {
            // LocalProxy, Filesystem, CapacitorDownloader and StorageInfo are served by modules that are
            // not part of this build yet.
            return std::unexpected(operation_failed(fmt::format("unsupported desktop plugin {}", plugin)));
        }
    } catch (const std::exception& e) {
        // A handler never stops the program on bad input; a throw is a failure of this call alone.
        answer = std::unexpected(std::string(e.what()));
    }
    // The handler's error text is moved into the PluginCallError's message.
    if (!answer)
        return std::unexpected(operation_failed(std::move(answer.error())));
    return std::move(*answer);
}

}  // namespace zephra_desktop::shell_plugins
