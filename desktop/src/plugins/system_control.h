#pragma once
// The SystemControl plugin: volume and brightness read as full and set as nothing, the page's
// readiness that ends the launch splash, and keep-awake. Keep-awake holds the platform's request
// through a worker thread of its own for as long as it is switched on.
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "bridge/plugins.h"
#include "platform/system.h"
#include "support/json.h"
#include "support/runtime.h"
#include "windows/launch_splash.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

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

struct SystemControlDeps {
    KeepAwakeState& keep_awake;
    platform::KeepAwake& power;
    launch_splash::LaunchState& launch_state;
    launch_splash::SplashDeps splash;
    ThreadStarter start_thread;  // start_keep_awake_thread, or a test's
};

// "launchReady" from any window but the main one answers {} and changes nothing.
std::expected<Json, std::string> system_control_call(const SystemControlDeps& deps,
                                                     const commands::PluginCallContext& call,
                                                     std::string_view method, const Json& options);

// SystemControl's row, on the worker pool.
commands::PluginRow system_control_row(SystemControlDeps deps);

}  // namespace zephra_desktop::shell_plugins
