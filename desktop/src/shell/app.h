#pragma once
// The program's spine: the entry (context thread, assembly), the application handle with its managed
// states, the set-up step, the program log, the recovery dialog, and the exit handling with restart.
//
// A program entry only picks the platform backend and returns `run(platform)`:
//   int main() { GtkPlatform platform; return zephra_desktop::app::run(platform); }
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "bridge/bridge.h"
#include "bridge/commands.h"
#include "downloads/deps.h"
#include "manifest/application_context.h"
#include "network/context.h"
#include "network/diagnostics.h"
#include "network/service_config.h"
#include "network/state.h"
#include "network/user_agent.h"
#include "packs/resource_update.h"
#include "platform/platform.h"
#include "shell/boot.h"
#include "shell/host.h"
#include "shell/scheme.h"
#include "support/app_folders.h"
#include "support/log.h"
#include "support/program_facts.h"
#include "support/runtime.h"
#include "windows/launch_splash.h"
#include "windows/player.h"
#include "windows/preferences.h"
#include "windows/window_state.h"
#include "windows/windows_main.h"

namespace zephra_desktop {

// The program's shared runtime state. The user agent and the diagnostic log are shared with the
// client contexts that hold them too.
namespace shell_plugins {
struct KeepAwakeState;
}
namespace downloads {
class DownloaderState;
}
namespace media {
class ProxyContext;
}

struct DesktopState {
    std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log;
    std::shared_ptr<downloads::DownloaderState> downloader_state;
    std::shared_ptr<shell_plugins::KeepAwakeState> keep_awake;
    std::shared_ptr<launch_splash::LaunchState> launch_state;
    network::NetworkContext network_context;
    std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent;
    // The media proxy; destroying it stops its server, connections and upstream transfers.
    std::shared_ptr<media::ProxyContext> proxy_context;
    std::shared_ptr<player::PlayerState> player_state;
};

// Builds the state in its sharing order: user agent, diagnostic log, then the client contexts. The
// service configuration is looked for in `folders` when none is given.
DesktopState new_desktop_state(
    std::optional<std::expected<network::ServiceConfig, std::string>> service_config,
    const network::ServiceConfigFolders& folders);

namespace app {

inline constexpr std::string_view kLogFolder = "logs";
inline constexpr std::string_view kLogFileName = "velune_desktop.log";
inline constexpr std::size_t kLogFileLimit = 40'000;
// The whole end of the program stays under two seconds whatever is in flight.
inline constexpr std::chrono::milliseconds kShutdownGrace{1500};

// What differs between the program and a test run.
struct AppOptions {
    support::Clock* clock = nullptr;  // the system clock when null
    support::Clock::duration boot_watchdog_limit = boot::kBootWatchdogLimit;
    // The worker pool (work that never waits): 0 is one thread per core.
    std::size_t workers = 0;
    // The blocking pool (work that waits): grows on demand up to the limit, idle threads end.
    std::size_t blocking_limit = support::kBlockingLimit;
    std::chrono::steady_clock::duration blocking_idle = support::kBlockingIdle;
    // How long the end of the program waits for running tasks once they have been asked to stop;
    // past it the process ends without them.
    std::chrono::milliseconds shutdown_grace = kShutdownGrace;
    // The body of the context thread; the manifest's when empty.
    std::function<std::expected<manifest::ApplicationContext, std::string>()> build_context;
    // Ends the process at once; used when a restart is asked for after the event loop has ended.
    std::function<void(int code)> terminate;
    std::chrono::milliseconds pack_download_limit = resource_update::kPackDownloadLimit;
    // The API client's service configuration; the deployment's file when absent.
    std::optional<std::expected<network::ServiceConfig, std::string>> service_config;
};

// The application handle: reachable from every thread for the life of the process.
class App {
  public:
    App(platform::Platform& platform, manifest::ApplicationContext context, host::HostConfig host,
        AppOptions options);
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    platform::Platform& platform() { return platform_; }
    const manifest::ApplicationContext& context() const { return context_; }
    const std::string& product_name() const { return context_.product_name(); }
    const std::string& bundle_id() const { return context_.configuration.identifier; }
    const host::HostConfig& host_config() const { return host_; }
    // The roaming and the local application-data roots, joined with the bundle identifier.
    std::expected<std::filesystem::path, std::string> data_root();
    std::expected<std::filesystem::path, std::string> local_root();
    // Those two roots with the storage namespace, as every module that reaches them takes them.
    const support::AppFolders& folders() const { return folders_; }

    boot::BootGuard& boot_guard() { return boot_guard_; }
    DesktopState& desktop_state() { return desktop_state_; }
    preferences::DesktopPreferences& preferences() { return preferences_; }
    window_state::WindowMemory& window_memory() { return window_memory_; }
    resource_update::ResourceUpdater& resource_updater() { return resource_updater_; }
    // What the main window's logic works with.
    WindowsDeps& windows() { return windows_; }
    // What the player window's logic works with.
    player::PlayerDeps player_deps();
    // What the launch splash works with.
    launch_splash::SplashDeps splash_deps();
    window_state::LayoutDeps layout_deps() { return {window_memory_, preferences_}; }
    // What the API client needs of the application.
    network::NetworkDeps network_deps();
    support::Runtime& runtime() { return runtime_; }
    // Routes the pages' commands by the command rows.
    commands::CommandDispatcher& command_dispatcher() { return *commands_; }
    // What the pages are offered: built once from the command and plugin rows.
    const bridge::Contract& contract() const { return contract_; }
    support::Clock& clock() { return *clock_; }
    // The clock, the start, the folders and the identity, built once for every module and handler.
    const support::ProgramFacts& facts() const { return facts_; }
    // Requested when the application is torn down; long waits of tasks give up on it.
    std::stop_token stop_token() const { return stop_.get_token(); }

    // Asks the event loop to end with `code`.
    void exit(int code);
    // Asks the loop to end and the program to start again. When the loop has already ended the
    // restart happens at once and the process ends here.
    void request_restart();
    // Starts the boot watchdog (once the main web view exists); a later call replaces the timer.
    void arm_boot_watchdog();

    // Exit handling: the loop's Exit event, then what run() does once the loop has returned.
    void on_loop_exit();
    // The end of the program's work, once the loop has ended: the stop is requested, the launch
    // state's dismiss thread joined, queued tasks dropped with an error and running ones asked to
    // stop, waiting for them up to the grace. False when some are still running.
    bool shut_down();
    int finish(int loop_code);
    // Ends the process at once with `code` (no destructors run).
    void terminate(int code) { options_.terminate(code); }

    // What was logged while the application was built (the single-instance guard's notes on odd
    // files), kept until the program log starts. Taking them leaves none.
    void keep_records_before_setup(support::KeptRecords records) {
        records_before_setup_ = std::move(records);
    }
    support::KeptRecords take_records_before_setup() { return std::exchange(records_before_setup_, {}); }

  private:
    platform::Platform& platform_;
    manifest::ApplicationContext context_;
    host::HostConfig host_;
    support::AppFolders folders_;
    AppOptions options_;
    support::Clock* clock_;
    support::ProgramFacts facts_;
    boot::BootGuard boot_guard_;
    DesktopState desktop_state_;
    preferences::DesktopPreferences preferences_;
    window_state::WindowMemory window_memory_;
    resource_update::ResourceUpdater resource_updater_;
    WindowsDeps windows_;
    std::stop_source stop_;
    std::mutex exit_mutex_;
    bool loop_ended_ = false;
    bool restart_requested_ = false;
    bool shut_down_ = false;
    bool drained_ = true;
    std::mutex watchdog_mutex_;
    support::Timer watchdog_;
    bridge::Contract contract_;
    std::unique_ptr<commands::CommandDispatcher> commands_;
    support::KeptRecords records_before_setup_;
    // Last: its workers finish their tasks while everything above is still alive.
    support::Runtime runtime_;
};

// The desktop settings object, built afresh from the preferences, the application and the resource state.
std::expected<nlohmann::json, std::string> desktop_settings(App& app);

// The settings' view of the resource state.
preferences::SettingsDeps settings_deps(App& app);

// The folders of the page's files, and what the downloads subsystem uses of the application.
downloads::DirectoryDeps directory_deps(App& app);
downloads::DownloadsDeps downloads_deps(App& app);

// Queues the recovery dialog on the main thread, once per process (whoever fails the start first).
void queue_recovery_dialog(App& app);
// The boot guard's queueing step: posts the dialog to the main thread; false once the loop is gone.
bool post_recovery_dialog(App& app);
// Main thread: shows the recovery dialog over the main window; its answer ends or restarts the program.
void show_recovery_dialog(App& app);

// Starts the program log: warnings and errors to standard output and to a size-limited file in "logs"
// under the local root, the `earlier` records first. Before this, every record is discarded, except
// what the application keeps while it is built (App::keep_records_before_setup).
std::expected<void, std::string> start_program_log(const std::filesystem::path& local_root,
                                                   const support::KeptRecords& earlier = {});
// Discards every record (the state before the log starts).
void silence_program_log();

// The set-up step, on the main thread once the loop is ready; keeps its share of the pack slot.
std::expected<void, std::string> setup_app(App& app, scheme::ResourcePackSlotRef slot);
// What happens when set-up fails: the error is logged, shown in a dialog titled with the product
// name, and the program ends with code 1 once the dialog is closed.
void handle_setup_failure(App& app, const std::string& error);

// The application's handler of every window's event (the platform's one handler): a player page lost
// with its web process is no longer ready, then the windows' own handling.
void handle_window_event(App& app, platform::Window& window, platform::WindowEvent& event);

// Assembles the application on `platform`, runs the loop and gives the process's exit code.
int build_and_run_app(platform::Platform& platform, manifest::ApplicationContext context,
                      host::HostConfig host, AppOptions options = {});

// Runs `build` on a thread with an 8 MiB stack and gives its result. A failure of the build, and any
// exception leaving it other than exhausted memory (which stops the process at once), comes back as
// its text; so does a thread that cannot be started, as "unable to create thread with 8MiB stack: {}".
struct ContextFailure {
    enum class Kind { NoThread, Failed };
    Kind kind;
    std::string message;
};
std::expected<manifest::ApplicationContext, ContextFailure> build_context_on_thread(
    const std::function<std::expected<manifest::ApplicationContext, std::string>()>& build);

// The entry: builds the application context on its thread, then assembles and runs. A context that
// cannot be built ends with one line on standard error and code 101.
int run(platform::Platform& platform, AppOptions options = {});

}  // namespace app
}  // namespace zephra_desktop
