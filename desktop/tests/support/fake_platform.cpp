/*
 * Implements the platform interface in memory for tests: windows, webviews, an event loop,
 * dialogs, a tray, custom schemes, page commands and single-instance locking. Most calls append a
 * text line to calls_ through record and consult a FailureSwitch, so tests can read the call order
 * and make a named operation fail. Window state changes go through FakeWindow::change; when
 * window_manager_lag is set, they wait in pending_changes until the test calls
 * answer_window_manager or one of the pass_window_bound variants. Tasks from other threads queue
 * in posted_ and run on the main thread inside run or run_posted, and dialogs wait for a scripted
 * or explicit answer.
 */
#include "support/fake_platform.h"

#include <fmt/format.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>

#include "support/log.h"

namespace zephra_desktop::testing {

using platform::Result;

namespace {

// Returned by the window and webview calls below that check is_main_thread, which compares against
// the thread that built the platform or most recently entered run.
constexpr const char* kNotOnMain = "window calls must be made on the main thread";

}  // namespace

// Looks up the exact operation name, so a failure set for "emit" is separate from one set for
// "emit progress". With no entry the call succeeds.
std::expected<void, std::string> FailureSwitch::check(const std::string& op) const {
    auto it = failures_.find(op);
    if (it == failures_.end()) {
        return {};
    }
    return std::unexpected(it->second);
}

// ---- LogCapture ----

LogCapture::LogCapture(std::string target) : target_(std::move(target)) {
    // The ring keeps the last 512 formatted lines and drops older ones. With this pattern a
    // warning reads "warning: text", which is what lines and count match against.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512);
    sink->set_pattern("%l: %v");
    sink_ = sink;
    logger_ = std::make_shared<spdlog::logger>(target_, sink);
    logger_->set_level(spdlog::level::trace);
    // spdlog::register_logger throws when a logger of that name is already registered, so any
    // earlier one is dropped first.
    spdlog::drop(target_);
    spdlog::register_logger(logger_);
}

// Unregisters the target so a later capture can register the same name again.
LogCapture::~LogCapture() {
    spdlog::drop(target_);
}

// Formatted lines end with the line break the sink appends, so trailing '\n' and '\r' are removed
// before tests compare them.
std::vector<std::string> LogCapture::lines() const {
    auto lines = std::static_pointer_cast<spdlog::sinks::ringbuffer_sink_mt>(sink_)->last_formatted();
    for (auto& line : lines) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
    }
    return lines;
}

// Counts lines containing text, not occurrences: a line that holds text twice adds one.
std::size_t LogCapture::count(const std::string& text) const {
    std::size_t n = 0;
    for (const auto& line : lines()) {
        n += line.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

// Puts "\n" after every line, including the last. An empty vector gives "".
std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// ---- FakeWindow ----

FakeWindow::FakeWindow(FakePlatform& platform, platform::WindowOptions opts)
    : options(std::move(opts)), platform_(platform) {
    visible = options.visible;
    // A window created hidden never starts focused, whatever the options ask.
    focused = options.focused && options.visible;
    resizable = options.resizable;
    min_inner = options.min_inner_size;
    std::optional<platform::Monitor> primary;
    // An out-of-range primary index means no primary monitor: the scale stays 1.0 and the position
    // is left at its default.
    if (platform_.primary < platform_.monitors.size()) {
        primary = platform_.monitors[platform_.primary];
    }
    // Options hold a logical size: 800x600 at scale 1.5 becomes an inner size of 1200x900 physical
    // pixels.
    double s = primary ? primary->scale_factor : 1.0;
    inner = {static_cast<std::uint32_t>(std::lround(options.inner_size.width * s)),
             static_cast<std::uint32_t>(std::lround(options.inner_size.height * s))};
    if (primary) {
        position = primary->work_area_position;
        // Signed 64-bit math lets a window wider than the work area get a negative offset.
        // Example: a 1920-wide work area and a 1216-wide outer size move x right by 352.
        if (options.center) {
            auto w = static_cast<std::int64_t>(inner.width + frame.width);
            auto h = static_cast<std::int64_t>(inner.height + frame.height);
            position.x +=
                static_cast<std::int32_t>((static_cast<std::int64_t>(primary->work_area_size.width) - w) / 2);
            position.y += static_cast<std::int32_t>(
                (static_cast<std::int64_t>(primary->work_area_size.height) - h) / 2);
        }
    }
}

// The call is recorded before any check, so off-thread and failed calls still show in calls(). The
// thread check comes before the failure switch.
Result<void> FakeWindow::op(const std::string& name) {
    platform_.record(label() + "." + name);
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check(name); !ok) {
        return std::unexpected(ok.error());
    }
    return {};
}

// Queries count calls in queries by method name but, unlike op, record nothing in calls(). A call
// made off the main thread returns before it is counted.
#define FAKE_QUERY(type, method, expr)                \
    Result<type> FakeWindow::method() {               \
        if (!platform_.is_main_thread()) {            \
            return std::unexpected(kNotOnMain);       \
        }                                             \
        ++queries[#method];                           \
        if (auto ok = failures.check(#method); !ok) { \
            return std::unexpected(ok.error());       \
        }                                             \
        return expr;                                  \
    }

// outer_size adds frame to inner, outer_position stays empty until position_known is set, and
// scale_factor follows effective_scale.
FAKE_QUERY(bool, is_visible, visible)
FAKE_QUERY(bool, is_minimized, minimized)
FAKE_QUERY(bool, is_maximized, maximized)
FAKE_QUERY(bool, is_fullscreen, fullscreen)
FAKE_QUERY(bool, is_focused, focused)
FAKE_QUERY(bool, is_decorated, options.decorations)
FAKE_QUERY(bool, is_resizable, resizable)
FAKE_QUERY(bool, is_maximizable, options.maximizable)
FAKE_QUERY(double, scale_factor, effective_scale())
FAKE_QUERY(platform::PhysicalSize, inner_size, inner)
FAKE_QUERY(platform::PhysicalSize, outer_size,
           (platform::PhysicalSize{inner.width + frame.width, inner.height + frame.height}))
FAKE_QUERY(std::optional<platform::PhysicalPosition>, outer_position,
           position_known ? std::optional(position) : std::nullopt)
FAKE_QUERY(std::optional<platform::Monitor>, current_monitor, monitor_at_position())
FAKE_QUERY(std::vector<platform::Monitor>, available_monitors, platform_.monitors)
#undef FAKE_QUERY

Result<std::optional<platform::Monitor>> FakeWindow::primary_monitor() {
    // Unlike the macro queries, this one is not counted in queries.
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("primary_monitor"); !ok) {
        return std::unexpected(ok.error());
    }
    if (platform_.primary < platform_.monitors.size()) {
        return platform_.monitors[platform_.primary];
    }
    return std::nullopt;
}

// An explicit scale override wins, then the monitor under the window, then 1.0.
double FakeWindow::effective_scale() const {
    if (scale) {
        return *scale;
    }
    if (auto monitor = monitor_at_position()) {
        return monitor->scale_factor;
    }
    return 1.0;
}

// Right and bottom edges are exclusive. Example: a window at (-200,100) with a 1000x600 outer size
// misses the corner test for a monitor at (0,0) sized 1920x1080 and overlaps it by 800*600 =
// 480000. A tie keeps the earlier monitor, and no overlap at all gives nullopt.
std::optional<platform::Monitor> FakeWindow::monitor_at_position() const {
    // The monitor holding the top-left corner, else the one the window overlaps most.
    const std::int64_t left = position.x;
    const std::int64_t top = position.y;
    const std::int64_t right = left + inner.width + frame.width;
    const std::int64_t bottom = top + inner.height + frame.height;
    std::optional<platform::Monitor> best;
    std::int64_t best_overlap = 0;
    for (const auto& monitor : platform_.monitors) {
        const std::int64_t m_left = monitor.work_area_position.x;
        const std::int64_t m_top = monitor.work_area_position.y;
        const std::int64_t m_right = m_left + monitor.work_area_size.width;
        const std::int64_t m_bottom = m_top + monitor.work_area_size.height;
        if (left >= m_left && top >= m_top && left < m_right && top < m_bottom) {
            return monitor;
        }
        const std::int64_t overlap =
            std::max<std::int64_t>(0, std::min(right, m_right) - std::max(left, m_left)) *
            std::max<std::int64_t>(0, std::min(bottom, m_bottom) - std::max(top, m_top));
        if (overlap > best_overlap) {
            best_overlap = overlap;
            best = monitor;
        }
    }
    return best;
}

Result<void> FakeWindow::show() {
    auto r = op("show");
    if (r) {
        visible = true;
    }
    return r;
}

Result<void> FakeWindow::hide() {
    auto r = op("hide");
    if (r) {
        visible = false;
        focused = false;
    }
    return r;
}

Result<void> FakeWindow::set_focus() {
    auto r = op("set_focus");
    if (r) {
        // Clears focus on every window, including this one, before focusing this window, so at
        // most one stays focused.
        for (auto& other : platform_.windows()) {
            static_cast<FakeWindow&>(*other).focused = false;
        }
        focused = true;
    }
    return r;
}

// With window_manager_lag set, the change waits in pending_changes until answer_window_manager
// applies it or pass_window_bound discards it. Otherwise it applies at once.
void FakeWindow::change(platform::Task apply) {
    if (platform_.window_manager_lag) {
        pending_changes.push_back(std::move(apply));
    } else {
        apply();
    }
}

void FakeWindow::when_settled(platform::Task then) {
    // Runs at once only when nothing is pending and no earlier waiter is queued, so waiters always
    // run in the order they were added.
    if (gone || (pending_changes.empty() && settled_waiters.empty())) {
        then();
        return;
    }
    settled_waiters.push_back(std::move(then));
}

void FakeWindow::run_settled() {
    // Drains waiters in FIFO order. If a waiter queues a new lagged change, the loop stops and the
    // remaining waiters wait for that change too.
    while ((gone || pending_changes.empty()) && !settled_waiters.empty()) {
        auto then = std::move(settled_waiters.front());
        settled_waiters.pop_front();
        then();
    }
}

Result<void> FakeWindow::minimize() {
    auto r = op("minimize");
    // The call is recorded and checked now, but with lag the minimized flag only changes when the
    // window manager answers.
    if (r) {
        change([this] {
            minimized = true;
            focused = false;
        });
    }
    return r;
}

Result<void> FakeWindow::unminimize() {
    auto r = op("unminimize");
    if (r) {
        change([this] { minimized = false; });
    }
    return r;
}

Result<void> FakeWindow::set_fullscreen(bool on) {
    platform_.record(fmt::format("{}.set_fullscreen({})", label(), on));
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("set_fullscreen"); !ok) {
        return std::unexpected(ok.error());
    }
    // Hands the request and the current clock time to fullscreen_requests_, which apply_fullscreen
    // consults when the state actually changes.
    fullscreen_requests_.asked(on, platform_.clock.now());
    change([this, on] { apply_fullscreen(on); });
    return {};
}

void FakeWindow::apply_fullscreen(bool on) {
    // A grant that matches the current state fires no FullscreenChanged event.
    if (fullscreen == on) {
        return;
    }
    fullscreen = on;
    platform::WindowEvent changed{platform::WindowEvent::Kind::FullscreenChanged};
    changed.fullscreen = on;
    fire(changed);
    // As the backend does: a late grant that a later request contradicted is undone.
    if (auto again = fullscreen_requests_.reported(on, platform_.clock.now()); again && !gone) {
        platform_.record(fmt::format("{}.set_fullscreen({}) again", label(), *again));
        change([this, again = *again] { apply_fullscreen(again); });
    }
}

Result<void> FakeWindow::set_resizable(bool on) {
    auto r = op("set_resizable");
    if (r) {
        resizable = on;
    }
    return r;
}

Result<void> FakeWindow::set_min_inner_size(std::optional<platform::LogicalSize> size) {
    // Recorded as, for example, "main.set_min_inner_size(800x600)", or "(none)" when the minimum
    // is removed.
    platform_.record(size ? fmt::format("{}.set_min_inner_size({}x{})", label(), size->width, size->height)
                          : label() + ".set_min_inner_size(none)");
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("set_min_inner_size"); !ok) {
        return std::unexpected(ok.error());
    }
    min_inner = size;
    return {};
}

Result<void> FakeWindow::set_outer_position(platform::PhysicalPosition p) {
    platform_.record(fmt::format("{}.set_outer_position({},{})", label(), p.x, p.y));
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("set_outer_position"); !ok) {
        return std::unexpected(ok.error());
    }
    position = p;
    return {};
}

Result<void> FakeWindow::set_inner_size(platform::LogicalSize size) {
    platform_.record(fmt::format("{}.set_inner_size({}x{})", label(), size.width, size.height));
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("set_inner_size"); !ok) {
        return std::unexpected(ok.error());
    }
    // Uses the scale at the current position, so moving the window to another monitor first
    // changes the result: 800x600 at scale 2.0 gives 1600x1200.
    double s = effective_scale();
    inner = {static_cast<std::uint32_t>(std::lround(size.width * s)),
             static_cast<std::uint32_t>(std::lround(size.height * s))};
    return {};
}

Result<void> FakeWindow::send_system_command(platform::SystemCommand command) {
    bool maximize = command == platform::SystemCommand::Maximize;
    platform_.record(label() + (maximize ? ".system_maximize" : ".system_restore"));
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("send_system_command"); !ok) {
        return std::unexpected(ok.error());
    }
    // The gone check comes after the failure switch, so an injected failure takes precedence over
    // the "no longer available" error.
    if (gone) {
        return std::unexpected(std::string("window is no longer available"));
    }
    // Either command shows a minimised window first, as the system menu's do.
    change([this, maximize] {
        minimized = false;
        maximized = maximize;
    });
    return {};
}

Result<void> FakeWindow::start_dragging() {
    return op("start_dragging");
}

void FakeWindow::apply_border_policy() {
    // Performs no thread or failure check: it only records the call and counts it.
    platform_.record(label() + ".apply_border_policy");
    ++border_policy_count;
}

Result<void> FakeWindow::apply_backdrop(platform::Rgba tint) {
    auto r = op("apply_backdrop");
    if (r) {
        backdrop = tint;
    }
    return r;
}

Result<void> FakeWindow::show_splash(const platform::SplashContent& content) {
    auto r = op("show_splash");
    if (r) {
        splash = content;
        splash_on_top = true;
    }
    return r;
}

Result<void> FakeWindow::raise_splash() {
    auto r = op("raise_splash");
    // With no splash shown, the call is still recorded and succeeds but changes nothing.
    if (r && splash) {
        splash_on_top = true;
    }
    return r;
}

Result<void> FakeWindow::remove_splash() {
    auto r = op("remove_splash");
    if (r) {
        splash.reset();
        splash_on_top = false;
    }
    return r;
}

void FakeWindow::add_listener(Listener listener) {
    platform_.record(label() + ".add_listener");
    listeners.push_back(std::move(listener));
}

bool FakeWindow::fire(platform::WindowEvent event) {
    // Listeners added during this event are not called for it.
    auto copy = listeners;  // a listener may add another
    for (auto& listener : copy) {
        listener(*this, event);
    }
    if (platform_.event_handler) {
        platform_.event_handler(*this, event);
    }
    // Returns prevent_close after every listener, and then the platform handler, has seen the
    // event.
    return event.prevent_close;
}

// ---- FakeWebview ----

FakeWebview::FakeWebview(FakePlatform& platform, FakeWindow& window, platform::WebviewOptions opts)
    : options(std::move(opts)), platform_(platform), window_(window) {}

Result<void> FakeWebview::op(const std::string& name) {
    // Webview calls are recorded with a "webview " prefix so they can be told apart from window
    // calls with the same name.
    platform_.record("webview " + label() + "." + name);
    if (!platform_.is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check(name); !ok) {
        return std::unexpected(ok.error());
    }
    return {};
}

Result<void> FakeWebview::set_bounds(platform::PhysicalPosition position, platform::PhysicalSize size) {
    auto r = op("set_bounds");
    if (r) {
        bounds_position = position;
        bounds_size = size;
    }
    return r;
}

Result<void> FakeWebview::attach_content_sizing() {
    auto r = op("attach_content_sizing");
    if (r) {
        content_sizing = true;
    }
    return r;
}

Result<void> FakeWebview::set_focus() {
    auto r = op("set_focus");
    if (r) {
        ++focus_count;
    }
    return r;
}

Result<void> FakeWebview::set_user_agent(const std::string& user_agent) {
    auto r = op("set_user_agent");
    if (r) {
        options.user_agent = user_agent;
    }
    return r;
}

Result<void> FakeWebview::clear_browsing_data() {
    auto r = op("clear_browsing_data");
    if (r) {
        ++clear_count;
    }
    return r;
}

Result<void> FakeWebview::evaluate_script(const std::string& script) {
    auto r = op("evaluate_script");
    if (r) {
        scripts.push_back(script);
    }
    return r;
}

// ---- FakePlatform ----

FakePlatform::FakePlatform() : main_thread_(std::this_thread::get_id()) {}

FakePlatform::~FakePlatform() {
    if (!instance_registry) {
        return;
    }
    // The process ends: its keys are free again.
    std::lock_guard lock(instance_registry->mutex);
    // Removes only the registry keys this platform holds, leaving keys held by other platforms
    // that share the registry.
    std::erase_if(instance_registry->holders,
                  [this](const auto& held) { return held.second.platform == this; });
}

Result<void> FakePlatform::run_on_main(platform::Task task) {
    {
        std::lock_guard lock(mutex_);
        // Once the loop has ended, tasks are refused, so callers can tell that their work will
        // never run.
        if (loop_ended_) {
            return std::unexpected(std::string("the event loop is no longer running"));
        }
        if (std::this_thread::get_id() != main_thread_) {
            // A task from another thread is queued and the run loop is woken. On the main thread
            // the task runs at once, after the lock is released, since tasks call record and other
            // members that take mutex_.
            posted_.push_back(std::move(task));
            wake_.notify_all();
            return {};
        }
    }
    task();
    return {};
}

bool FakePlatform::is_main_thread() const {
    return std::this_thread::get_id() == main_thread_;
}

// Takes one task at a time and releases the lock before running it, so tasks can post more and
// those run in the same call. Stops as soon as the queue is empty or the loop has ended, and
// returns how many tasks ran.
int FakePlatform::run_posted() {
    int count = 0;
    for (;;) {
        platform::Task task;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty() || loop_ended_) {
                return count;
            }
            task = std::move(posted_.front());
            posted_.pop_front();
        }
        task();
        ++count;
    }
}

std::size_t FakePlatform::posted_count() {
    std::lock_guard lock(mutex_);
    return posted_.size();
}

void FakePlatform::end_loop() {
    {
        std::lock_guard lock(mutex_);
        loop_ended_ = true;
        // Tasks still queued are dropped unrun, and window_work_ is closed so later work is
        // refused.
        posted_.clear();
    }
    window_work_.close();
}

bool FakePlatform::wait_posted(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Waits at most 5 seconds and returns false on timeout. run_on_main wakes it each time a task
    // is posted.
    return wake_.wait_for(lock, std::chrono::seconds(5), [&] { return posted_.size() >= count; });
}

bool FakePlatform::wait_loop_running() {
    std::unique_lock lock(mutex_);
    // Lets a test on another thread wait until run has started and rebound the main thread.
    return wake_.wait_for(lock, std::chrono::seconds(5), [&] { return loop_running_; });
}

int FakePlatform::run(std::function<void(platform::RunEvent)> on_event) {
    {
        std::lock_guard lock(mutex_);
        // The thread that calls run becomes the main thread from here on, so is_main_thread
        // follows the run thread.
        main_thread_ = std::this_thread::get_id();
        loop_running_ = true;
        wake_.notify_all();
    }
    on_event(platform::RunEvent::Ready);
    for (;;) {
        // Queued tasks run before the exit check, so tasks posted before exit still run.
        run_posted();
        std::unique_lock lock(mutex_);
        if (exit_requested_ || loop_ended_) {
            break;
        }
        wake_.wait(lock, [&] { return exit_requested_ || loop_ended_ || !posted_.empty(); });
    }
    on_event(platform::RunEvent::Exit);
    end_loop();
    // Without exit or restart the code is 0.
    return exit_code.value_or(0);
}

void FakePlatform::exit(int code) {
    record(fmt::format("exit {}", code));
    std::lock_guard lock(mutex_);
    // The first exit code wins: exit(3) followed by exit(5) returns 3.
    if (!exit_code) {
        exit_code = code;
    }
    exit_requested_ = true;
    wake_.notify_all();
}

void FakePlatform::restart() {
    record("restart");
    std::lock_guard lock(mutex_);
    restart_requested = true;
    // restart sets code 0 only when no exit code has been set yet.
    if (!exit_code) {
        exit_code = 0;
    }
    exit_requested_ = true;
    wake_.notify_all();
}

Result<void> FakePlatform::relaunch() {
    record("relaunch");
    if (auto ok = failures.check("relaunch"); !ok) {
        return std::unexpected(ok.error());
    }
    std::lock_guard lock(mutex_);
    ++relaunch_count;
    return {};
}

Result<std::shared_ptr<platform::Window>> FakePlatform::create_window(
    const platform::WindowOptions& options) {
    record("create_window " + options.label);
    if (!is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("create_window"); !ok) {
        return std::unexpected(ok.error());
    }
    // Labels are unique: a second window with the same label is refused.
    if (fake_window(options.label) != nullptr) {
        return std::unexpected(fmt::format("a window with the label `{}` already exists", options.label));
    }
    auto window = std::make_shared<FakeWindow>(*this, options);
    windows_.push_back(window);
    return window;
}

Result<std::shared_ptr<platform::Webview>> FakePlatform::attach_webview(
    platform::Window& window, const platform::WebviewOptions& options, platform::PhysicalPosition position,
    platform::PhysicalSize size) {
    record("attach_webview " + options.label);
    if (!is_main_thread()) {
        return std::unexpected(std::string(kNotOnMain));
    }
    if (auto ok = failures.check("attach_webview"); !ok) {
        return std::unexpected(ok.error());
    }
    // Assumes every window passed in was created by this platform.
    auto& fake = static_cast<FakeWindow&>(window);
    auto webview = std::make_shared<FakeWebview>(*this, fake, options);
    webview->bounds_position = position;
    webview->bounds_size = size;
    fake.splash_on_top = false;  // the new child lies above the splash until it is raised
    webviews_.push_back(webview);
    return webview;
}

std::shared_ptr<platform::Window> FakePlatform::window(const std::string& label) {
    return fake_window(label);
}

std::shared_ptr<platform::Webview> FakePlatform::webview(const std::string& label) {
    return fake_webview(label);
}

std::shared_ptr<FakeWindow> FakePlatform::fake_window(const std::string& label) {
    for (auto& window : windows_) {
        if (window->label() == label) {
            return window;
        }
    }
    return nullptr;
}

std::shared_ptr<FakeWebview> FakePlatform::fake_webview(const std::string& label) {
    for (auto& webview : webviews_) {
        if (webview->label() == label) {
            return webview;
        }
    }
    return nullptr;
}

// Returns a copy, so windows created while a caller iterates do not affect the loop.
std::vector<std::shared_ptr<platform::Window>> FakePlatform::windows() {
    return {windows_.begin(), windows_.end()};
}

Result<void> FakePlatform::emit(const platform::PageEvent& event, const nlohmann::json& payload) {
    const std::string name(event.name);
    record("emit " + name + (event.window.empty() ? "" : " to " + std::string(event.window)));
    // Two failure keys apply: "emit" fails every event, "emit NAME" only that one. Both are
    // checked after the call is recorded.
    if (auto ok = failures.check("emit"); !ok) {
        return std::unexpected(ok.error());
    }
    if (auto ok = failures.check("emit " + name); !ok) {
        return std::unexpected(ok.error());
    }
    std::lock_guard lock(mutex_);
    emitted_.push_back({name, payload, std::string(event.window)});
    return {};
}

void FakePlatform::set_event_handler(EventHandler handler) {
    event_handler = std::move(handler);
}

Result<void> FakePlatform::load_stopped_pages_again() {
    record("load_stopped_pages_again");
    return {};
}

void FakePlatform::queue_window_work(WindowWork work, WorkOrder order) {
    // Off the main thread, the work bounces through run_on_main and re-enters here on the main
    // thread. If the loop has ended, the error is discarded and the work is dropped.
    if (!is_main_thread()) {
        (void)run_on_main(
            [this, work = std::move(work), order]() mutable { queue_window_work(std::move(work), order); });
        return;
    }
    {
        std::lock_guard lock(mutex_);
        if (loop_ended_) {
            return;
        }
    }
    window_work_.push(std::move(work), order);
}

bool FakePlatform::answer_window_manager() {
    bool any = false;
    // Iterates over a copy of windows_, so a change that creates a window does not invalidate the
    // loop.
    for (const auto& window : std::vector(windows_)) {
        auto changes = std::move(window->late_changes);
        window->late_changes.clear();
        // Changes held back by pass_window_bound_before_answer run first, then the pending ones,
        // in queue order. Changes queued while these apply stay pending for the next call, and
        // they also hold back the waiters.
        std::move(window->pending_changes.begin(), window->pending_changes.end(),
                  std::back_inserter(changes));
        window->pending_changes.clear();
        any = any || !changes.empty();
        for (auto& apply : changes) {
            apply();
        }
        window->run_settled();
    }
    // True when any window had at least one change to apply.
    return any;
}

void FakePlatform::pass_window_bound() {
    for (const auto& window : std::vector(windows_)) {
        // Discards pending changes as if the window manager never answered, then releases the
        // waiters.
        window->pending_changes.clear();
        window->run_settled();
    }
}

void FakePlatform::pass_window_bound_before_answer() {
    for (const auto& window : std::vector(windows_)) {
        // Waiters run now, before the changes apply. The changes move to late_changes, and the
        // next answer_window_manager applies them ahead of newer ones.
        std::move(window->pending_changes.begin(), window->pending_changes.end(),
                  std::back_inserter(window->late_changes));
        window->pending_changes.clear();
        window->run_settled();
    }
}

bool FakePlatform::fire(const std::string& label, platform::WindowEvent event) {
    auto window = fake_window(label);
    // An unknown label fires nothing and returns false.
    return window ? window->fire(event) : false;
}

Result<void> FakePlatform::register_scheme(const std::string& scheme, SchemeHandler handler) {
    record("register_scheme " + scheme);
    if (auto ok = failures.check("register_scheme"); !ok) {
        return std::unexpected(ok.error());
    }
    schemes[scheme] = std::move(handler);
    return {};
}

namespace {

class CapturingResponder : public platform::SchemeResponder {
  public:
    void respond(platform::SchemeResponse r) override {
        std::lock_guard lock(mutex);
        // Only the first response is kept, and later ones are ignored.
        if (!response) {
            response = std::move(r);
        }
    }
    std::mutex mutex;
    std::optional<platform::SchemeResponse> response;
};

class CapturingReply : public platform::CommandReply {
  public:
    explicit CapturingReply(std::shared_ptr<FakePlatform::CommandOutcome> outcome)
        : outcome_(std::move(outcome)) {}
    void resolve(const nlohmann::json& value) override { settle(true, value); }
    void reject(const nlohmann::json& error) override { settle(false, error); }

  private:
    void settle(bool resolved, const nlohmann::json& value) {
        std::lock_guard lock(mutex_);
        // The first resolve or reject wins, and later settles change nothing.
        if (outcome_->settled) {
            return;
        }
        outcome_->resolved = resolved;
        outcome_->value = value;
        // Waiters poll `settled` without the lock: publish it atomically, after the rest.
        std::atomic_ref<bool>(outcome_->settled).store(true);
    }
    std::mutex mutex_;
    std::shared_ptr<FakePlatform::CommandOutcome> outcome_;
};

}  // namespace

platform::SchemeResponse FakePlatform::request_scheme(const std::string& scheme,
                                                      platform::SchemeRequest request) {
    auto responder = std::make_shared<CapturingResponder>();
    auto it = schemes.find(scheme);
    if (it == schemes.end()) {
        // No registered handler gives 404. A handler that has not responded by the time it returns
        // gives status 0.
        return platform::SchemeResponse{404, {}, {}};
    }
    it->second(request, responder);
    std::lock_guard lock(responder->mutex);
    return responder->response.value_or(platform::SchemeResponse{0, {}, {}});
}

void FakePlatform::set_command_handler(platform::CommandHandler& handler) {
    command_handler = &handler;
}

std::shared_ptr<platform::CommandReply> FakePlatform::capturing_reply(
    std::shared_ptr<CommandOutcome> outcome) {
    return std::make_shared<CapturingReply>(std::move(outcome));
}

std::shared_ptr<FakePlatform::CommandOutcome> FakePlatform::invoke(const std::string& label,
                                                                   const std::string& command,
                                                                   nlohmann::json payload,
                                                                   std::string page_url, bool top_frame) {
    auto outcome = std::make_shared<CommandOutcome>();
    platform::CommandCall call;
    call.command = command;
    call.payload = std::move(payload);
    call.window_label = label;
    call.page_url = std::move(page_url);
    call.top_frame = top_frame;
    call.reply = capturing_reply(outcome);
    // Without a command handler the outcome stays unsettled.
    if (command_handler != nullptr) {
        command_handler->handle(std::move(call));
    }
    return outcome;
}

void FakePlatform::show_message(const platform::MessageDialog& dialog, MessageCallback on_answer) {
    record("show_message " + dialog.title);
    std::optional<platform::MessageAnswer> scripted;
    // Scripted answers are used in FIFO order, one per dialog, and answer the dialog as soon as it
    // is recorded in messages.
    if (!scripted_messages_.empty()) {
        scripted = scripted_messages_.front();
        scripted_messages_.pop_front();
    }
    messages.push_back({dialog, on_answer});
    if (scripted) {
        answer_message(messages.size() - 1, *scripted);
    }
}

void FakePlatform::pick_folder(const platform::FolderDialog& dialog, PickCallback on_answer) {
    record("pick_folder " + dialog.title);
    PickRequest request;
    request.folder = dialog;
    request.on_answer = on_answer;
    add_pick(std::move(request));
}

void FakePlatform::save_file(const platform::SaveDialog& dialog, PickCallback on_answer) {
    record("save_file " + dialog.title);
    PickRequest request;
    request.save = true;
    request.file = dialog;
    request.on_answer = on_answer;
    add_pick(std::move(request));
}

void FakePlatform::add_pick(PickRequest request) {
    picks.push_back(std::move(request));
    if (!scripted_picks_.empty()) {
        auto answer = scripted_picks_.front();
        scripted_picks_.pop_front();
        answer_pick(picks.size() - 1, answer);
    }
}

void FakePlatform::script_message_answer(platform::MessageAnswer answer) {
    scripted_messages_.push_back(answer);
}

void FakePlatform::script_pick_answer(std::optional<platform::PickedLocation> answer) {
    scripted_picks_.push_back(std::move(answer));
}

void FakePlatform::answer_message(std::size_t index, platform::MessageAnswer answer) {
    auto callback = std::move(messages.at(index).on_answer);
    messages.at(index).on_answer = nullptr;
    if (callback) {
        // The callback runs on a separate thread that is joined at once, so it sees
        // is_main_thread() as false while the answer still arrives before this returns. Taking the
        // callback out first makes a second answer to the same index do nothing.
        std::thread([&] { callback(answer); }).join();
    }
}

void FakePlatform::answer_pick(std::size_t index, std::optional<platform::PickedLocation> answer) {
    auto callback = std::move(picks.at(index).on_answer);
    picks.at(index).on_answer = nullptr;
    if (callback) {
        std::thread([&] { callback(answer); }).join();
    }
}

void FakePlatform::drop_message(std::size_t index) {
    // The dialog stays in messages, but it can no longer be answered.
    messages.at(index).on_answer = nullptr;
}

Result<void> FakePlatform::create_tray(platform::TrayOptions options) {
    record("create_tray " + options.id);
    if (auto ok = failures.check("create_tray"); !ok) {
        return std::unexpected(ok.error());
    }
    tray = std::move(options);
    return {};
}

bool FakePlatform::tray_icon_shown() {
    return tray_icon_visible;
}

Result<bool> FakePlatform::acquire_single_instance(const std::filesystem::path& key,
                                                   SecondStart on_second_start) {
    record("acquire_single_instance");
    // Configured warnings are logged before the failure check, so they appear even when
    // acquisition is made to fail.
    for (const auto& warning : instance_warnings) {
        support::logger()->warn("{}", warning);
    }
    if (auto ok = failures.check("acquire_single_instance"); !ok) {
        return std::unexpected(ok.error());
    }
    instance_key = key;
    // A registry shared between platforms stands in for separate processes: the first platform to
    // take a key holds it until release or destruction.
    if (instance_registry) {
        std::lock_guard lock(instance_registry->mutex);
        auto held = instance_registry->holders.find(key);
        if (held == instance_registry->holders.end()) {
            instance_registry->holders[key] = {this, std::move(on_second_start)};
            return true;
        }
        // Hand this start over: the holder's callback runs on the holder's main thread.
        auto callback = held->second.on_second_start;
        std::error_code ignored;
        // The second start returns false at once. The holder's callback later receives this
        // platform's args and working directory on the holder's main thread. If the holder's loop
        // has ended, an error is returned instead.
        auto handed = held->second.platform->run_on_main(
            [callback, args = program_args, cwd = std::filesystem::current_path(ignored)] {
                if (callback) {
                    callback(args, cwd);
                }
            });
        if (!handed) {
            return std::unexpected("the running instance did not take the start: " + handed.error());
        }
        return false;
    }
    // Without a registry, other_instance_running alone decides, and on success the callback is
    // stored in second_start.
    if (other_instance_running) {
        return false;
    }
    second_start = std::move(on_second_start);
    return true;
}

void FakePlatform::release_single_instance() {
    record("release_single_instance");
    if (!instance_registry || !instance_key) {
        return;
    }
    std::lock_guard lock(instance_registry->mutex);
    auto held = instance_registry->holders.find(*instance_key);
    // Only the platform that holds the key can release it.
    if (held != instance_registry->holders.end() && held->second.platform == this) {
        instance_registry->holders.erase(held);
    }
}

Result<void> FakePlatform::open_url(const std::string& url) {
    record("open_url " + url);
    if (auto ok = failures.check("open_url"); !ok) {
        return std::unexpected(ok.error());
    }
    opened_urls.push_back(url);
    return {};
}

void FakePlatform::enable_link_handler(LinkOpener open) {
    record("enable_link_handler");
    link_opener = std::move(open);
}

Result<std::filesystem::path> FakePlatform::roaming_data_dir() {
    // An unset directory is reported as an error.
    if (!roaming_dir) {
        return std::unexpected(std::string("unknown path"));
    }
    return *roaming_dir;
}

Result<std::filesystem::path> FakePlatform::local_data_dir() {
    if (!local_dir) {
        return std::unexpected(std::string("unknown path"));
    }
    return *local_dir;
}

Result<std::filesystem::path> FakePlatform::executable_path() {
    if (auto ok = failures.check("executable_path"); !ok) {
        return std::unexpected(ok.error());
    }
    return executable;
}

std::vector<std::string> FakePlatform::args() {
    return program_args;
}

Result<void> FakePlatform::set_keep_awake(bool on) {
    record(fmt::format("set_keep_awake {}", on));
    if (auto ok = failures.check("set_keep_awake"); !ok) {
        return std::unexpected(ok.error());
    }
    keep_awake.push_back(on);
    return {};
}

void FakePlatform::record(std::string call) {
    // Taken under mutex_ so other threads can record while a test reads calls().
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

std::vector<std::string> FakePlatform::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakePlatform::clear_calls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

std::vector<EmittedEvent> FakePlatform::emitted() {
    std::lock_guard lock(mutex_);
    return emitted_;
}

std::vector<std::string> FakePlatform::emitted_names() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& event : emitted_) {
        names.push_back(event.name);
    }
    return names;
}

}  // namespace zephra_desktop::testing
