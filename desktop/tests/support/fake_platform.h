#pragma once
// An in-process platform for tests: windows are plain records, monitors are scripted, every call is
// logged, dialogs are answered by script, time moves only when the test advances it.
//
// The thread that builds the fake (or calls run()) is the main thread: `run_on_main` runs tasks at
// once there and queues them from any other thread until `run_posted()`; once `end_loop()` was
// called posting fails. Window and web-view calls from other threads are refused, as the real
// backend refuses them. Failures are injected per operation name ("show", "is_visible", ...).
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/last_request.h"
#include "platform/platform.h"
#include "platform/window_work_queue.h"
#include "support/runtime.h"

namespace spdlog {
class logger;
}

namespace zephra_desktop::testing {

class FakePlatform;

// Captures the records of one log target ("zephra_desktop::window_state") as "level: message" lines
// while it lives.
class LogCapture {
  public:
    explicit LogCapture(std::string target);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines() const;
    // Lines containing `text`.
    std::size_t count(const std::string& text) const;

  private:
    std::string target_;
    std::shared_ptr<void> sink_;
    std::shared_ptr<spdlog::logger> logger_;
};

// The lines one under the other, each ending in a line break: how a failed assertion shows them.
std::string joined_lines(const std::vector<std::string>& lines);

// Operation name -> error text; an operation fails while its name is present.
class FailureSwitch {
  public:
    void set(const std::string& op, std::string error = "injected failure") {
        failures_[op] = std::move(error);
    }
    void clear(const std::string& op) { failures_.erase(op); }
    std::expected<void, std::string> check(const std::string& op) const;

  private:
    std::map<std::string, std::string> failures_;
};

class FakeWindow : public platform::Window {
  public:
    FakeWindow(FakePlatform& platform, platform::WindowOptions options);

    const std::string& label() const override { return options.label; }
    platform::Result<bool> is_visible() override;
    platform::Result<bool> is_minimized() override;
    platform::Result<bool> is_maximized() override;
    platform::Result<bool> is_fullscreen() override;
    platform::Result<bool> is_focused() override;
    platform::Result<bool> is_decorated() override;
    platform::Result<bool> is_resizable() override;
    platform::Result<bool> is_maximizable() override;
    platform::Result<double> scale_factor() override;
    platform::Result<platform::PhysicalSize> inner_size() override;
    platform::Result<platform::PhysicalSize> outer_size() override;
    platform::Result<std::optional<platform::PhysicalPosition>> outer_position() override;
    platform::Result<std::optional<platform::Monitor>> current_monitor() override;
    platform::Result<std::optional<platform::Monitor>> primary_monitor() override;
    platform::Result<std::vector<platform::Monitor>> available_monitors() override;
    platform::Result<void> show() override;
    platform::Result<void> hide() override;
    platform::Result<void> set_focus() override;
    platform::Result<void> minimize() override;
    platform::Result<void> unminimize() override;
    platform::Result<void> set_fullscreen(bool fullscreen) override;
    platform::Result<void> set_resizable(bool resizable) override;
    platform::Result<void> set_min_inner_size(std::optional<platform::LogicalSize> size) override;
    platform::Result<void> set_outer_position(platform::PhysicalPosition position) override;
    platform::Result<void> set_inner_size(platform::LogicalSize size) override;
    platform::Result<void> send_system_command(platform::SystemCommand command) override;
    platform::Result<void> start_dragging() override;  // recorded as "{label}.start_dragging"
    void apply_border_policy() override;
    platform::Result<void> apply_backdrop(platform::Rgba tint) override;
    platform::Result<void> show_splash(const platform::SplashContent& content) override;
    platform::Result<void> raise_splash() override;
    platform::Result<void> remove_splash() override;
    void add_listener(Listener listener) override;
    // At once unless a state request waits for the fake window manager (FakePlatform::window_manager_lag).
    void when_settled(platform::Task then) override;

    // Delivers an event as the windowing system would: this window's listeners, then the
    // application-wide handler. Gives whether the close was prevented.
    bool fire(platform::WindowEvent event);
    // A fullscreen change the window manager makes, asked for or of its own accord (its fullscreen
    // key): the new state, then its FullscreenChanged report when it differs from the old one. A
    // change that grants a request after a later one asked otherwise is then asked back, as the
    // backend does (platform::LastRequest), recorded as "{label}.set_fullscreen({state}) again".
    void apply_fullscreen(bool on);

    // The scale factor: `scale` when set, else the current monitor's, else 1.
    double effective_scale() const;
    std::optional<platform::Monitor> monitor_at_position() const;

    platform::WindowOptions options;  // as built
    bool visible = false;
    bool minimized = false;
    bool maximized = false;
    bool fullscreen = false;
    bool focused = false;
    bool resizable = true;
    bool gone = false;  // the native window was destroyed
    std::optional<double> scale;
    platform::PhysicalSize inner;
    platform::PhysicalSize frame;         // outer size minus inner size
    platform::PhysicalPosition position;  // places the window on its monitor even while unknown
    bool position_known = true;           // false: outer_position answers nothing, as on Wayland
    std::optional<platform::LogicalSize> min_inner;
    std::optional<platform::SplashContent> splash;
    bool splash_on_top = false;
    int border_policy_count = 0;
    std::optional<platform::Rgba> backdrop;
    FailureSwitch failures;
    // How often each state query ("is_fullscreen", ...) was answered on the main thread.
    std::map<std::string, int> queries;
    std::vector<Listener> listeners;

    // Requests the window manager has not answered yet, and what waits for them.
    std::vector<platform::Task> pending_changes;
    // Requests whose bound has passed: nothing waits for them, but the window manager still applies
    // them (before the pending ones) when it answers.
    std::vector<platform::Task> late_changes;
    std::deque<platform::Task> settled_waiters;
    // Runs the waiters in order while nothing is pending; one that asks for more holds the rest.
    void run_settled();

  private:
    platform::Result<void> op(const std::string& name);
    // A state change the window manager makes: at once, or when answered under lag.
    void change(platform::Task apply);
    FakePlatform& platform_;
    platform::LastRequest fullscreen_requests_;
};

class FakeWebview : public platform::Webview {
  public:
    FakeWebview(FakePlatform& platform, FakeWindow& window, platform::WebviewOptions options);
    const std::string& label() const override { return options.label; }
    platform::Window& window() override { return window_; }
    platform::Result<void> set_bounds(platform::PhysicalPosition position,
                                      platform::PhysicalSize size) override;
    platform::Result<void> attach_content_sizing() override;
    platform::Result<void> set_focus() override;
    platform::Result<void> set_user_agent(const std::string& user_agent) override;
    platform::Result<void> clear_browsing_data() override;
    platform::Result<void> evaluate_script(const std::string& script) override;

    FakeWindow& fake_window() { return window_; }

    platform::WebviewOptions options;
    platform::PhysicalPosition bounds_position;
    platform::PhysicalSize bounds_size;
    bool content_sizing = false;
    int focus_count = 0;
    int clear_count = 0;
    std::vector<std::string> scripts;
    FailureSwitch failures;

  private:
    platform::Result<void> op(const std::string& name);
    FakePlatform& platform_;
    FakeWindow& window_;
};

struct EmittedEvent {
    std::string name;
    nlohmann::json payload;
    // The window whose page the event was sent to; empty: every page.
    std::string window;
};

struct MessageRequest {
    platform::MessageDialog dialog;
    platform::Dialogs::MessageCallback on_answer;
};

struct PickRequest {
    bool save = false;
    platform::FolderDialog folder;
    platform::SaveDialog file;
    platform::Dialogs::PickCallback on_answer;
};

// Stands for the processes of one machine: fakes that share a registry hand a second start over to
// the one that took the key first, on that one's main thread, as separate processes would.
class FakeInstanceRegistry {
  public:
    struct Holder {
        FakePlatform* platform = nullptr;
        platform::SingleInstance::SecondStart on_second_start;
    };
    std::mutex mutex;
    std::map<std::filesystem::path, Holder> holders;
};

class FakePlatform : public platform::Platform {
  public:
    FakePlatform();
    ~FakePlatform() override;

    // MainThread
    platform::Result<void> run_on_main(platform::Task task) override;
    bool is_main_thread() const override;
    // EventLoop
    int run(std::function<void(platform::RunEvent)> on_event) override;
    void exit(int code) override;
    void restart() override;
    platform::Result<void> relaunch() override;  // fails while "relaunch" is switched on in `failures`
    // WindowSystem
    platform::Result<std::shared_ptr<platform::Window>> create_window(
        const platform::WindowOptions& options) override;
    platform::Result<std::shared_ptr<platform::Webview>> attach_webview(
        platform::Window& window, const platform::WebviewOptions& options,
        platform::PhysicalPosition position, platform::PhysicalSize size) override;
    std::shared_ptr<platform::Window> window(const std::string& label) override;
    std::shared_ptr<platform::Webview> webview(const std::string& label) override;
    std::vector<std::shared_ptr<platform::Window>> windows() override;
    // Records the event with the pages it is sent to ("emit {name}", or "emit {name} to {window}").
    platform::Result<void> emit(const platform::PageEvent& event, const nlohmann::json& payload) override;
    void set_event_handler(EventHandler handler) override;
    // Records "load_stopped_pages_again".
    platform::Result<void> load_stopped_pages_again() override;
    // Runs at once on an idle queue; refused pieces are dropped once end_loop() was called.
    void queue_window_work(WindowWork work, WorkOrder order) override;
    // SchemeRegistry
    platform::Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override;
    // CommandChannel
    void set_command_handler(platform::CommandHandler& handler) override;
    // Dialogs
    void show_message(const platform::MessageDialog& dialog, MessageCallback on_answer) override;
    void pick_folder(const platform::FolderDialog& dialog, PickCallback on_answer) override;
    void save_file(const platform::SaveDialog& dialog, PickCallback on_answer) override;
    // Tray
    platform::Result<void> create_tray(platform::TrayOptions options) override;
    // Gives `tray_icon_visible`, whether or not a tray was created (window tests need none).
    bool tray_icon_shown() override;
    // SingleInstance
    platform::Result<bool> acquire_single_instance(const std::filesystem::path& key,
                                                   SecondStart on_second_start) override;
    // Gives the key up in the registry (when one is shared) and records "release_single_instance".
    void release_single_instance() override;
    // Opener
    platform::Result<void> open_url(const std::string& url) override;
    void enable_link_handler(LinkOpener open) override;
    // HostFolders
    platform::Result<std::filesystem::path> roaming_data_dir() override;
    platform::Result<std::filesystem::path> local_data_dir() override;
    platform::Result<std::filesystem::path> executable_path() override;
    std::vector<std::string> args() override;
    // KeepAwake
    platform::Result<void> set_keep_awake(bool on) override;

    // ---- test controls ----
    // Runs the tasks posted from other threads, in order, on the calling (main) thread. Gives how many ran.
    int run_posted();
    std::size_t posted_count();
    // After this, run_on_main fails and posted tasks are dropped.
    void end_loop();
    // Waits (a few seconds at most) until at least `count` tasks were posted from other threads.
    bool wait_posted(std::size_t count);
    // Waits (a few seconds at most) until run() has made its thread the main thread.
    bool wait_loop_running();

    std::shared_ptr<FakeWindow> fake_window(const std::string& label);
    std::shared_ptr<FakeWebview> fake_webview(const std::string& label);
    // With `window_manager_lag` set, minimize, unminimize, set_fullscreen and send_system_command
    // change nothing until the window manager answers: every window's pending changes are applied
    // in order, then its when_settled continuations run. Gives whether anything was pending.
    bool answer_window_manager();
    // The bound passes without an answer: pending changes are dropped, the continuations run.
    void pass_window_bound();
    // The bound passes while the window manager is still busy: the continuations run with the state
    // as it is, and the pending changes become late ones, which a later answer_window_manager()
    // applies but which hold no continuation.
    void pass_window_bound_before_answer();

    // Delivers an event to the window `label` (see FakeWindow::fire).
    bool fire(const std::string& label, platform::WindowEvent event);

    // Answers dialogs: a scripted answer is used by the next request of its kind; without one the
    // request waits in `messages` / `picks` until `answer_message` / `answer_pick`. Answers run on a
    // short-lived thread, which is joined before the call returns.
    void script_message_answer(platform::MessageAnswer answer);
    void script_pick_answer(std::optional<platform::PickedLocation> answer);
    void answer_message(std::size_t index, platform::MessageAnswer answer);
    void answer_pick(std::size_t index, std::optional<platform::PickedLocation> answer);
    // Drops a waiting request's callback without calling it (the facility lost the answer).
    void drop_message(std::size_t index);

    // Scheme and command drivers.
    platform::SchemeResponse request_scheme(const std::string& scheme, platform::SchemeRequest request);
    struct CommandOutcome {
        bool settled = false;
        bool resolved = false;
        nlohmann::json value;
    };
    // A reply that fills `outcome` in once, for commands a test builds itself.
    static std::shared_ptr<platform::CommandReply> capturing_reply(std::shared_ptr<CommandOutcome> outcome);
    // Invokes a command as a page of window `label` would; the outcome fills in once the reply settles.
    std::shared_ptr<CommandOutcome> invoke(const std::string& label, const std::string& command,
                                           nlohmann::json payload,
                                           std::string page_url = "zephra://localhost/index.html",
                                           bool top_frame = true);

    // Recorded calls ("main.show", "create_window main", "emit desktop-player-open", ...), in order.
    std::vector<std::string> calls();
    void clear_calls();
    void record(std::string call);
    std::vector<EmittedEvent> emitted();
    std::vector<std::string> emitted_names();

    // The time source handed to code under test; moves only when the test advances it.
    support::ManualClock clock;

    // Scripted facts.
    std::vector<platform::Monitor> monitors;
    std::size_t primary = 0;  // index into monitors; out of range: no primary monitor
    // Platform-level operations: "create_window", "attach_webview", "emit" (every event) or
    // "emit {event}" (that event only), ...
    FailureSwitch failures;
    std::optional<std::filesystem::path> roaming_dir;
    std::optional<std::filesystem::path> local_dir;
    std::filesystem::path executable = "/opt/velune/velune_desktop";
    std::vector<std::string> program_args;
    bool other_instance_running = false;
    // The window manager answers state requests only through answer_window_manager().
    bool window_manager_lag = false;
    // Whether the desktop shows the tray icon (false: no StatusNotifier host).
    bool tray_icon_visible = true;
    // When set, acquire_single_instance goes through it (and `other_instance_running` is not read).
    std::shared_ptr<FakeInstanceRegistry> instance_registry;
    // Warnings acquire_single_instance logs first, as the real guard does about odd files at its names.
    std::vector<std::string> instance_warnings;

    // Records.
    std::optional<int> exit_code;
    bool restart_requested = false;
    int relaunch_count = 0;  // successful relaunches
    std::vector<MessageRequest> messages;
    std::vector<PickRequest> picks;
    std::optional<platform::TrayOptions> tray;
    std::vector<std::string> opened_urls;
    LinkOpener link_opener;  // set by enable_link_handler
    std::optional<std::filesystem::path> instance_key;
    SecondStart second_start;
    std::vector<bool> keep_awake;
    std::map<std::string, SchemeHandler> schemes;
    platform::CommandHandler* command_handler = nullptr;
    EventHandler event_handler;

  private:
    // Keeps a dialog request; answers it at once when an answer was scripted.
    void add_pick(PickRequest request);

    std::thread::id main_thread_;
    std::mutex mutex_;  // posted tasks, call log, events, loop state
    std::condition_variable wake_;
    std::deque<platform::Task> posted_;
    bool loop_ended_ = false;
    bool loop_running_ = false;
    bool exit_requested_ = false;
    std::vector<std::string> calls_;
    std::vector<EmittedEvent> emitted_;
    std::deque<platform::MessageAnswer> scripted_messages_;
    std::deque<std::optional<platform::PickedLocation>> scripted_picks_;
    std::vector<std::shared_ptr<FakeWindow>> windows_;
    std::vector<std::shared_ptr<FakeWebview>> webviews_;
    platform::WindowWorkQueue window_work_{[this] { return windows(); }};
};

}  // namespace zephra_desktop::testing
