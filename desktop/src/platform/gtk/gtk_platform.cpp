#include "platform/gtk/gtk_platform.h"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <optional>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/opener.h"
#include "platform/gtk/single_instance.h"
#include "platform/gtk/tray_icon.h"
#include "platform/linux/dbus_keep_awake.h"
#include "support/log.h"
#include "windows/launch_splash.h"

#ifndef VELUNE_WEB_EXTENSION_DIR
#define VELUNE_WEB_EXTENSION_DIR ""
#endif

namespace zephra_desktop::platform::gtk {
namespace {
// The program's own log target: the backend serves the shell.
constexpr const char* kNotOnMain = "window calls must be made on the main thread";
// Undecorated windows have no frame to grab: the outermost pixels of the client area resize them.
// Edge strips are kResizeBorder logical pixels deep; the corners are kResizeCorner pixels square.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 2 * kResizeBorder;
constexpr const char* kWindowGone = "window is no longer available";

std::string take_error(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// Payloads from the program are JSON values we built; invalid UTF-8 inside strings is replaced
// rather than thrown.
std::string dump_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs a callback on a short-lived thread of its own, as dialog answers are delivered.
template <class F>
void answer_on_thread(F callback) {
    try {
        std::thread(std::move(callback)).detach();
    } catch (const std::system_error& error) {
        support::logger()->error("cannot start a dialog answer thread: {}", error.what());
    }
}

}  // namespace

std::filesystem::path default_web_extension_dir() {
    if (const char* dir = std::getenv("VELUNE_WEB_EXTENSION_DIR"); dir != nullptr && *dir != '\0')
        return dir;
    return VELUNE_WEB_EXTENSION_DIR;
}

class GtkWebviewImpl;

class GtkWindowImpl final : public Window, public std::enable_shared_from_this<GtkWindowImpl> {
  public:
    GtkWindowImpl(GtkPlatform::Impl& owner, const WindowOptions& options);
    ~GtkWindowImpl() override;

    const std::string& label() const override { return label_; }
    Result<bool> is_visible() override;
    Result<bool> is_minimized() override;
    Result<bool> is_maximized() override;
    Result<bool> is_fullscreen() override;
    Result<bool> is_focused() override;
    Result<bool> is_decorated() override;
    Result<bool> is_resizable() override;
    Result<bool> is_maximizable() override;
    Result<double> scale_factor() override;
    Result<PhysicalSize> inner_size() override;
    Result<PhysicalSize> outer_size() override;
    Result<PhysicalPosition> outer_position() override;
    Result<std::optional<Monitor>> current_monitor() override;
    Result<std::optional<Monitor>> primary_monitor() override;
    Result<std::vector<Monitor>> available_monitors() override;
    Result<void> show() override;
    Result<void> hide() override;
    Result<void> set_focus() override;
    Result<void> minimize() override;
    Result<void> unminimize() override;
    Result<void> set_fullscreen(bool fullscreen) override;
    Result<void> set_resizable(bool resizable) override;
    Result<void> set_min_inner_size(std::optional<LogicalSize> size) override;
    Result<void> set_outer_position(PhysicalPosition position) override;
    Result<void> set_inner_size(LogicalSize size) override;
    Result<void> send_system_command(SystemCommand command) override;
    Result<void> start_dragging() override;
    void apply_border_policy() override;
    Result<void> apply_backdrop(Rgba tint) override;
    Result<void> show_splash(const SplashContent& content) override;
    Result<void> raise_splash() override;
    Result<void> remove_splash() override;
    void add_listener(Listener listener) override;

    GtkWidget* widget() const { return window_; }
    GtkOverlay* overlay() const { return GTK_OVERLAY(overlay_); }
    bool alive() const { return window_ != nullptr; }
    int scale() const { return window_ != nullptr ? std::max(gtk_widget_get_scale_factor(window_), 1) : 1; }
    void set_webview(GtkWebviewImpl* webview) { webview_ = webview; }
    GtkWebviewImpl* webview() const { return webview_; }
    void dispatch(WindowEvent& event);
    // Keeps the splash above the web view and the resize edges above both.
    void keep_overlays_in_order();
    // A button press on the page: a drag started by the page's command belongs to it.
    void note_press(guint button, guint32 time) { last_press_ = Press{button, time}; }

  private:
    struct Press {
        guint button = 0;
        guint32 time = 0;
    };
    void create_resize_edges();
    // Which of the eight resize edges `widget` is, if any.
    std::optional<std::size_t> edge_index(const GtkWidget* widget) const;
    // The edges work only while the window may be resized by them: undecorated, resizable, and
    // neither maximized nor fullscreen. Elsewhere the page keeps every pixel.
    void update_resize_edges();

    Result<void> check() const;
    GdkWindowState state() const;
    // GTK applies these requests through the window manager: wait (bounded) until the window has
    // reached the state, so that callers see what really happened.
    void wait_for(const std::function<bool()>& reached);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer self);
    static gboolean on_draw_background(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_draw_splash(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_edge_realize(GtkWidget* edge, gpointer self);
    static gboolean on_edge_press(GtkWidget* edge, GdkEventButton* event, gpointer self);

    GtkPlatform::Impl& owner_;
    std::string label_;
    GtkWidget* window_ = nullptr;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* splash_ = nullptr;
    GtkWebviewImpl* webview_ = nullptr;
    std::optional<Rgba> background_;
    SplashContent splash_content_;
    std::vector<Listener> listeners_;
    std::array<GtkWidget*, 8> edges_{};
    bool maximizable_ = true;
    std::optional<Press> last_press_;
    int last_width_ = -1, last_height_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
    int state_wait_ms_;
};

class GtkWebviewImpl final : public Webview {
  public:
    GtkWebviewImpl(GtkPlatform::Impl& owner, GtkWindowImpl& window, const WebviewOptions& options,
                   PhysicalPosition position, PhysicalSize size);
    ~GtkWebviewImpl() override;

    const std::string& label() const override { return label_; }
    Window& window() override { return window_; }
    Result<void> set_bounds(PhysicalPosition position, PhysicalSize size) override;
    Result<void> attach_content_sizing() override;
    Result<void> set_focus() override;
    Result<void> set_user_agent(const std::string& user_agent) override;
    Result<void> clear_browsing_data() override;
    Result<void> evaluate_script(const std::string& script) override;

    WebKitWebView* view() const { return view_; }
    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    // Logical rectangle inside the client area.
    GdkRectangle placement(int width, int height) const;

  private:
    Result<void> check() const;
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);

    GtkPlatform::Impl& owner_;
    GtkWindowImpl& window_;
    std::string label_;
    WebKitWebView* view_ = nullptr;
    PhysicalPosition position_;
    PhysicalSize size_;
    bool content_sizing_ = false;
};

// The main thread and its queue of posted tasks. Shared with command replies and scheme answers,
// which may be settled from other threads after the platform itself is gone.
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
        if (on_main()) {
            task();
            return {};
        }
        std::lock_guard lock(mutex);
        if (ended)
            return std::unexpected("the event loop is no longer running");
        g_main_context_invoke_full(
            nullptr, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<Task*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
        return {};
    }
};

namespace {
DbusKeepAwake::Options keep_awake_options(const std::string& application) {
    DbusKeepAwake::Options options;
    options.application = application;
    options.reason = "media playback";
    return options;
}
}  // namespace

struct GtkPlatform::Impl {
    GtkPlatform& self;
    GtkPlatformOptions options;
    std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
    GMainLoop* loop = nullptr;
    std::function<void(RunEvent)> on_event;
    int exit_code = 0;
    std::atomic<bool> exit_started{false};
    std::atomic<bool> loop_started{false};
    std::atomic<bool> restart_requested{false};
    std::atomic<bool> restarted{false};

    WebKitWebContext* context = nullptr;
    std::map<std::string, std::unique_ptr<SchemeHandler>> schemes;
    CommandHandler command_handler;
    WindowSystem::EventHandler event_handler;
    std::vector<std::shared_ptr<GtkWindowImpl>> windows;
    std::vector<std::shared_ptr<GtkWebviewImpl>> webviews;
    LinkOpener link_opener;

    SingleInstanceGuard guard;
    std::unique_ptr<TrayIcon> tray;

    DbusKeepAwake keep_awake;

    Impl(GtkPlatform& platform, GtkPlatformOptions opts)
        : self(platform),
          options(std::move(opts)),
          keep_awake(keep_awake_options(options.default_dialog_title)) {}

    bool on_main() const { return queue->on_main(); }
    void create_context();
    void restart_now();
    void remove_window(GtkWindowImpl* window);
};

// ---------------------------------------------------------------------------------------------
// Scheme requests and command replies

namespace {

struct SchemeBinding {
    GtkPlatform::Impl* impl;
    std::string scheme;
};

class GtkSchemeResponder final : public SchemeResponder {
  public:
    GtkSchemeResponder(std::shared_ptr<MainQueue> queue, WebKitURISchemeRequest* request)
        : queue_(std::move(queue)), request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))) {}

    ~GtkSchemeResponder() override {
        if (done_.exchange(true))
            return;
        // Dropped without an answer: fail the request instead of leaving the page waiting.
        auto* request = request_;
        auto finish = [request] {
            GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "request was not answered");
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            g_object_unref(request);
        };
        if (!queue_->post(finish))
            support::logger()->warn("scheme request dropped after the event loop ended");
    }

    void respond(SchemeResponse response) override {
        if (done_.exchange(true))
            return;
        auto shared = std::make_shared<SchemeResponse>(std::move(response));
        auto* request = request_;
        auto finish = [request, shared] {
            GBytes* bytes = g_bytes_new(shared->body.data(), shared->body.size());
            GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
            WebKitURISchemeResponse* answer =
                webkit_uri_scheme_response_new(stream, static_cast<gint64>(shared->body.size()));
            webkit_uri_scheme_response_set_status(answer, static_cast<guint>(shared->status), nullptr);
            SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
            for (const auto& [name, value] : shared->headers) {
                soup_message_headers_append(headers, name.c_str(), value.c_str());
                // fetch() reads the content type from the response itself, not only the header map.
                if (g_ascii_strcasecmp(name.c_str(), "content-type") == 0) {
                    webkit_uri_scheme_response_set_content_type(answer, value.c_str());
                }
            }
            webkit_uri_scheme_response_set_http_headers(answer, headers);
            webkit_uri_scheme_request_finish_with_response(request, answer);
            g_object_unref(answer);
            g_object_unref(stream);
            g_bytes_unref(bytes);
            g_object_unref(request);
        };
        if (!queue_->post(finish))
            support::logger()->warn("scheme answer dropped after the event loop ended");
    }

  private:
    std::shared_ptr<MainQueue> queue_;
    WebKitURISchemeRequest* request_;
    std::atomic<bool> done_{false};
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* binding = static_cast<SchemeBinding*>(data);
    auto found = binding->impl->schemes.find(binding->scheme);
    auto responder = std::make_shared<GtkSchemeResponder>(binding->impl->queue, request);
    if (found == binding->impl->schemes.end() || !*found->second) {
        responder->respond(SchemeResponse{404, {{"content-type", "text/plain"}}, {}});
        return;
    }
    SchemeRequest call;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    call.method = method != nullptr ? method : "GET";
    call.url = webkit_uri_scheme_request_get_uri(request);
    const char* path = webkit_uri_scheme_request_get_path(request);
    call.path = path != nullptr && *path != '\0' ? path : "/";
    (*found->second)(call, responder);
}

class GtkCommandReply final : public CommandReply {
  public:
    GtkCommandReply(std::shared_ptr<MainQueue> queue, WebKitUserMessage* message)
        : queue_(std::move(queue)), message_(WEBKIT_USER_MESSAGE(g_object_ref(message))) {}
    ~GtkCommandReply() override {
        // A command that nobody answered must not leave the page's promise pending for ever.
        settle(false, "command was dropped without an answer");
    }
    void resolve(const nlohmann::json& value) override { settle(true, value); }
    void reject(const nlohmann::json& error) override { settle(false, error); }

  private:
    void settle(bool ok, const nlohmann::json& value) {
        if (done_.exchange(true))
            return;
        auto* message = message_;
        auto send = [message, ok, text = dump_json(value)] {
            webkit_user_message_send_reply(
                message, webkit_user_message_new("zephra-reply", g_variant_new("(bs)", ok, text.c_str())));
            g_object_unref(message);
        };
        if (!queue_->post(send))
            support::logger()->warn("command answer dropped after the event loop ended");
    }

    std::shared_ptr<MainQueue> queue_;
    WebKitUserMessage* message_;
    std::atomic<bool> done_{false};
};

bool is_link_scheme(const char* uri) {
    const char* scheme = g_uri_peek_scheme(uri);
    if (scheme == nullptr)
        return false;
    for (const char* allowed : {"http", "https", "mailto", "tel"}) {
        if (g_strcmp0(scheme, allowed) == 0)
            return true;
    }
    return false;
}

}  // namespace

void GtkPlatform::Impl::create_context() {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (!options.web_data_dir.empty()) {
        const auto data = (options.web_data_dir / "data").string();
        const auto cache = (options.web_data_dir / "cache").string();
        WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
            "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
        context = webkit_web_context_new_with_website_data_manager(manager);
        g_object_unref(manager);
    } else {
        context = webkit_web_context_new();
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    auto extension_dir =
        options.web_extension_dir.empty() ? default_web_extension_dir() : options.web_extension_dir;
    webkit_web_context_set_web_extensions_directory(context, extension_dir.c_str());
}

void GtkPlatform::Impl::restart_now() {
    if (restarted.exchange(true))
        return;
    if (auto started = self.relaunch(); !started)
        support::logger()->error("cannot restart: {}", started.error());
}

void GtkPlatform::Impl::remove_window(GtkWindowImpl* window) {
    std::erase_if(webviews, [window](const auto& view) { return &view->window() == window; });
    std::erase_if(windows, [window](const auto& entry) { return entry.get() == window; });
}

// ---------------------------------------------------------------------------------------------
// Windows

namespace {

struct EdgeKind {
    GdkWindowEdge edge;
    const char* cursor;
};

constexpr std::array<EdgeKind, 8> kEdges{{
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize"},
    {GDK_WINDOW_EDGE_NORTH, "n-resize"},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize"},
    {GDK_WINDOW_EDGE_WEST, "w-resize"},
    {GDK_WINDOW_EDGE_EAST, "e-resize"},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize"},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize"},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize"},
}};

// Where an edge's strip lies in a client area of width x height (logical pixels); the corners
// take their squares out of the strips.
GdkRectangle edge_rectangle(GdkWindowEdge edge, int width, int height) {
    const int b = kResizeBorder;
    const int c = kResizeCorner;
    const int across = std::max(width - 2 * c, 0);
    const int down = std::max(height - 2 * c, 0);
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return {0, 0, c, c};
        case GDK_WINDOW_EDGE_NORTH:
            return {c, 0, across, b};
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return {width - c, 0, c, c};
        case GDK_WINDOW_EDGE_WEST:
            return {0, c, b, down};
        case GDK_WINDOW_EDGE_EAST:
            return {width - b, c, b, down};
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return {0, height - c, c, c};
        case GDK_WINDOW_EDGE_SOUTH:
            return {c, height - b, across, b};
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return {width - c, height - c, c, c};
    }
    return {0, 0, 0, 0};
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkPlatform::Impl& owner, const WindowOptions& options)
    : owner_(owner),
      label_(options.label),
      background_(options.background),
      maximizable_(options.maximizable),
      state_wait_ms_(owner.options.state_wait_ms) {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    g_object_ref(window_);
    gtk_window_set_title(GTK_WINDOW(window_), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_), static_cast<int>(options.inner_size.width),
                                static_cast<int>(options.inner_size.height));
    gtk_window_set_decorated(GTK_WINDOW(window_), options.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_), options.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window_), options.closable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), options.focused);
    if (options.center)
        gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    if (options.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_);
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window_, visual);
        gtk_widget_set_app_paintable(window_, TRUE);
    }
    overlay_ = gtk_overlay_new();
    GtkWidget* base = gtk_drawing_area_new();
    g_signal_connect(base, "draw", G_CALLBACK(on_draw_background), this);
    gtk_container_add(GTK_CONTAINER(overlay_), base);
    gtk_container_add(GTK_CONTAINER(window_), overlay_);
    gtk_widget_show(base);
    gtk_widget_show(overlay_);
    create_resize_edges();
    (void)set_min_inner_size(options.min_inner_size);

    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
}

GtkWindowImpl::~GtkWindowImpl() {
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_signal_handlers_disconnect_by_data(overlay_, this);
        gtk_widget_destroy(window_);
        g_object_unref(window_);
    }
}

void GtkWindowImpl::create_resize_edges() {
    // Input-only boxes over the web view: presses there start a resize instead of reaching the page.
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        GtkWidget* edge = gtk_event_box_new();
        gtk_event_box_set_visible_window(GTK_EVENT_BOX(edge), FALSE);
        g_signal_connect_after(edge, "realize", G_CALLBACK(on_edge_realize), this);
        g_signal_connect(edge, "button-press-event", G_CALLBACK(on_edge_press), this);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), edge);
        edges_[i] = edge;
    }
    update_resize_edges();
}

std::optional<std::size_t> GtkWindowImpl::edge_index(const GtkWidget* widget) const {
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        if (widget != nullptr && edges_[i] == widget)
            return i;
    }
    return std::nullopt;
}

void GtkWindowImpl::update_resize_edges() {
    if (window_ == nullptr)
        return;
    const auto blocked =
        static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    const bool active = gtk_window_get_decorated(GTK_WINDOW(window_)) == FALSE &&
                        gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE && (state() & blocked) == 0;
    for (GtkWidget* edge : edges_) {
        if (edge != nullptr)
            gtk_widget_set_visible(edge, active);
    }
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
    static_cast<GtkWindowImpl*>(self)->update_resize_edges();
    return FALSE;
}

void GtkWindowImpl::on_edge_realize(GtkWidget* edge, gpointer self) {
    // The box has no window of its own; the overlay's window for this child covers exactly the strip.
    GdkWindow* area = gtk_widget_get_window(edge);
    const auto index = static_cast<GtkWindowImpl*>(self)->edge_index(edge);
    if (area == nullptr || !index)
        return;
    GdkCursor* cursor = gdk_cursor_new_from_name(gdk_window_get_display(area), kEdges[*index].cursor);
    gdk_window_set_cursor(area, cursor);
    if (cursor != nullptr)
        g_object_unref(cursor);
}

gboolean GtkWindowImpl::on_edge_press(GtkWidget* edge, GdkEventButton* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const auto index = window->edge_index(edge);
    if (window->window_ == nullptr || event->type != GDK_BUTTON_PRESS ||
        event->button != GDK_BUTTON_PRIMARY || !index) {
        return TRUE;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(window->window_), kEdges[*index].edge,
                                 static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
}

Result<void> GtkWindowImpl::check() const {
    if (!owner_.on_main())
        return std::unexpected(kNotOnMain);
    if (window_ == nullptr)
        return std::unexpected(kWindowGone);
    return {};
}

GdkWindowState GtkWindowImpl::state() const {
    GdkWindow* gdk = gtk_widget_get_window(window_);
    return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

void GtkWindowImpl::wait_for(const std::function<bool()>& reached) {
    gdk_display_flush(gtk_widget_get_display(window_));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(state_wait_ms_);
    while (window_ != nullptr && !reached() && std::chrono::steady_clock::now() < deadline) {
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
}

void GtkWindowImpl::dispatch(WindowEvent& event) {
    auto keep = shared_from_this();
    auto listeners = listeners_;
    for (auto& listener : listeners)
        listener(*this, event);
    if (owner_.event_handler)
        owner_.event_handler(*this, event);
}

gboolean GtkWindowImpl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    static_cast<GtkWindowImpl*>(self)->dispatch(event);
    return event.prevent_close ? TRUE : FALSE;
}

void GtkWindowImpl::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    auto keep = window->shared_from_this();
    WindowEvent event{WindowEvent::Kind::Destroyed};
    window->dispatch(event);
    g_signal_handlers_disconnect_by_data(window->window_, window);
    g_signal_handlers_disconnect_by_data(window->overlay_, window);
    g_object_unref(window->window_);
    window->window_ = nullptr;
    window->overlay_ = nullptr;
    window->splash_ = nullptr;
    window->edges_.fill(nullptr);
    window->owner_.remove_window(window);
}

gboolean GtkWindowImpl::on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::Focused, true};
    static_cast<GtkWindowImpl*>(self)->dispatch(event);
    return FALSE;
}

gboolean GtkWindowImpl::on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::Focused, false};
    static_cast<GtkWindowImpl*>(self)->dispatch(event);
    return FALSE;
}

gboolean GtkWindowImpl::on_configure(GtkWidget*, GdkEventConfigure* configure, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const bool resized = configure->width != window->last_width_ || configure->height != window->last_height_;
    const bool moved = configure->x != window->last_x_ || configure->y != window->last_y_;
    window->last_width_ = configure->width;
    window->last_height_ = configure->height;
    window->last_x_ = configure->x;
    window->last_y_ = configure->y;
    if (resized) {
        WindowEvent event{WindowEvent::Kind::Resized};
        window->dispatch(event);
    }
    if (moved && window->window_ != nullptr) {
        WindowEvent event{WindowEvent::Kind::Moved};
        window->dispatch(event);
    }
    return FALSE;
}

void GtkWindowImpl::on_scale(GObject*, GParamSpec*, gpointer self) {
    WindowEvent event{WindowEvent::Kind::ScaleFactorChanged};
    auto* window = static_cast<GtkWindowImpl*>(self);
    window->dispatch(event);
    if (window->splash_ != nullptr)
        gtk_widget_queue_draw(window->splash_);
}

gboolean GtkWindowImpl::on_child_position(GtkOverlay* overlay, GtkWidget* child, GdkRectangle* rect,
                                          gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const int width = gtk_widget_get_allocated_width(GTK_WIDGET(overlay));
    const int height = gtk_widget_get_allocated_height(GTK_WIDGET(overlay));
    if (child == window->splash_) {
        *rect = GdkRectangle{0, 0, width, height};
        return TRUE;
    }
    if (window->webview_ != nullptr && child == window->webview_->widget()) {
        *rect = window->webview_->placement(width, height);
        return TRUE;
    }
    if (auto index = window->edge_index(child)) {
        *rect = edge_rectangle(kEdges[*index].edge, width, height);
        return TRUE;
    }
    return FALSE;
}

gboolean GtkWindowImpl::on_draw_background(GtkWidget*, cairo_t* cr, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    if (window->background_) {
        const Rgba& c = *window->background_;
        cairo_set_source_rgba(cr, c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0);
        cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
        cairo_paint(cr);
    }
    return FALSE;
}

gboolean GtkWindowImpl::on_draw_splash(GtkWidget* widget, cairo_t* cr, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const int scale = std::max(gtk_widget_get_scale_factor(widget), 1);
    const int width = gtk_widget_get_allocated_width(widget) * scale;
    const int height = gtk_widget_get_allocated_height(widget) * scale;
    namespace splash = launch_splash;
    const splash::SplashGeometry layout =
        splash::splash_geometry(width, height, 96u * static_cast<unsigned>(scale), window->splash_content_);

    cairo_save(cr);
    cairo_scale(cr, 1.0 / scale, 1.0 / scale);
    cairo_set_source_rgb(cr, splash::kSplashBackground.r / 255.0, splash::kSplashBackground.g / 255.0,
                         splash::kSplashBackground.b / 255.0);
    cairo_paint(cr);

    // The window's own icon, else the program's default icon (the largest one given).
    GdkPixbuf* icon = window->window_ != nullptr ? gtk_window_get_icon(GTK_WINDOW(window->window_)) : nullptr;
    GList* defaults = nullptr;
    if (icon == nullptr) {
        defaults = gtk_window_get_default_icon_list();
        for (GList* item = defaults; item != nullptr; item = item->next) {
            auto* candidate = GDK_PIXBUF(item->data);
            if (icon == nullptr || gdk_pixbuf_get_width(candidate) > gdk_pixbuf_get_width(icon))
                icon = candidate;
        }
    }
    const int side = layout.icon_side;
    if (icon != nullptr && side > 0) {
        if (GdkPixbuf* sized = gdk_pixbuf_scale_simple(icon, side, side, GDK_INTERP_BILINEAR)) {
            gdk_cairo_set_source_pixbuf(cr, sized, layout.icon_x, layout.icon_y);
            cairo_paint(cr);
            g_object_unref(sized);
        }
    }
    g_list_free(defaults);

    const std::string& text = window->splash_content_.text;
    const int box_width = layout.text_right - layout.text_left;
    if (!text.empty() && box_width > 0) {
        PangoLayout* pango = pango_cairo_create_layout(cr);
        PangoFontDescription* font = pango_font_description_from_string("Sans");
        pango_font_description_set_weight(font, PANGO_WEIGHT_MEDIUM);
        pango_font_description_set_absolute_size(font, -layout.font_height * PANGO_SCALE);
        pango_layout_set_font_description(pango, font);
        pango_layout_set_single_paragraph_mode(pango, TRUE);
        pango_layout_set_width(pango, box_width * PANGO_SCALE);
        pango_layout_set_ellipsize(pango, PANGO_ELLIPSIZE_END);
        pango_layout_set_alignment(pango, PANGO_ALIGN_CENTER);
        pango_layout_set_text(pango, text.c_str(), static_cast<int>(text.size()));
        int text_width = 0;
        int text_height = 0;
        pango_layout_get_pixel_size(pango, &text_width, &text_height);
        const int box_height = layout.text_bottom - layout.text_top;
        cairo_set_source_rgb(cr, splash::kSplashText.r / 255.0, splash::kSplashText.g / 255.0,
                             splash::kSplashText.b / 255.0);
        cairo_move_to(cr, layout.text_left, layout.text_top + (box_height - text_height) / 2);
        pango_cairo_show_layout(cr, pango);
        pango_font_description_free(font);
        g_object_unref(pango);
    }
    cairo_restore(cr);
    return TRUE;
}

Result<bool> GtkWindowImpl::is_visible() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return gtk_widget_get_visible(window_) != FALSE;
}

Result<bool> GtkWindowImpl::is_minimized() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWindowImpl::is_maximized() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkWindowImpl::is_fullscreen() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<bool> GtkWindowImpl::is_focused() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkWindowImpl::is_decorated() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkWindowImpl::is_resizable() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE;
}

Result<bool> GtkWindowImpl::is_maximizable() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    // GTK has no per-window switch: the option the window was built with.
    return maximizable_;
}

Result<double> GtkWindowImpl::scale_factor() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    return static_cast<double>(scale());
}

Result<PhysicalSize> GtkWindowImpl::inner_size() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
    const int s = scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width * s, 0)),
                        static_cast<std::uint32_t>(std::max(height * s, 0))};
}

Result<PhysicalSize> GtkWindowImpl::outer_size() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk == nullptr)
        return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int s = scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(frame.width * s, 0)),
                        static_cast<std::uint32_t>(std::max(frame.height * s, 0))};
}

Result<PhysicalPosition> GtkWindowImpl::outer_position() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    const int s = scale();
    GdkWindow* gdk = gtk_widget_get_window(window_);
    if (gdk != nullptr && gtk_widget_get_mapped(window_)) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalPosition{frame.x * s, frame.y * s};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return PhysicalPosition{x * s, y * s};
}

namespace {

Monitor describe_monitor(GdkMonitor* monitor) {
    Monitor result;
    if (const char* model = gdk_monitor_get_model(monitor); model != nullptr && *model != '\0')
        result.name = model;
    const int scale = std::max(gdk_monitor_get_scale_factor(monitor), 1);
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    result.work_area_position = PhysicalPosition{area.x * scale, area.y * scale};
    result.work_area_size = PhysicalSize{static_cast<std::uint32_t>(std::max(area.width * scale, 0)),
                                         static_cast<std::uint32_t>(std::max(area.height * scale, 0))};
    result.scale_factor = scale;
    return result;
}

}  // namespace

Result<std::optional<Monitor>> GtkWindowImpl::current_monitor() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(window_); gdk != nullptr && gtk_widget_get_mapped(window_)) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr)
        return std::optional<Monitor>{};
    return std::optional<Monitor>{describe_monitor(monitor)};
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return std::optional<Monitor>{};
    return std::optional<Monitor>{describe_monitor(monitor)};
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() {
    if (auto ok = check(); !ok)
        return std::unexpected(ok.error());
    GdkDisplay* display = gtk_widget_get_display(window_);
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    }
    return monitors;
}

Result<void> GtkWindowImpl::show() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_widget_show(window_);
    wait_for([this] { return gtk_widget_get_mapped(window_) != FALSE; });
    return {};
}

Result<void> GtkWindowImpl::hide() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_widget_hide(window_);
    return {};
}

Result<void> GtkWindowImpl::set_focus() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
    return {};
}

Result<void> GtkWindowImpl::minimize() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_window_iconify(GTK_WINDOW(window_));
    if (gtk_widget_get_mapped(window_))
        wait_for([this] { return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0; });
    return {};
}

Result<void> GtkWindowImpl::unminimize() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_window_deiconify(GTK_WINDOW(window_));
    if ((state() & GDK_WINDOW_STATE_ICONIFIED) != 0) {
        wait_for([this] { return (state() & GDK_WINDOW_STATE_ICONIFIED) == 0; });
    }
    return {};
}

Result<void> GtkWindowImpl::set_fullscreen(bool fullscreen) {
    if (auto ok = check(); !ok)
        return ok;
    if (fullscreen) {
        gtk_window_fullscreen(GTK_WINDOW(window_));
    } else {
        gtk_window_unfullscreen(GTK_WINDOW(window_));
    }
    if (gtk_widget_get_mapped(window_)) {
        wait_for([this, fullscreen] { return ((state() & GDK_WINDOW_STATE_FULLSCREEN) != 0) == fullscreen; });
    }
    return {};
}

Result<void> GtkWindowImpl::set_resizable(bool resizable) {
    if (auto ok = check(); !ok)
        return ok;
    gtk_window_set_resizable(GTK_WINDOW(window_), resizable);
    update_resize_edges();
    return {};
}

Result<void> GtkWindowImpl::set_min_inner_size(std::optional<LogicalSize> size) {
    if (auto ok = check(); !ok)
        return ok;
    if (size) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(size->width);
        hints.min_height = static_cast<int>(size->height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
    } else {
        gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, nullptr, static_cast<GdkWindowHints>(0));
    }
    return {};
}

Result<void> GtkWindowImpl::set_outer_position(PhysicalPosition position) {
    if (auto ok = check(); !ok)
        return ok;
    const int s = scale();
    gtk_window_move(GTK_WINDOW(window_), position.x / s, position.y / s);
    return {};
}

Result<void> GtkWindowImpl::set_inner_size(LogicalSize size) {
    if (auto ok = check(); !ok)
        return ok;
    gtk_window_resize(GTK_WINDOW(window_), std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
    return {};
}

Result<void> GtkWindowImpl::send_system_command(SystemCommand command) {
    if (window_ == nullptr)
        return std::unexpected(kWindowGone);
    if (!owner_.on_main())
        return std::unexpected(kNotOnMain);
    const bool mapped = gtk_widget_get_mapped(window_) != FALSE;
    if (command == SystemCommand::Maximize) {
        // On a hidden window GTK keeps the request and applies it when the window is shown.
        gtk_window_maximize(GTK_WINDOW(window_));
        if (mapped)
            wait_for([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) != FALSE; });
    } else {
        if ((state() & GDK_WINDOW_STATE_ICONIFIED) != 0)
            gtk_window_deiconify(GTK_WINDOW(window_));
        gtk_window_unmaximize(GTK_WINDOW(window_));
        if (mapped)
            wait_for([this] { return gtk_window_is_maximized(GTK_WINDOW(window_)) == FALSE; });
    }
    return {};
}

Result<void> GtkWindowImpl::start_dragging() {
    if (auto ok = check(); !ok)
        return ok;
    if (!gtk_widget_get_mapped(window_))
        return {};
    // The page asks after its mousedown reached it, so the press is no longer the current event: use
    // the button of the last press on the page, and drag only while that button is still down.
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (pointer == nullptr)
        return {};
    const guint button = last_press_ ? last_press_->button : GDK_BUTTON_PRIMARY;
    if (button < 1 || button > 5)
        return {};
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_));
    gint x = 0;
    gint y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if ((mask & (GDK_BUTTON1_MASK << (button - 1))) == 0)
        return {};
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(button), x, y,
                               last_press_ ? last_press_->time : GDK_CURRENT_TIME);
    return {};
}

void GtkWindowImpl::apply_border_policy() {
    // An undecorated GTK window has no native frame, border or corner treatment to adjust.
}

Result<void> GtkWindowImpl::apply_backdrop(Rgba) {
    if (auto ok = check(); !ok)
        return ok;
    return std::unexpected("the system offers no blurred backdrop for windows");
}

Result<void> GtkWindowImpl::show_splash(const SplashContent& content) {
    if (auto ok = check(); !ok)
        return ok;
    splash_content_ = content;
    if (splash_ == nullptr) {
        splash_ = gtk_drawing_area_new();
        g_signal_connect(splash_, "draw", G_CALLBACK(on_draw_splash), this);
        gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), splash_);
        gtk_widget_show(splash_);
    }
    keep_overlays_in_order();
    gtk_widget_queue_draw(splash_);
    return {};
}

void GtkWindowImpl::keep_overlays_in_order() {
    if (overlay_ == nullptr)
        return;
    if (splash_ != nullptr)
        gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), splash_, -1);
    for (GtkWidget* edge : edges_) {
        if (edge != nullptr)
            gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), edge, -1);
    }
}

Result<void> GtkWindowImpl::raise_splash() {
    if (auto ok = check(); !ok)
        return ok;
    keep_overlays_in_order();
    return {};
}

Result<void> GtkWindowImpl::remove_splash() {
    if (auto ok = check(); !ok)
        return ok;
    if (splash_ != nullptr) {
        gtk_widget_destroy(splash_);
        splash_ = nullptr;
    }
    return {};
}

void GtkWindowImpl::add_listener(Listener listener) {
    listeners_.push_back(std::move(listener));
}

// ---------------------------------------------------------------------------------------------
// Web views

GtkWebviewImpl::GtkWebviewImpl(GtkPlatform::Impl& owner, GtkWindowImpl& window, const WebviewOptions& options,
                               PhysicalPosition position, PhysicalSize size)
    : owner_(owner), window_(window), label_(options.label), position_(position), size_(size) {
    WebKitUserContentManager* scripts = webkit_user_content_manager_new();
    auto add_script = [scripts](std::string_view source) {
        const std::string text(source);
        WebKitUserScript* script =
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(scripts, script);
        webkit_user_script_unref(script);
    };
    add_script(bridge_script());
    for (const auto& script : options.init_scripts)
        add_script(script);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context,
                                         "user-content-manager", scripts, nullptr));
    g_object_ref_sink(view_);
    g_object_unref(scripts);
    if (!options.user_agent.empty()) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), options.user_agent.c_str());
    }
    if (options.transparent || options.background) {
        const Rgba c = options.transparent ? Rgba{0, 0, 0, 0} : *options.background;
        GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_, &color);
    }
    g_signal_connect(view_, "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    gtk_overlay_add_overlay(window.overlay(), widget());
    gtk_widget_show(widget());
    window.set_webview(this);
    window.keep_overlays_in_order();
    webkit_web_view_load_uri(view_, options.url.c_str());
    if (options.focused)
        gtk_widget_grab_focus(widget());
}

GtkWebviewImpl::~GtkWebviewImpl() {
    g_signal_handlers_disconnect_by_data(view_, this);
    if (window_.webview() == this)
        window_.set_webview(nullptr);
    g_object_unref(view_);
}

Result<void> GtkWebviewImpl::check() const {
    if (!owner_.on_main())
        return std::unexpected(kNotOnMain);
    if (!window_.alive())
        return std::unexpected(kWindowGone);
    return {};
}

GdkRectangle GtkWebviewImpl::placement(int width, int height) const {
    if (content_sizing_)
        return GdkRectangle{0, 0, width, height};
    const int s = window_.scale();
    return GdkRectangle{position_.x / s, position_.y / s, static_cast<int>(size_.width) / s,
                        static_cast<int>(size_.height) / s};
}

Result<void> GtkWebviewImpl::set_bounds(PhysicalPosition position, PhysicalSize size) {
    if (auto ok = check(); !ok)
        return ok;
    position_ = position;
    size_ = size;
    gtk_widget_queue_resize(GTK_WIDGET(window_.overlay()));
    return {};
}

Result<void> GtkWebviewImpl::attach_content_sizing() {
    if (auto ok = check(); !ok)
        return ok;
    content_sizing_ = true;
    gtk_widget_queue_resize(GTK_WIDGET(window_.overlay()));
    return {};
}

Result<void> GtkWebviewImpl::set_focus() {
    if (auto ok = check(); !ok)
        return ok;
    gtk_widget_grab_focus(widget());
    return {};
}

Result<void> GtkWebviewImpl::set_user_agent(const std::string& user_agent) {
    if (auto ok = check(); !ok)
        return ok;
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_), user_agent.c_str());
    return {};
}

Result<void> GtkWebviewImpl::clear_browsing_data() {
    if (auto ok = check(); !ok)
        return ok;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view_);
    G_GNUC_END_IGNORE_DEPRECATIONS
    const auto kinds = static_cast<WebKitWebsiteDataTypes>(
        WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
        WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);
    webkit_website_data_manager_clear(
        manager, kinds, 0, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer) {
            GError* error = nullptr;
            if (!webkit_website_data_manager_clear_finish(WEBKIT_WEBSITE_DATA_MANAGER(source), result,
                                                          &error)) {
                support::logger()->warn("clearing browsing data failed: {}", take_error(error));
            }
        },
        nullptr);
    return {};
}

Result<void> GtkWebviewImpl::evaluate_script(const std::string& script) {
    if (auto ok = check(); !ok)
        return ok;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
    return {};
}

gboolean GtkWebviewImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<GtkWebviewImpl*>(self)->window_.note_press(event->button, event->time);
    return FALSE;  // the page gets the press as always
}

gboolean GtkWebviewImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* view = static_cast<GtkWebviewImpl*>(self);
    if (g_strcmp0(webkit_user_message_get_name(message), "zephra-invoke") != 0)
        return FALSE;
    auto reply = std::make_shared<GtkCommandReply>(view->owner_.queue, message);
    GVariant* params = webkit_user_message_get_parameters(message);
    if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(sbsbs)"))) {
        reply->reject("malformed command message");
        return TRUE;
    }
    const char* command = nullptr;
    gboolean raw = FALSE;
    const char* data = nullptr;
    gboolean top_frame = FALSE;
    const char* uri = nullptr;
    g_variant_get(params, "(&sb&sb&s)", &command, &raw, &data, &top_frame, &uri);

    CommandCall call;
    call.command = command;
    call.window_label = view->window_.label();
    call.page_url = uri;
    call.top_frame = top_frame != FALSE;
    call.raw_payload = raw != FALSE;
    auto parsed = nlohmann::json::parse(data, nullptr, false);
    if (parsed.is_discarded()) {
        reply->reject("command arguments are not valid JSON");
        return TRUE;
    }
    if (call.raw_payload) {
        nlohmann::json::binary_t bytes;
        if (parsed.is_array()) {
            for (const auto& byte : parsed) {
                if (byte.is_number_unsigned() && byte.get<unsigned>() <= 255) {
                    bytes.push_back(static_cast<std::uint8_t>(byte.get<unsigned>()));
                }
            }
        }
        call.payload = nlohmann::json::binary(std::move(bytes));
    } else {
        call.payload = std::move(parsed);
    }
    call.reply = reply;
    if (!view->owner_.command_handler) {
        reply->reject("no command handler");
        return TRUE;
    }
    view->owner_.command_handler(std::move(call));
    return TRUE;
}

gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    auto* view = static_cast<GtkWebviewImpl*>(self);
    if (!view->owner_.link_opener)
        return FALSE;
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return FALSE;
    if (webkit_navigation_action_get_mouse_button(action) != 1)
        return FALSE;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    if ((modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0)
        return FALSE;
    const bool opens_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                              (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (!opens_window)
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_link_scheme(uri))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    view->owner_.link_opener(uri);
    return TRUE;
}

// ---------------------------------------------------------------------------------------------
// The platform

GtkPlatform::GtkPlatform(GtkPlatformOptions options)
    : impl_(std::make_unique<Impl>(*this, std::move(options))) {
    impl_->create_context();
    // The system theme is the settings' theme name and its dark preference.
    auto on_theme = +[](GObject*, GParamSpec*, gpointer data) {
        auto* impl = static_cast<Impl*>(data);
        auto windows = impl->windows;
        for (auto& window : windows) {
            WindowEvent event{WindowEvent::Kind::ThemeChanged};
            if (window->alive())
                window->dispatch(event);
        }
    };
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), impl_.get());
        g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme),
                         impl_.get());
    }
    if (const auto& png = impl_->options.window_icon_png; !png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        GError* error = nullptr;
        if (gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error)) {
            gtk_window_set_default_icon(gdk_pixbuf_loader_get_pixbuf(loader));
        } else {
            gdk_pixbuf_loader_close(loader, nullptr);
            support::logger()->warn("the window icon is not a usable image: {}", take_error(error));
        }
        g_object_unref(loader);
    }
}

GtkPlatform::~GtkPlatform() {
    impl_->queue->end();
    if (GtkSettings* settings = gtk_settings_get_default())
        g_signal_handlers_disconnect_by_data(settings, impl_.get());
    impl_->tray.reset();
    impl_->webviews.clear();
    impl_->windows.clear();
    impl_->guard.release();
    if (impl_->context != nullptr)
        g_object_unref(impl_->context);
    if (impl_->loop != nullptr)
        g_main_loop_unref(impl_->loop);
}

Result<void> GtkPlatform::run_on_main(Task task) {
    return impl_->queue->post(std::move(task));
}

bool GtkPlatform::is_main_thread() const {
    return impl_->on_main();
}

int GtkPlatform::run(std::function<void(RunEvent)> on_event) {
    impl_->queue->main_id = std::this_thread::get_id();
    impl_->on_event = std::move(on_event);
    impl_->loop = g_main_loop_new(nullptr, FALSE);
    impl_->loop_started = true;
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
            auto* impl = static_cast<Impl*>(data);
            if (!impl->exit_started && impl->on_event)
                impl->on_event(RunEvent::Ready);
            return G_SOURCE_REMOVE;
        },
        impl_.get(), nullptr);
    if (!impl_->exit_started)
        g_main_loop_run(impl_->loop);
    impl_->queue->end();
    if (impl_->restart_requested) {
        impl_->restart_now();
        return 0;
    }
    return impl_->exit_code;
}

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
    if (impl_->loop != nullptr)
        g_main_loop_quit(impl_->loop);
}

void GtkPlatform::restart() {
    impl_->restart_requested = true;

    const bool loop_takes_it = !impl_->queue->has_ended() && impl_->loop_started && !impl_->exit_started;
    if (loop_takes_it && run_on_main([this] { exit(0); }))
        return;
    impl_->restart_now();
    std::exit(0);
}

Result<void> GtkPlatform::relaunch() {
    impl_->guard.release();
    auto exe = executable_path();
    if (!exe)
        return std::unexpected(exe.error());
    std::vector<std::string> argv_text{exe->string()};
    argv_text.insert(argv_text.end(), impl_->options.args.begin(), impl_->options.args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, &error)) {
        return std::unexpected(take_error(error));
    }
    return {};
}

Result<std::shared_ptr<Window>> GtkPlatform::create_window(const WindowOptions& options) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (window(options.label) != nullptr) {
        return std::unexpected(fmt::format("a window with the label `{}` already exists", options.label));
    }
    auto created = std::make_shared<GtkWindowImpl>(*impl_, options);
    impl_->windows.push_back(created);
    if (options.visible) {
        if (auto shown = created->show(); !shown)
            return std::unexpected(shown.error());
    }
    return std::shared_ptr<Window>(created);
}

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

std::vector<std::shared_ptr<Window>> GtkPlatform::windows() {
    return {impl_->windows.begin(), impl_->windows.end()};
}

Result<void> GtkPlatform::emit(const std::string& event, const nlohmann::json& payload) {
    return run_on_main([this, event, text = dump_json(payload)] {
        for (auto& view : impl_->webviews) {
            webkit_web_view_send_message_to_page(
                view->view(),
                webkit_user_message_new("zephra-event", g_variant_new("(ss)", event.c_str(), text.c_str())),
                nullptr, nullptr, nullptr);
        }
    });
}

void GtkPlatform::set_event_handler(EventHandler handler) {
    impl_->event_handler = std::move(handler);
}

Result<void> GtkPlatform::register_scheme(const std::string& scheme, SchemeHandler handler) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (impl_->schemes.contains(scheme)) {
        return std::unexpected(fmt::format("the URI scheme `{}` is already registered", scheme));
    }
    impl_->schemes[scheme] = std::make_unique<SchemeHandler>(std::move(handler));
    webkit_web_context_register_uri_scheme(impl_->context, scheme.c_str(), on_scheme_request,
                                           new SchemeBinding{impl_.get(), scheme},
                                           [](gpointer data) { delete static_cast<SchemeBinding*>(data); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    return {};
}

void GtkPlatform::set_command_handler(CommandHandler handler) {
    impl_->command_handler = std::move(handler);
}

// ---------------------------------------------------------------------------------------------
// Dialogs

namespace {

GtkWindow* parent_window(GtkPlatform& platform, const std::optional<std::string>& label) {
    if (!label)
        return nullptr;
    auto window = platform.window(*label);
    auto* native = dynamic_cast<GtkWindowImpl*>(window.get());
    return native != nullptr && native->alive() ? GTK_WINDOW(native->widget()) : nullptr;
}

struct MessageState {
    Dialogs::MessageCallback on_answer;
    std::string ok_label;
    std::optional<std::string> cancel_label;
};

struct PickState {
    Dialogs::PickCallback on_answer;
};

void on_pick_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    std::unique_ptr<PickState> state(static_cast<PickState*>(data));
    std::optional<PickedLocation> picked;
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* uri = gtk_file_chooser_get_uri(GTK_FILE_CHOOSER(dialog)); uri != nullptr) {
            PickedLocation location{uri, std::nullopt};
            g_free(uri);
            if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); path != nullptr) {
                location.path = std::filesystem::path(path);
                g_free(path);
            }
            picked = std::move(location);
        }
    }
    g_object_unref(dialog);
    if (state->on_answer) {
        answer_on_thread([callback = std::move(state->on_answer), picked] { callback(picked); });
    }
}

}  // namespace

void GtkPlatform::show_message(const MessageDialog& dialog, MessageCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { show_message(dialog, on_answer); });
        return;
    }
    GtkMessageType type = dialog.kind == MessageKind::Error     ? GTK_MESSAGE_ERROR
                          : dialog.kind == MessageKind::Warning ? GTK_MESSAGE_WARNING
                                                                : GTK_MESSAGE_INFO;
    GtkWindow* parent = parent_window(*this, dialog.parent);
    GtkWidget* widget =
        gtk_message_dialog_new(parent, parent != nullptr ? GTK_DIALOG_MODAL : static_cast<GtkDialogFlags>(0),
                               type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
    gtk_window_set_title(GTK_WINDOW(widget), dialog.title.empty()
                                                 ? impl_->options.default_dialog_title.c_str()
                                                 : dialog.title.c_str());
    if (dialog.cancel_label)
        gtk_dialog_add_button(GTK_DIALOG(widget), dialog.cancel_label->c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(widget), dialog.ok_label.empty() ? "_OK" : dialog.ok_label.c_str(),
                          GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(widget), GTK_RESPONSE_OK);
    auto* state = new MessageState{std::move(on_answer), dialog.ok_label, dialog.cancel_label};
    g_signal_connect_data(
        widget, "response", G_CALLBACK(+[](GtkDialog* self, gint response, gpointer data) {
            auto* message = static_cast<MessageState*>(data);
            MessageAnswer answer;
            if (response == GTK_RESPONSE_OK) {
                answer.kind =
                    message->ok_label.empty() ? MessageAnswer::Kind::Ok : MessageAnswer::Kind::Custom;
                answer.custom = message->ok_label;
            } else if (response == GTK_RESPONSE_CANCEL) {
                answer.kind = MessageAnswer::Kind::Custom;
                answer.custom = message->cancel_label.value_or("");
                if (answer.custom.empty())
                    answer.kind = MessageAnswer::Kind::Cancel;
            }
            auto callback = std::move(message->on_answer);
            message->on_answer = nullptr;
            gtk_widget_destroy(GTK_WIDGET(self));
            if (callback)
                answer_on_thread([callback = std::move(callback), answer] { callback(answer); });
        }),
        state, [](gpointer data, GClosure*) { delete static_cast<MessageState*>(data); }, G_CONNECT_DEFAULT);
    gtk_widget_show(widget);
}

void GtkPlatform::pick_folder(const FolderDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { pick_folder(dialog, on_answer); });
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent_window(*this, dialog.parent),
                                    GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    if (dialog.start)
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), dialog.start->c_str());
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), new PickState{std::move(on_answer)});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkPlatform::save_file(const SaveDialog& dialog, PickCallback on_answer) {
    if (!is_main_thread()) {
        (void)run_on_main([this, dialog, on_answer] { save_file(dialog, on_answer); });
        return;
    }
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(dialog.title.c_str(), parent_window(*this, dialog.parent),
                                    GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
    auto* files = GTK_FILE_CHOOSER(chooser);
    gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
    if (dialog.start)
        gtk_file_chooser_set_current_folder(files, dialog.start->c_str());
    if (!dialog.file_name.empty())
        gtk_file_chooser_set_current_name(files, dialog.file_name.c_str());
    for (const auto& filter : dialog.filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions) {
            gtk_file_filter_add_pattern(gtk_filter, ("*." + extension).c_str());
        }
        gtk_file_chooser_add_filter(files, gtk_filter);
    }
    g_signal_connect(chooser, "response", G_CALLBACK(on_pick_response), new PickState{std::move(on_answer)});
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// ---------------------------------------------------------------------------------------------
// Tray, single instance, opener, folders, keep-awake

Result<void> GtkPlatform::create_tray(TrayOptions options) {
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    if (impl_->tray)
        return std::unexpected("the tray icon already exists");
    auto tray = TrayIcon::create(std::move(options));
    if (!tray)
        return std::unexpected(tray.error());
    impl_->tray = std::move(*tray);
    return {};
}

Result<bool> GtkPlatform::acquire_single_instance(const std::filesystem::path& key,
                                                  SecondStart on_second_start) {
    std::error_code ignored;
    auto cwd = std::filesystem::current_path(ignored);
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

Result<void> GtkPlatform::open_url(const std::string& url) {
    return launch_url(impl_->options.opener_program, url);
}

void GtkPlatform::enable_link_handler(LinkOpener open) {
    impl_->link_opener = std::move(open);
}

namespace {

Result<std::filesystem::path> xdg_dir(const char* variable, const char* fallback) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/')
        home = g_get_home_dir();
    if (home == nullptr || *home == '\0')
        return std::unexpected("cannot determine the home folder");
    return std::filesystem::path(home) / fallback;
}

}  // namespace

Result<std::filesystem::path> GtkPlatform::roaming_data_dir() {
    return xdg_dir("XDG_DATA_HOME", ".local/share");
}

Result<std::filesystem::path> GtkPlatform::local_data_dir() {
    return xdg_dir("XDG_STATE_HOME", ".local/state");
}

Result<std::filesystem::path> GtkPlatform::executable_path() {
    std::error_code error;
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return std::unexpected(fmt::format("cannot find the program file: {}", error.message()));
    return path;
}

std::vector<std::string> GtkPlatform::args() {
    return impl_->options.args;
}

Result<void> GtkPlatform::set_keep_awake(bool on) {
    return impl_->keep_awake.set_keep_awake(on);
}

}  // namespace zephra_desktop::platform::gtk
