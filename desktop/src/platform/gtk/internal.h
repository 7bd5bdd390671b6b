#pragma once
// Private to the GTK backend: the state its parts share and the main thread's queue of posted tasks.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray_icon.h"
#include "platform/linux/dbus_keep_awake.h"
#include "platform/window_work_queue.h"
#include "support/log.h"

namespace zephra_desktop::platform::gtk {

inline constexpr const char* kNotOnMain = "window calls must be made on the main thread";
inline constexpr const char* kWindowGone = "window is no longer available";

// The error's text (or "unknown error"); frees the error.
std::string take_error(GError* error);

// Payloads from the program are JSON values we built; invalid UTF-8 inside strings is replaced
// rather than thrown.
std::string dump_json(const nlohmann::json& value);

// Runs a callback on a short-lived thread of its own, as dialog answers are delivered.
template <class F>
void answer_on_thread(F callback) {
    try {
        std::thread(std::move(callback)).detach();
    } catch (const std::system_error& error) {
        support::logger()->error("cannot start a dialog answer thread: {}", error.what());
    }
}

// The main thread and its queue of posted tasks. Shared with command replies, scheme answers and
// command arguments read on other threads, which may finish after the platform itself is gone.
struct MainQueue {
    std::atomic<std::thread::id> main_id{std::this_thread::get_id()};
    std::mutex mutex;
    bool ended = false;  // guarded by mutex

    bool on_main() const { return std::this_thread::get_id() == main_id.load(); }
    bool has_ended() {
        std::lock_guard lock(mutex);
        return ended;
    }
    void end() {
        std::lock_guard lock(mutex);
        ended = true;
    }
    Result<void> post(Task task) {
        std::unique_lock lock(mutex);
        if (ended)
            return std::unexpected("the event loop is no longer running");
        if (on_main()) {
            lock.unlock();
            task();
            return {};
        }
        // An idle source, not g_main_context_invoke: that runs the task on the calling thread
        // whenever the main thread is not inside an iteration at that moment.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Task*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
        return {};
    }
};

// The program's command handler. Arguments read on another thread reach it through a weak
// reference, so a call that finishes reading after the platform is gone is dropped.
struct CommandSink {
    CommandHandler* handler = nullptr;
};

class GtkWindowImpl;
class GtkWebviewImpl;

struct GMainLoopUnref {
    void operator()(GMainLoop* loop) const {
        if (loop != nullptr)
            g_main_loop_unref(loop);
    }
};

struct GtkPlatform::Impl {
    GtkPlatform& self;
    GtkPlatformOptions options;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    std::unique_ptr<GMainLoop, GMainLoopUnref> loop;
    std::function<void(RunEvent)> on_event;
    int exit_code = 0;
    std::atomic<bool> exit_started{false};
    std::atomic<bool> loop_started{false};
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> restarted{false};
    bool seatless_noted = false;  // the warning that the display offers no seat was written

    GObjectPtr<WebKitWebContext> context;
    std::map<std::string, std::unique_ptr<SchemeHandler>> schemes;
    std::shared_ptr<CommandSink> commands = std::make_shared<CommandSink>();
    WindowSystem::EventHandler event_handler;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    std::vector<std::shared_ptr<GtkWebviewImpl>> webviews;
    LinkOpener link_opener;
    WindowWorkQueue window_work{[this] { return self.windows(); }};
    // While a when_settled continuation runs: its deadline. What it waits for in turn (the window
    // work's wait after a piece that finished there) keeps to that deadline rather than starting
    // its own; a piece of window work starts without one.
    std::optional<std::chrono::steady_clock::time_point> settle_chain;

    SingleInstanceGuard guard;
    std::unique_ptr<TrayIcon> tray;

    DbusKeepAwake keep_awake;

    Impl(GtkPlatform& platform, GtkPlatformOptions opts);

    bool on_main() const { return queue->on_main(); }
    void create_context();
    void restart_now();
    void remove_window(GtkWindowImpl* window);
};

}  // namespace zephra_desktop::platform::gtk
