/*
 * Implements the platform over GTK and WebKitGTK. One Impl holds the web context, the main loop,
 * the task queue, the windows and web views, the tray, the single-instance guard and the
 * keep-awake client, and windows and callbacks reach it by pointer. run() records the calling
 * thread as the main thread, raises Ready from an idle callback and runs the loop until exit()
 * quits it. restart() marks a restart, which run() or restart() itself carries out through
 * relaunch(). Calls that touch GTK either post themselves through run_on_main or fail with
 * kNotOnMain off the main thread.
 */
#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/gtk/internal.h"
#include "platform/gtk/opener.h"
#include "platform/gtk/runtime_folder.h"
#include "platform/gtk/webviews.h"
#include "platform/gtk/windows.h"
#include "platform/gtk/x_errors.h"
#include "platform/page_reloads.h"
#include "support/expected.h"

#ifndef VELUNE_WEB_EXTENSION_SUBDIR
// Taken relative to the install prefix, which is the executable's grandparent folder; a build may
// define it at compile time.
#define VELUNE_WEB_EXTENSION_SUBDIR "lib/velune-desktop/web-extensions"
#endif

namespace zephra_desktop::platform::gtk {

// Takes ownership of the GError and frees it, so callers must not use it afterwards; a null error
// gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// Writes compact output without ASCII escaping, and replaces invalid UTF-8 with U+FFFD instead of
// throwing.
std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// For example /opt/app/bin/app gives /opt/app/lib/velune-desktop/web-extensions with the default
// subfolder.
std::filesystem::path web_extension_dir_of(const std::filesystem::path& executable) {
    return executable.parent_path().parent_path() / VELUNE_WEB_EXTENSION_SUBDIR;
}

// A set, non-empty VELUNE_WEB_EXTENSION_DIR wins. Otherwise the folder comes from the running
// executable's real path, and an empty path comes back after a warning when that path cannot be
// read.
std::filesystem::path default_web_extension_dir() {
    if (const char* dir = std::getenv("VELUNE_WEB_EXTENSION_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) {
        support::logger()->warn("cannot find the web-process extension: /proc/self/exe: {}", error.message());
        return {};
    }
    return web_extension_dir_of(executable);
}

// A variable that is set but not usable falls back to kPageReloadSpan as if it were unset;
// page_reload_span_from decides what is usable.
std::chrono::milliseconds default_page_reload_span() {
    if (const char* value = std::getenv("VELUNE_PAGE_RELOAD_SPAN_MS"); value != nullptr) {
        if (auto span = page_reload_span_from(value))
            return *span;
    }
    return kPageReloadSpan;
}

namespace {

// GDK's Wayland backend asks the default seat for its keyboard whenever the keymap is looked up, which
// GTK does in its own start and widget classes, and where the compositor offers no seat it logs a
// critical and goes on with a keymap of its own. GTK's file chooser likewise asks the missing seat for
// its pointer (for its tooltips) and the missing pointer where it is, two criticals more, and goes on
// without. The program cannot keep GTK from asking: these messages are dropped while the display has no
// seat (create_window says so once in the log). Every other message goes to GLib's own handler as before.
constexpr std::string_view kSeatlessKeymap = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";
constexpr std::string_view kSeatlessPointer = "gdk_seat_get_pointer: assertion 'GDK_IS_SEAT (seat)' failed";
constexpr std::string_view kSeatlessPointerPosition =
    "gdk_device_get_window_at_position_double: assertion 'GDK_IS_DEVICE (device)' failed";

// A missing default display counts as having a seat, so messages are dropped only once a display
// exists and reports no seat.
bool has_seat() {
    GdkDisplay* display = gdk_display_get_default();
    return display == nullptr || gdk_display_get_default_seat(display) != nullptr;
}

void on_gdk_critical(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    // Compares the whole message text, so any other Gdk critical, or these same ones while a seat
    // exists, still reaches GLib's default handler.
    if (message != nullptr &&
        (message == kSeatlessKeymap || message == kSeatlessPointer || message == kSeatlessPointerPosition) &&
        !has_seat())
        return;
    g_log_default_handler(domain, level, message, nullptr);
}

// In place before main, since GTK's own start (gtk_init opening the display) looks the keymap up.
[[maybe_unused]] const guint seatless_keymap_handler = g_log_set_handler(
    "Gdk", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
    on_gdk_critical, nullptr);

// The keep-awake request names the program by its default dialog title and gives media playback as
// its reason.
DbusKeepAwake::Options keep_awake_options(const std::string& application) {
    DbusKeepAwake::Options options;
    options.application = application;
    options.reason = "media playback";
    return options;
}
}  // namespace

// keep_awake reads options.default_dialog_title, so it must be initialised after options, which
// the order of the members in Impl decides.
GtkPlatform::Impl::Impl(GtkPlatform& platform, GtkPlatformOptions opts)
    : self(platform), options(std::move(opts)), keep_awake(keep_awake_options(options.default_dialog_title)) {
    // With no span given, the environment or kPageReloadSpan supplies one here, so later readers
    // find it set.
    if (!options.page_reload_span)
        options.page_reload_span = default_page_reload_span();
}

// With web_data_dir set, site data goes under its data folder and the cache under its cache
// folder; without it, WebKit's own defaults apply.
void GtkPlatform::Impl::create_context() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!options.web_data_dir.empty()) {
        const auto data = (options.web_data_dir / "data").string();
        const auto cache = (options.web_data_dir / "cache").string();
        auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                             "base-cache-directory", cache.c_str(), nullptr));
        context = adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
    } else {
        context = adopt(webkit_web_context_new());
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto extension_dir =
        options.web_extension_dir.empty() ? default_web_extension_dir() : options.web_extension_dir;
    webkit_web_context_set_web_extensions_directory(context.get(), extension_dir.c_str());
    // Web content runs in WebKit's bubblewrap sandbox, which must be chosen before the context starts
    // its first web process. The engine binds what a web process needs itself, the extension's folder
    // (read-only) among it; the extension reads no other file and the scheme is answered in this
    // process, so no path is added.
    webkit_web_context_set_sandbox_enabled(context.get(), TRUE);
}

void GtkPlatform::Impl::restart_now() {
    // The exchange lets the relaunch happen at most once, even when run() and restart() both reach
    // it, from different threads too. A failed relaunch is only logged, and the caller exits
    // anyway.
    if (restarted.exchange(true))
        return;
    if (auto started = self.relaunch(); !started)
        support::logger()->error("cannot restart: {}", started.error());
}

void GtkPlatform::Impl::remove_window(GtkWindowImpl* window) {
    // Web views go before the window that holds them; both lists hold shared pointers, so a
    // caller's own copy keeps its object alive.
    std::erase_if(webviews, [window](const auto& view) { return &view->window() == window; });
    std::erase_if(windows, [window](const auto& entry) { return entry.get() == window; });
}

GtkPlatform::GtkPlatform(GtkPlatformOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {
    survive_windows_destroyed_by_others();
    impl_->create_context();
    // The system theme is the settings' theme name and its dark preference.
    auto on_theme = +[](GObject*, GParamSpec*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        // Iterates a copy because a window's event handler may open or close windows and so change
        // impl->windows during dispatch; windows no longer alive are skipped.
        auto windows = impl->windows;
        for (auto& window : windows) {
            WindowEvent event{WindowEvent::Kind::ThemeChanged};
            if (window->alive())
                window->dispatch(event);
        }
    };
    // Both handlers are keyed by impl_.get(), which lets the destructor disconnect them together
    // by that data pointer.
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), impl_.get());
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                         impl_.get());
    }
    if (const auto& png = impl_->options.window_icon_png; !png.empty()) {
        auto loader = adopt(gdk_pixbuf_loader_new());
        GError* error = nullptr;
        if (gdk_pixbuf_loader_write(loader.get(), png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader.get(), &error)) {
            gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader.get()));
        } else {
            // After a failed write the loader is still closed, with that error ignored, because
            // GdkPixbuf expects a loader to be closed before its last reference goes.
            gdk_pixbuf_loader_close(loader.get(), nullptr);
            support::logger()->warn("the window icon is not a usable image: {}", take_error(error));
        }
    }
}

// The queue and the window-work list stop taking work first, then the settings handlers that point
// at Impl are cut. After that the tray, views, windows, guard, web context and loop are released,
// with views before the windows that hold them.
GtkPlatform::~GtkPlatform() {
    impl_->queue->end();
    impl_->window_work.close();
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(settings, impl_.get());
    impl_->tray.reset();
    impl_->webviews.clear();
    impl_->windows.clear();
    impl_->guard.release();
    impl_->context.reset();
    impl_->loop.reset();
}

// Fails once the queue has ended, which run() and the destructor both bring about.
Result<void> GtkPlatform::run_on_main(Task task) {
    return impl_->queue->post(std::move(task));
}

bool GtkPlatform::is_main_thread() const {
    return impl_->on_main();
}

int GtkPlatform::run(std::function<void(RunEvent)> on_event) {
    // Records the calling thread as the main thread before anything is posted or any event is
    // raised.
    impl_->queue->main_id = std::this_thread::get_id();
    impl_->on_event = std::move(on_event);
    impl_->loop.reset(g_main_loop_new(nullptr, FALSE));
    impl_->loop_started = true;
    // Ready comes from a high-priority idle callback, so it fires once the loop is running, and it
    // is skipped when exit has already begun.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (!impl->exit_started && impl->on_event)
                impl->on_event(RunEvent::Ready);
            return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    // When exit has already begun, the loop is not entered, because a quit made before
    // g_main_loop_run would be lost and the loop would never end.
    if (!impl_->exit_started)
        g_main_loop_run(impl_->loop.get());
    // Once the loop has returned, no more main-thread tasks or window work are taken, so a later
    // run_on_main fails.
    impl_->queue->end();
    impl_->window_work.close();
    // A restart requested during the run is carried out here, after the loop has ended, and the
    // run then reports 0.
    if (impl_->restart_requested) {
        impl_->restart_now();
        return 0;
    }
    return impl_->exit_code;
}

// From any other thread it posts itself to the main thread and returns without waiting. On the
// main thread only the first call counts, so the Exit event is raised once.
void GtkPlatform::exit(int code) {
    if (!is_main_thread()) {
        (void)run_on_main([this, code] { exit(code); });
        return;
    }
    if (impl_->exit_started)
        return;
    impl_->exit_started = true;
    impl_->exit_code = code;
    if (impl_->on_event)
        impl_->on_event(RunEvent::Exit);
    // loop stays null until run() creates it; before that, only exit_started records the request.
    if (impl_->loop != nullptr)
        g_main_loop_quit(impl_->loop.get());
}

void GtkPlatform::restart() {
    // Set first, so whichever path ends the program also starts it again.
    impl_->restart_requested = true;

    // When the loop is running and not yet exiting, a posted exit(0) ends it and run() relaunches.
    // When it is not, or when the post fails, the relaunch happens here.
    const bool loop_takes_it = !impl_->queue->has_ended() && impl_->loop_started && !impl_->exit_started;
    if (loop_takes_it && run_on_main([this] { exit(0); }))
        return;
    impl_->restart_now();
    // Leaves the process at once with 0, without returning to the caller or raising the Exit
    // event.
    std::exit(0);
}

Result<void> GtkPlatform::relaunch() {
    // Released before spawning so the new process can take the guard; it stays released even when
    // the spawn fails.
    impl_->guard.release();
    VELUNE_ASSIGN_OR_RETURN(auto exe, executable_path());
    // The executable path comes first, then the stored args: args {"--flag"} give {"/usr/bin/app",
    // "--flag"}. argv_text owns the strings that argv points into, and argv ends with the null
    // g_spawn_async needs.
    std::vector<std::string> argv_text{exe.string()};
    argv_text.insert(argv_text.end(), impl_->options.args.begin(), impl_->options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    // The child inherits the working folder and environment and is not waited for.
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        return std::unexpected(take_error(error));
    }
    return {};
}

// Main thread only. Labels are unique among windows, so a repeated label fails before anything is
// built. The window joins impl->windows before it is shown, so a failed show returns its error
// while the window stays registered.
Result<std::shared_ptr<Window>> GtkPlatform::create_window(const WindowOptions& options) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (window(options.label) != nullptr) {
        return std::unexpected(fmt::format("a window with the label `{}` already exists", options.label));
    }
    // std::exchange sets seatless_noted on the first seatless call, so the warning is logged once
    // per platform.
    if (!has_seat() && !std::exchange(impl_->seatless_noted, true))
        support::logger()->warn(
            "the display offers no seat: no keyboard or pointer input reaches the windows");
    auto created = std::make_shared<GtkWindowImpl>(*impl_, options);
    impl_->windows.push_back(created);
    if (options.visible) {
        VELUNE_RETURN_IF_ERROR(created->show());
    }
    return std::shared_ptr<Window>(created);
}

// Main thread only; the window must be a live GtkWindowImpl. Each window takes at most one web
// view, and labels are unique among web views.
Result<std::shared_ptr<Webview>> GtkPlatform::attach_webview(Window& window, const WebviewOptions& options,
                                                             PhysicalPosition position, PhysicalSize size) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    auto* native = dynamic_cast<GtkWindowImpl*>(&window);
    if (native == nullptr || !native->alive())
        return std::unexpected(kWindowGone);
    if (webview(options.label) != nullptr || native->webview() != nullptr) {
        return std::unexpected(fmt::format("a webview with the label `{}` already exists", options.label));
    }
    auto created = std::make_shared<GtkWebviewImpl>(*impl_, *native, options, position, size);
    impl_->webviews.push_back(created);
    return std::shared_ptr<Webview>(created);
}

// Linear search by label, where the first match wins; create_window refuses a label that is
// already present.
std::shared_ptr<Window> GtkPlatform::window(const std::string& label) {
    for (auto& entry : impl_->windows) {
        if (entry->label() == label)
            return entry;
    }
    return nullptr;
}

std::shared_ptr<Webview> GtkPlatform::webview(const std::string& label) {
    for (auto& entry : impl_->webviews) {
        if (entry->label() == label)
            return entry;
    }
    return nullptr;
}

// A snapshot: windows created or removed later do not change the returned list.
std::vector<std::shared_ptr<Window>> GtkPlatform::windows() {
    return {impl_->windows.begin(), impl_->windows.end()};
}

void GtkPlatform::set_event_handler(EventHandler handler) {
    impl_->event_handler = std::move(handler);
}

// Off the main thread the work is posted and queued from there; once the queue has ended, new work
// is dropped without a word.
void GtkPlatform::queue_window_work(WindowWork work, WorkOrder order) {
    if (!is_main_thread()) {
        (void)run_on_main(
            [this, work = std::move(work), order]() mutable { queue_window_work(std::move(work), order); });
        return;
    }
    if (impl_->queue->has_ended())
        return;
    // A piece may start from the continuation that ended the one before it; its own requests get
    // their own bound, not what is left of that one's.
    impl_->window_work.push(
        [impl = impl_.get(), work = std::move(work)](WorkDone done) {
            auto outer = std::exchange(impl->settle_chain, std::nullopt);
            work(std::move(done));
            // Put back after work returns, so the enclosing piece keeps its own bound for whatever
            // follows in its continuation.
            impl->settle_chain = outer;
        },
        order);
}

// ---------------------------------------------------------------------------------------------
// Tray, single instance, opener, folders, keep-awake

Result<void> GtkPlatform::create_tray(TrayOptions options) {
    // Main thread only, with at most one tray icon per platform.
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (impl_->tray)
        return std::unexpected("the tray icon already exists");
    VELUNE_ASSIGN_OR_RETURN(impl_->tray, TrayIcon::create(std::move(options)));
    return {};
}

bool GtkPlatform::tray_icon_shown() {
    return impl_->tray && impl_->tray->shown();
}

Result<bool> GtkPlatform::acquire_single_instance(const std::filesystem::path& key,
                                                  SecondStart on_second_start) {
    // An unreadable working folder gives an empty path, because the error is ignored.
    std::error_code ignored;
    auto cwd = std::filesystem::current_path(ignored);
    // Each second start posts a copy that shares this one function. It runs on the main thread,
    // where an empty callback is skipped.
    auto callback = std::make_shared<SecondStart>(std::move(on_second_start));
    return impl_->guard.acquire(
        key, impl_->options.args, cwd,
        [this, callback](std::vector<std::string> args, std::filesystem::path dir) {
            (void)run_on_main([callback, args = std::move(args), dir = std::move(dir)] {
                if (*callback)
                    (*callback)(args, dir);
            });
        });
}

void GtkPlatform::release_single_instance() {
    impl_->guard.release();
}

Result<void> GtkPlatform::open_url(const std::string& url) {
    return launch_url(impl_->options.opener_program, url);
}

void GtkPlatform::enable_link_handler(LinkOpener open) {
    impl_->link_opener = std::move(open);
}

// The XDG_DATA_HOME folder, with .local/share as the fallback, as resolved by xdg_folder.
Result<std::filesystem::path> GtkPlatform::roaming_data_dir() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

// The XDG_STATE_HOME folder, with .local/state as the fallback.
Result<std::filesystem::path> GtkPlatform::local_data_dir() {
    return xdg_folder("XDG_STATE_HOME", ".local/state");
}

// Reads /proc/self/exe, which gives the executable's resolved path even when it was started
// through a symlink.
Result<std::filesystem::path> GtkPlatform::executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(fmt::format("cannot find the program file: {}", error.message()));
    return path;
}

// A copy of the arguments in the options; relaunch passes these same arguments to the new process.
std::vector<std::string> GtkPlatform::args() {
    return impl_->options.args;
}

Result<void> GtkPlatform::set_keep_awake(bool on) {
    return impl_->keep_awake.set_keep_awake(on);
}

}  // namespace zephra_desktop::platform::gtk
