/*
 * Builds, runs and tears down the desktop application. run builds the application context on a
 * thread with an 8 MiB stack. build_and_run_app then constructs App while warnings are kept in a
 * ring buffer, wires the link, window-event and command handlers, takes the single-instance guard,
 * registers the resource scheme and runs the event loop; the loop's Ready event runs setup_app and
 * its other events run on_loop_exit. After the loop, shut_down stops downloads, the boot watchdog
 * and the runtime, and finish relaunches the program when a restart was requested. exit_mutex_
 * guards the flags that decide whether a restart goes through the loop or happens at once.
 */
#include "shell/app.h"
#include "shell/opener.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "bridge/bridge.h"
#include "downloads/downloader.h"
#include "media/proxy.h"
#include "plugins/system_control.h"
#include "shell/commands.h"
#include "shell/fonts.h"
#include "shell/startup.h"
#include "shell/tray.h"
#include "support/expected.h"
#include "support/log.h"
#include "support/log_file.h"
#include "windows/webview_data.h"

namespace zephra_desktop {

// The playback user agent is created first because the downloader, the network context and the
// proxy context all hold that same shared agent. A service configuration that was passed in, even
// one that failed to load, is used as given; with none, the network context looks for one in
// folders.
DesktopState new_desktop_state(
    std::optional<std::expected<network::ServiceConfig, std::string>> service_config,
    const network::ServiceConfigFolders& folders) {
    DesktopState state;
    state.playback_agent = user_agent::new_playback_user_agent();
    state.native_log = diagnostics::new_native_diagnostic_log();
    state.launch_state = std::make_shared<launch_splash::LaunchState>();
    state.keep_awake = std::make_shared<shell_plugins::KeepAwakeState>();
    state.downloader_state = std::make_shared<downloads::DownloaderState>(state.playback_agent);
    state.network_context =
        service_config
            ? network::new_network_context(state.native_log, state.playback_agent, std::move(*service_config))
            : network::new_network_context(state.native_log, state.playback_agent, folders);
    std::optional<support::AesKey> image_key;
    // Only a configuration that loaded yields an image key. When the key cannot be derived, the
    // proxy runs without one and the warning says wrapped images cannot be shown. The proxy
    // context is built in either case.
    if (*state.network_context.service_config) {
        auto key = network::image_wrap_key(**state.network_context.service_config);
        if (key)
            image_key = *key;
        else
            support::logger()->warn("{}: wrapped images cannot be shown", key.error());
    }
    state.proxy_context = std::make_shared<media::ProxyContext>(state.playback_agent, image_key);
    state.player_state = std::make_shared<player::PlayerState>();
    return state;
}

namespace app {

namespace fs = std::filesystem;

namespace {

// Records kept while the application is built, before the log exists.
constexpr std::size_t kKeptRecordLimit = 64;

// Records kept for a log that never started (a start handed over, or one that ended before its
// set-up), written to standard error as the log would have written them.
void write_to_stderr(const support::KeptRecords& records) {
    // When nothing was kept, standard error is left untouched.
    if (records.empty())
        return;
    // Only records at warn and above are written, through a new stderr sink made for this call.
    support::write_kept_records({std::make_shared<spdlog::sinks::stderr_sink_mt>()}, spdlog::level::warn,
                                records);
}

// The program file, when the platform can tell: the service configuration is looked for beside it.
std::optional<fs::path> executable_of(platform::Platform& platform) {
    auto path = platform.executable_path();
    // The platform's error text is dropped here; nullopt stands for an unknown program file.
    if (!path)
        return std::nullopt;
    return *path;
}

void default_terminate(int code) {
    // Writes the log's pending tallies, flushes spdlog and every C stream, then ends with _Exit.
    // _Exit runs no destructors or atexit handlers, so tasks that are still running are not torn
    // down underneath them.
    support::write_log_tallies();
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(code);
}

// Whether the main window exists and can own a dialog.
std::optional<std::string> main_parent(App& app) {
    // Both the window and its web view must exist; otherwise the caller shows the dialog without a
    // parent.
    if (app.platform().window(platform::kMainWindowLabel) &&
        app.platform().webview(platform::kMainWindowLabel))
        return std::string(platform::kMainWindowLabel);
    return std::nullopt;
}

}  // namespace

// ---- the application handle ----------------------------------------------------------------------

App::App(platform::Platform& platform, manifest::ApplicationContext context, host::HostConfig host,
         AppOptions options)
    : platform_(platform),
      context_(std::move(context)),
      host_(host),
      folders_{[this] { return data_root(); }, [this] { return local_root(); },
               std::string(host_.storage_namespace)},
      options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &support::system_clock()),
      facts_{*clock_, clock_->now(), folders_,
             support::ProgramIdentity{context_.product_name(), context_.configuration.identifier,
                                      context_.version()}},
      desktop_state_(new_desktop_state(options_.service_config,
                                       network::service_config_folders(executable_of(platform)))),
      preferences_(preferences::PreferencesLocation{folders_, host}),
      resource_updater_(resource_update::UpdaterConfig{folders_, bridge::document().sdkBuild,
                                                       options_.pack_download_limit}),
      windows_{platform_,
               {window_memory_, preferences_},
               facts_,
               [this] { return bridge::runtime_init_script(contract_); },
               [this] { arm_boot_watchdog(); },
               [this]() -> std::expected<void, std::string> {
                   // Scheduling the player's prewarm cannot fail from this callback's side, so it
                   // always answers success.
                   player::schedule_player_prewarm(player_deps(), *desktop_state_.launch_state);
                   return {};
               },
               [this](std::shared_ptr<platform::Webview> player, player::HideAnswer then) {
                   player::hide_player_singleton(player_deps(), std::move(player), std::move(then));
               },
               std::nullopt},
      runtime_(options_.workers, options_.blocking_limit, options_.blocking_idle) {
    // Set in the body, after options_ is in place, so that every later call through
    // options_.terminate has a target.
    if (!options_.terminate)
        options_.terminate = default_terminate;
    // contract_ is assigned only once every member exists, because program_contract receives the
    // whole App. The window set's init-script callback reads contract_ when it runs, not when the
    // App is constructed.
    contract_ = commands::program_contract(*this);
    // The dispatcher is built last, from the command rows of the finished App. build_and_run_app
    // later hands it to the platform.
    commands_ = std::make_unique<commands::CommandDispatcher>(
        platform_, runtime_, facts_, context_.command_authority, commands::command_rows(*this));
}

App::~App() {
    (void)shut_down();
}

bool App::shut_down() {
    {
        std::lock_guard lock(exit_mutex_);
        // A later call skips the work and returns the drain result the first call recorded.
        if (shut_down_)
            return drained_;
        shut_down_ = true;
    }
    // Stop is requested before anything is torn down, so waits that were given the stop token,
    // such as the web-view cache clear, end early.
    stop_.request_stop();
    // Running downloads use the preferences and the platform: end them while both are still here.
    if (desktop_state_.downloader_state)
        desktop_state_.downloader_state->shutdown();
    {
        std::lock_guard lock(watchdog_mutex_);
        // Guarded by watchdog_mutex_ because arm_boot_watchdog may store a new timer from another
        // thread.
        watchdog_.cancel();
    }
    desktop_state_.launch_state->end();
    // Waits up to shutdown_grace. false means some tasks are still running and still use the App.
    const bool drained = runtime_.shutdown(options_.shutdown_grace);
    if (!drained)
        support::logger()->warn("tasks still running at the end of the program are abandoned");
    std::lock_guard lock(exit_mutex_);
    drained_ = drained;
    return drained;
}

std::expected<fs::path, std::string> App::data_root() {
    // Example: a roaming folder B and the identifier X give B/X. An error from the platform is
    // returned as it is.
    VELUNE_ASSIGN_OR_RETURN(auto base, platform_.roaming_data_dir());
    return base / std::string(host_.identifier);
}

player::PlayerDeps App::player_deps() {
    // The agent is read through the shared pointer on each call, so the player sees a later
    // setPlaybackUserAgent.
    return {windows_, *desktop_state_.player_state,
            [agent = desktop_state_.playback_agent] { return user_agent::playback_user_agent(*agent); }};
}

launch_splash::SplashDeps App::splash_deps() {
    return {platform_, platform_, window_memory_, facts_, launch_splash::start_dismiss_thread};
}

network::NetworkDeps App::network_deps() {
    return network::NetworkDeps{facts_};
}

std::expected<fs::path, std::string> App::local_root() {
    // Same as data_root but under the platform's local data folder; log files and other local
    // state go here.
    VELUNE_ASSIGN_OR_RETURN(auto base, platform_.local_data_dir());
    return base / std::string(host_.identifier);
}

void App::exit(int code) {
    platform_.exit(code);
}

// While the loop runs, the request only sets restart_requested_ and asks the loop to exit with 0,
// and finish relaunches after the normal shutdown. Once on_loop_exit or finish has set
// loop_ended_, nothing would act on the flag, so the program relaunches and terminates right here.
void App::request_restart() {
    {
        std::lock_guard lock(exit_mutex_);
        if (!loop_ended_) {
            restart_requested_ = true;
            platform_.exit(0);
            return;
        }
    }
    // The loop can no longer take the request: restart now, without the exit handling.
    if (auto relaunched = platform_.relaunch(); !relaunched) {
        support::logger()->error("failed to restart the application: {}", relaunched.error());
        // A failed relaunch is logged and ends the program with code 1.
        options_.terminate(1);
        return;
    }
    options_.terminate(0);
}

void App::arm_boot_watchdog() {
    // The timer is made outside the lock and only storing it is guarded. The callback it is given
    // posts the recovery dialog.
    auto timer = boot::spawn_boot_watchdog(boot_guard_, *clock_, options_.boot_watchdog_limit,
                                           [this] { return post_recovery_dialog(*this); });
    std::lock_guard lock(watchdog_mutex_);
    watchdog_ = std::move(timer);
}

void App::on_loop_exit() {
    {
        std::lock_guard lock(exit_mutex_);
        // From here on, request_restart relaunches directly instead of leaving the restart to
        // finish.
        loop_ended_ = true;
    }
    window_state::save_window_layouts(platform_, layout_deps());
    // Quitting before the page judged its start is not a failed start: the pack is tried again.
    if (auto released = resource_update::release_unjudged_pack(resource_updater_, boot_guard_); !released)
        support::logger()->warn("failed to keep the untried resource pack: {}", released.error());
}

int App::finish(int loop_code) {
    // Example: with a restart requested during the loop, a successful relaunch gives 0 whatever
    // loop_code was, and a failed one gives 1. Without a restart, loop_code passes through
    // unchanged.
    bool restart = false;
    {
        std::lock_guard lock(exit_mutex_);
        loop_ended_ = true;
        restart = restart_requested_;
    }
    if (!restart)
        return loop_code;
    if (auto relaunched = platform_.relaunch(); !relaunched) {
        support::logger()->error("failed to restart the application: {}", relaunched.error());
        return 1;
    }
    return 0;
}

// ---- settings ------------------------------------------------------------------------------------

downloads::DirectoryDeps directory_deps(App& app) {
    return downloads::DirectoryDeps{app.facts(), &app.preferences(), downloads::volume_figures};
}

downloads::DownloadsDeps downloads_deps(App& app) {
    // The settings, memory-image and cache-clear hooks capture app by reference and read it only
    // when they are called.
    return downloads::DownloadsDeps{app.platform(),
                                    app.facts(),
                                    app.stop_token(),
                                    directory_deps(app),
                                    app.preferences(),
                                    [&app] { return desktop_settings(app); },
                                    app.desktop_state().downloader_state.get(),
                                    [&app] {
                                        // proxy_context may be empty, in which case there are no
                                        // memory images to clear.
                                        if (auto& proxy = app.desktop_state().proxy_context)
                                            proxy->clear_memory_images();
                                    },
                                    [&app] {
                                        // The app's stop token lets shutdown cancel the wait for
                                        // the main thread's answer.
                                        return shell_plugins::clear_main_webview_data(
                                            app.platform(), app.platform(), app.stop_token());
                                    }};
}

preferences::SettingsDeps settings_deps(App& app) {
    return preferences::SettingsDeps{app.facts(), bridge::document().sdkBuild,
                                     [&app]() -> std::expected<preferences::ResourceVersions, std::string> {
                                         // A failed state read is returned as the error. Otherwise
                                         // each slot that is present gives its version, and an
                                         // absent slot leaves that field at its default.
                                         VELUNE_ASSIGN_OR_RETURN(auto state,
                                                                 app.resource_updater().read_state());
                                         preferences::ResourceVersions versions;
                                         if (state.good)
                                             versions.good = state.good->version;
                                         if (state.testing)
                                             versions.testing = state.testing->version;
                                         if (state.pending)
                                             versions.pending = state.pending->version;
                                         return versions;
                                     }};
}

std::expected<nlohmann::json, std::string> desktop_settings(App& app) {
    return preferences::desktop_settings(app.preferences(), settings_deps(app));
}

// ---- recovery ------------------------------------------------------------------------------------

bool post_recovery_dialog(App& app) {
    // true only when the dialog was queued on the main thread; the dialog itself is shown later.
    return app.platform().run_on_main([&app] { show_recovery_dialog(app); }).has_value();
}

void queue_recovery_dialog(App& app) {
    // The posting step is handed to the boot guard rather than run here.
    boot::queue_recovery_dialog(app.boot_guard(), [&app] { return post_recovery_dialog(app); });
}

void show_recovery_dialog(App& app) {
    auto dialog = boot::recovery_dialog(app.product_name());
    // The dialog is owned by the main window only when that window and its web view both exist.
    dialog.parent = main_parent(app);
    app.platform().show_message(dialog, [&app](platform::MessageAnswer answer) {
        boot::RecoveryActions actions;
        // The answer handler gets callbacks for exit, for a restart through request_restart and
        // for a save-failure dialog. handle_recovery_answer chooses among them and is also given
        // the resource recovery to run.
        actions.exit = [&app](int code) { app.exit(code); };
        actions.restart = [&app] { app.request_restart(); };
        actions.show_save_failure = [&app](std::function<void()> on_closed) {
            // The save-failure dialog is posted to the main thread. When it cannot be queued,
            // on_closed runs at once so the recovery flow still goes on.
            auto shown = app.platform().run_on_main([&app, on_closed] {
                app.platform().show_message(boot::recovery_save_failure_dialog(app.product_name()),
                                            [on_closed](platform::MessageAnswer) { on_closed(); });
            });
            if (!shown)
                on_closed();
        };
        boot::handle_recovery_answer(
            answer, [&app] { return resource_update::apply_resource_recovery(app.resource_updater()); },
            actions);
    });
}

// ---- the program log -----------------------------------------------------------------------------

void silence_program_log() {
    // Every record is dropped: the only sink is a null sink and the level is off.
    support::install_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::off);
}

std::expected<void, std::string> start_program_log(const fs::path& local_root,
                                                   const support::KeptRecords& earlier) {
    const fs::path folder = local_root / std::string(kLogFolder);
    std::error_code error;
    // The error_code overload reports failure through error instead of throwing, and a folder that
    // already exists is not an error.
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(
            fmt::format("failed to create log directory {}: {}", folder.string(), error.message()));
    try {
        // Records go to standard output and to a private rotating file limited by kLogFileLimit.
        // The records kept from before set-up are written into the new sinks as they are
        // installed; a failure to open the file arrives as spdlog_ex.
        std::vector<spdlog::sink_ptr> sinks{
            std::make_shared<spdlog::sinks::stdout_sink_mt>(),
            std::make_shared<support::PrivateRotatingFileSink>(folder / std::string(kLogFileName),
                                                               kLogFileLimit),
        };
        support::install_log_sinks(sinks, spdlog::level::warn, earlier);
    } catch (const spdlog::spdlog_ex& e) {
        return std::unexpected(fmt::format("failed to open log file: {}", e.what()));
    }
    return {};
}

// ---- set-up ----

std::expected<void, std::string> setup_app(App& app, scheme::ResourcePackSlotRef slot) {
    // Before anything writes there: the roots hold pack keys, tokens and the log.
    std::vector<std::string> privacy_notes;
    // The privacy notes are gathered only when both roots resolve. They are collected before the
    // log exists and logged once it has started.
    if (auto data_root = app.data_root(), local_root = app.local_root(); data_root && local_root)
        privacy_notes = host::make_folders_private({*data_root, *local_root});
    // A preferences file that cannot be read leaves the defaults; its error is logged once the log runs.
    auto loaded = preferences::load_preferences(app.preferences());
    // A tray that cannot be created fails set-up before the log has started.
    VELUNE_RETURN_IF_ERROR(tray::create_tray(app));
    auto local_root = app.local_root();
    if (!local_root)
        return std::unexpected(fmt::format("failed to resolve log directory: {}", local_root.error()));
    // From here on warnings reach the log, and the preference error and privacy notes held back
    // above are written next.
    VELUNE_RETURN_IF_ERROR(start_program_log(*local_root, app.take_records_before_setup()));
    if (!loaded)
        support::logger()->warn("{}", loaded.error());
    for (const auto& note : privacy_notes)
        support::logger()->warn("{}", note);
    // The launch-screen settings are read from the cached app configuration before the main window
    // is built.
    auto settings =
        launch_splash::read_launch_screen_settings(network::read_cached_app_config(app.network_deps()));
    VELUNE_RETURN_IF_ERROR(build_main_window(app.windows()));
    // The launch sequence gets the same pack slot the scheme handler reads.
    return startup::start_launch_sequence(app, std::move(slot), settings);
}

void handle_setup_failure(App& app, const std::string& error) {
    // The failure is logged and shown as an error dialog, and any answer to it exits with code 1.
    support::logger()->error("error encountered during setup hook: {}", error);
    platform::MessageDialog dialog;
    dialog.title = app.product_name();
    dialog.message = error;
    dialog.kind = platform::MessageKind::Error;
    app.platform().show_message(dialog, [&app](platform::MessageAnswer) { app.exit(1); });
}

// ---- assembly and entry --------------------------------------------------------------------------

void handle_window_event(App& app, platform::Window& window, platform::WindowEvent& event) {
    // The player page that comes back is a new page: it has not asked for its request yet.
    if (event.kind == platform::WindowEvent::Kind::PageLost && window.label() == player::kPlayerLabel) {
        // ready is reset under the player state's mutex, so the player counts as not ready until
        // the new page makes its request.
        auto& state = *app.desktop_state().player_state;
        std::lock_guard lock(state.mutex);
        state.ready = false;
    }
    // Every event, including a PageLost on the player, then goes on to the window set.
    on_window_event(app.windows(), window, event);
}

int build_and_run_app(platform::Platform& platform, manifest::ApplicationContext context,
                      host::HostConfig host, AppOptions options) {
    // An invalid host configuration aborts before anything is built.
    if (auto valid = host::validate_host_config(host); !valid) {
        std::fprintf(stderr, "assertion failed: %s\n", valid.error().c_str());
        std::abort();
    }
    // What is logged while the application is built is kept and written once the log has started (or
    // to standard error, should this start end first): a service configuration refused and why, what
    // the single-instance guard does about odd files at its names.
    auto kept = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kKeptRecordLimit);
    // While App is built, only warnings and above are kept, and only the last kKeptRecordLimit
    // (64) of them.
    support::install_log_sinks({kept}, spdlog::level::warn);
    App app(platform, std::move(context), host, std::move(options));

    auto slot = std::make_shared<scheme::ResourcePackSlot>();
    // The init script links the installed style sheet only while the font route can serve it.
    bridge::set_font_stylesheet_probe([&platform] {
        return fonts::desktop_fonts_handler(platform.executable_path(), fonts::kFontStylesheetPath)
            .has_value();
    });
    platform.enable_link_handler([&app](const std::string& url) { opener::open_link(app, url); });
    platform.set_event_handler([&app](platform::Window& window, platform::WindowEvent& event) {
        handle_window_event(app, window, event);
    });
    platform.set_command_handler(app.command_dispatcher());

    // Building the application: the single-instance guard acts first, so a second start ends here.
    auto key = app.data_root();
    // Without a data root there is no guard key. The kept records go to standard error and the
    // program ends with 101.
    if (!key) {
        support::set_log_level(spdlog::level::off);
        write_to_stderr(kept->last_raw());
        std::fprintf(stderr, "error while building the Zephra desktop application: %s\n",
                     key.error().c_str());
        return 101;
    }
    // first is an error when the guard cannot be taken, false when another instance holds it (this
    // start then ends with 0), and true for the first instance. The callback restores the main
    // window when a later start is handed over to this one.
    auto first = platform.acquire_single_instance(
        *key, [&app](std::vector<std::string>, fs::path) { tray::restore_main_on_second_launch(app); });
    // What comes after the guard is not kept. The logger stays in place: the guard's own thread may
    // log through it from now on.
    support::set_log_level(spdlog::level::off);
    // The kept records move into App. setup_app replays them into the log, or they go to standard
    // error if the log never starts.
    app.keep_records_before_setup(kept->last_raw());
    if (!first) {
        write_to_stderr(app.take_records_before_setup());
        std::fprintf(stderr, "error while building the Zephra desktop application: %s\n",
                     first.error().c_str());
        return 101;
    }
    if (!*first) {
        write_to_stderr(app.take_records_before_setup());
        return 0;
    }
    // The scheme handler shares slot with setup_app and looks up the program file on each request.
    auto registered = platform.register_scheme(
        std::string(scheme::kScheme),
        [&platform, slot](const platform::SchemeRequest& request,
                          std::shared_ptr<platform::SchemeResponder> responder) {
            scheme::handle_scheme_request(*slot, platform.executable_path(), request, *responder);
        });
    if (!registered) {
        write_to_stderr(app.take_records_before_setup());
        std::fprintf(stderr, "error while building the Zephra desktop application: %s\n",
                     registered.error().c_str());
        return 101;
    }

    // Blocks until the event loop ends. Ready runs set-up; any other event counts as the loop's
    // exit.
    int code = platform.run([&app, slot](platform::RunEvent event) {
        if (event == platform::RunEvent::Ready) {
            if (auto ready = setup_app(app, slot); !ready)
                handle_setup_failure(app, ready.error());
        } else {
            app.on_loop_exit();
        }
    });
    // A start from now on is a program of its own, never handed to this one on its way out.
    platform.release_single_instance();
    // Set-up ended before the log started.
    write_to_stderr(app.take_records_before_setup());
    bridge::set_font_stylesheet_probe({});
    // shut_down runs before finish, so a restart starts only after downloads, the watchdog and the
    // runtime have stopped.
    const bool drained = app.shut_down();
    // What the log counted and has not written yet, before a restart starts a program that writes to
    // the same log.
    support::write_log_tallies();
    const int result = app.finish(code);
    // A task that did not end in time still uses the application: end here, before it is torn down.
    if (!drained)
        app.terminate(result);
    return result;
}

namespace {

using ContextBuild = std::function<std::expected<manifest::ApplicationContext, std::string>()>;

// Carries the build function in and the result out between this thread and the context thread.
// result stays an error until the build writes it.
struct ContextThread {
    const ContextBuild* build = nullptr;
    std::expected<manifest::ApplicationContext, std::string> result = std::unexpected(std::string());
};

void* context_thread_body(void* arg) {
    // Every exception except bad_alloc becomes an error result, so nothing thrown leaves the
    // thread's start routine.
    auto* thread = static_cast<ContextThread*>(arg);
    try {
        thread->result = (*thread->build)();
    } catch (const std::bad_alloc&) {
        // Exhausted memory stops the program at once, as everywhere else.
        std::abort();
    } catch (const std::exception& e) {
        thread->result = std::unexpected(std::string(e.what()));
    } catch (...) {
        thread->result = std::unexpected(std::string("unknown exception"));
    }
    return nullptr;
}

}  // namespace

std::expected<manifest::ApplicationContext, ContextFailure> build_context_on_thread(
    const ContextBuild& build) {
    // 8 * 1024 * 1024 = 8,388,608 bytes, the 8MiB named in the failure message.
    constexpr std::size_t kStack = 8 * 1024 * 1024;
    ContextThread context;
    context.build = &build;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStack);
    pthread_t thread;
    // context lives on this thread's stack. The join below makes sure the new thread is done with
    // it before it is read or destroyed.
    int error = pthread_create(&thread, &attributes, context_thread_body, &context);
    pthread_attr_destroy(&attributes);
    // pthread_create returns its error number instead of setting errno, and the number is turned
    // into text through the system category.
    if (error != 0) {
        return std::unexpected(
            ContextFailure{ContextFailure::Kind::NoThread,
                           fmt::format("unable to create thread with 8MiB stack: {}",
                                       std::error_code(error, std::system_category()).message())});
    }
    // This thread waits for the build to finish and does nothing in the meantime.
    pthread_join(thread, nullptr);
    if (!context.result)
        return std::unexpected(
            ContextFailure{ContextFailure::Kind::Failed, std::move(context.result.error())});
    return std::move(*context.result);
}

int run(platform::Platform& platform, AppOptions options) {
    // options.build_context, when given, replaces the generated context builder.
    const ContextBuild build =
        options.build_context ? options.build_context : ContextBuild(manifest::context_thread_main);
    auto context = build_context_on_thread(build);
    if (!context) {
        // A thread that could not start prints its message alone, while a failed build gets a
        // prefix; both end with 101.
        if (context.error().kind == ContextFailure::Kind::NoThread)
            std::fprintf(stderr, "%s\n", context.error().message.c_str());
        else
            std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                         context.error().message.c_str());
        return 101;
    }
    // The host configuration is always the program's own; it is not taken from options.
    return build_and_run_app(platform, std::move(*context), host::program_host_config(), std::move(options));
}

}  // namespace app
}  // namespace zephra_desktop
