/*
 * Serves the SystemControl plugin through a method table and runs its keep-awake worker. kMethods
 * maps each method name to a handler that takes the shared deps, the call's context and the
 * options. system_control_call dispatches through commands::call_method, and system_control_row
 * packs the same table into a row for the worker pool. For keep-awake, set_keep_awake starts one
 * detached worker per switch-on and drops its channel on switch-off, and the shared holder mutex
 * orders successive workers' platform requests.
 */
#include "plugins/system_control.h"

#include <fmt/format.h>
#include <pthread.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>

#include "plugins/options.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

namespace {

Json full_level() {
    // Written with a fraction part: the page expects 1.0, not 1.
    return Json{{"value", 1.0}};
}

}  // namespace

// A failed start surfaces as std::system_error from std::thread's constructor and is returned as
// its message and OS code.
std::expected<void, std::string> start_keep_awake_thread(std::function<void()> body) {
    try {
        std::thread thread([body = std::move(body)] {
            (void)pthread_setname_np(pthread_self(), std::string(kKeepAwakeThreadName).c_str());
            body();
        });
        thread.detach();
        return {};
    } catch (const std::system_error& e) {
        return std::unexpected(fmt::format("{} (os error {})", e.code().message(), e.code().value()));
    }
}

void keep_awake_worker(support::Receiver<std::monostate> receiver, platform::KeepAwake& power,
                       std::mutex& holder) {
    // Taking holder first makes this worker wait until the previous one has released the
    // platform's request. A sender dropped in the meantime ends the worker here without any
    // platform call.
    std::lock_guard hold(holder);
    // Switched off again while waiting for the previous worker: nothing to hold.
    if (auto early = receiver.try_recv(); !early && early.error() == support::RecvError::Closed)
        return;
    // A failed request is only logged; the worker still waits and still releases afterwards.
    if (auto held = power.set_keep_awake(true); !held)
        support::logger()->warn("failed to keep the system awake: {}", held.error());
    // Nothing is ever sent: this returns once keep-awake is switched off.
    (void)receiver.recv();
    if (auto released = power.set_keep_awake(false); !released)
        support::logger()->warn("failed to release the keep-awake request: {}", released.error());
}

// The sender is dropped before holder is locked. The other order would wait forever on a worker
// still blocked in recv.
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

// Everything runs under state.mutex. The thread is started before the state changes, so a failed
// start leaves enabled false and a later switch-on tries again. A switch-off drops the sender and
// does not wait for the worker to end.
std::expected<void, std::string> set_keep_awake(KeepAwakeState& state, bool enabled,
                                                platform::KeepAwake& power,
                                                const ThreadStarter& start_thread) {
    std::lock_guard lock(state.mutex);
    if (state.enabled == enabled)
        return {};
    if (!enabled) {
        state.worker.reset();
        state.enabled = false;
        return {};
    }
    auto [sender, receiver] = support::make_oneshot<std::monostate>();
    // std::function needs a copyable callable, so the receiver sits behind a shared_ptr. holder is
    // shared so that the mutex outlives the state for a worker that is still running.
    auto body = [receiver = std::make_shared<support::Receiver<std::monostate>>(std::move(receiver)), &power,
                 holder = state.holder]() mutable {
        keep_awake_worker(std::move(*receiver), power, *holder);
    };
    if (auto started = start_thread(std::move(body)); !started)
        return std::unexpected("failed to start keep-awake worker: " + started.error());
    state.worker.reset();
    state.worker.emplace(std::move(sender));
    state.enabled = true;
    return {};
}

namespace {

using commands::PluginCallContext;

std::expected<Json, std::string> full(const SystemControlDeps&, const PluginCallContext&, const Json&) {
    return full_level();
}

std::expected<Json, std::string> ignored(const SystemControlDeps&, const PluginCallContext&, const Json&) {
    return Json::object();
}

std::expected<Json, std::string> keep_awake(const SystemControlDeps& deps, const PluginCallContext&,
                                            const Json& options) {
    // A missing or non-boolean enabled switches keep-awake off, and a failure to start the worker
    // is returned as this call's error.
    VELUNE_RETURN_IF_ERROR(
        set_keep_awake(deps.keep_awake, bool_option(options, "enabled"), deps.power, deps.start_thread));
    return Json::object();
}

std::expected<Json, std::string> launch_ready(const SystemControlDeps& deps, const PluginCallContext& call,
                                              const Json&) {
    // Only the main window's page ends the launch splash.
    if (call.window_label != platform::kMainWindowLabel)
        return Json::object();
    VELUNE_RETURN_IF_ERROR(launch_splash::mark_launch_web_ready(deps.launch_state, deps.splash));
    return Json::object();
}

// The same name is used both for dispatch and for the plugin's row.
constexpr std::string_view kPlugin = "SystemControl";

// clang-format off
constexpr commands::Method<SystemControlDeps> kMethods[] = {
    {"getBrightness", full},
    {"setBrightness", ignored},
    {"setKeepAwake", keep_awake},
    {"getVolume", full},
    {"setVolume", ignored},
    {"launchReady", launch_ready},
};
// clang-format on

}  // namespace

std::expected<Json, std::string> system_control_call(const SystemControlDeps& deps,
                                                     const commands::PluginCallContext& call,
                                                     std::string_view method, const Json& options) {
    return commands::call_method(kPlugin, kMethods, deps, call, method, options);
}

commands::PluginRow system_control_row(SystemControlDeps deps) {
    // The deps are moved once into a shared const object, which method_rows receives together with
    // the table's handlers.
    return {kPlugin, support::Pool::Worker,
            commands::method_rows(kMethods, std::make_shared<const SystemControlDeps>(std::move(deps)))};
}

}  // namespace zephra_desktop::shell_plugins
