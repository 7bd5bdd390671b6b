// The window itself: its creation, overlays (resize edges, splash), signals, queries and the requests
// that need no waiting. State requests and their settling are in window_states.cpp, the chrome in
// window_chrome.cpp.
#include "platform/gtk/windows.h"

#include <gdk/gdkwayland.h>

#include <algorithm>

#include "platform/gtk/splash_painter.h"
#include "platform/gtk/webviews.h"
#include "platform/gtk/x_errors.h"
#include "support/expected.h"

namespace zephra_desktop::platform::gtk {

namespace {

// Undecorated windows have no frame to grab: the outermost pixels of the client area resize them.
// Edge strips are kResizeBorder logical pixels deep; the corners are kResizeCorner pixels square.
constexpr int kResizeBorder = 5;
constexpr int kResizeCorner = 2 * kResizeBorder;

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

bool has_pointer(GdkDisplay* display) {
    GdkSeat* seat = display != nullptr ? gdk_display_get_default_seat(display) : nullptr;
    return seat != nullptr && gdk_seat_get_pointer(seat) != nullptr;
}

}  // namespace

GtkWindowImpl::GtkWindowImpl(GtkPlatform::Impl& owner, const WindowOptions& options)
    : owner_(owner),
      label_(options.label),
      background_(options.background),
      maximizable_(options.maximizable),
      minimizable_(options.minimizable),
      closable_(options.closable),
      theme_(options.theme),
      state_wait_ms_(owner.options.state_wait_ms) {
    // GTK keeps toplevels alive on its own until they are destroyed; this reference lets the window
    // outlive a destroy started elsewhere (a close) until the destroy handler has run.
    window_ = retain(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    hide_when_destroyed_by_others(window_.get());
    gtk_window_set_title(GTK_WINDOW(window_.get()), options.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window_.get()), static_cast<int>(options.inner_size.width),
                                static_cast<int>(options.inner_size.height));
    gtk_window_set_decorated(GTK_WINDOW(window_.get()), options.decorations);
    gtk_window_set_resizable(GTK_WINDOW(window_.get()), options.resizable);
    gtk_window_set_deletable(GTK_WINDOW(window_.get()), options.closable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_.get()), options.focused);
    // GTK centres a window on the monitor under the pointer, and asks for the pointer on every size or
    // position query until the window is first shown. A Wayland compositor may offer no seat, hence no
    // pointer to ask; it places the window itself in any case.
    if (options.center && has_pointer(gtk_widget_get_display(window_.get())))
        gtk_window_set_position(GTK_WINDOW(window_.get()), GTK_WIN_POS_CENTER);
    if (options.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_.get());
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
            gtk_widget_set_visual(window_.get(), visual);
        gtk_widget_set_app_paintable(window_.get(), TRUE);
    }
    overlay_ = gtk_overlay_new();
    GtkWidget* base = gtk_drawing_area_new();
    g_signal_connect(base, "draw", G_CALLBACK(on_draw_background), this);
    gtk_container_add(GTK_CONTAINER(overlay_), base);
    gtk_container_add(GTK_CONTAINER(window_.get()), overlay_);
    gtk_widget_show(base);
    gtk_widget_show(overlay_);
    create_resize_edges();
    (void)set_min_inner_size(options.min_inner_size);

    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_.get(), "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(window_.get(), "focus-in-event", G_CALLBACK(on_focus_in), this);
    g_signal_connect(window_.get(), "focus-out-event", G_CALLBACK(on_focus_out), this);
    g_signal_connect(window_.get(), "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(window_.get(), "notify::scale-factor", G_CALLBACK(on_scale), this);
    g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(on_window_state), this);
    g_signal_connect_after(window_.get(), "window-state-event", G_CALLBACK(on_state_reviewed), this);
    g_signal_connect(overlay_, "get-child-position", G_CALLBACK(on_child_position), this);
    connect_chrome();
}

GtkWindowImpl::~GtkWindowImpl() {
    cancel_sources();
    disconnect_chrome();
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_.get(), this);
        g_signal_handlers_disconnect_by_data(overlay_, this);
        gtk_widget_destroy(window_.get());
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
    const bool active = gtk_window_get_decorated(GTK_WINDOW(window_.get())) == FALSE &&
                        gtk_window_get_resizable(GTK_WINDOW(window_.get())) != FALSE &&
                        (state() & blocked) == 0;
    for (GtkWidget* edge : edges_) {
        if (edge != nullptr)
            gtk_widget_set_visible(edge, active);
    }
}

gboolean GtkWindowImpl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    window->update_resize_edges();
    // A change the compositor or the user made (a title bar's double click) counts as asked for. A
    // compositor may drop the maximized state while the window is fullscreen and give it back after, so
    // only a change away from fullscreen lowers it.
    if ((event->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) != 0) {
        const bool maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
        const bool fullscreen_involved =
            ((event->new_window_state | event->changed_mask) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
        if (maximized || !fullscreen_involved)
            window->wants_maximized_ = maximized;
    }
    if ((event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0)
        window->wants_fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0 &&
        GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window->window_.get())) &&
        gtk_widget_get_mapped(window->window_.get()))
        window->await_commit();
    if ((event->changed_mask & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN)) != 0)
        window->apply_min_size();
    return FALSE;
}

void GtkWindowImpl::on_edge_realize(GtkWidget* edge, gpointer self) {
    // The box has no window of its own; the overlay's window for this child covers exactly the strip.
    GdkWindow* area = gtk_widget_get_window(edge);
    const auto index = static_cast<GtkWindowImpl*>(self)->edge_index(edge);
    if (area == nullptr || !index)
        return;
    auto cursor = adopt(gdk_cursor_new_from_name(gdk_window_get_display(area), kEdges[*index].cursor));
    gdk_window_set_cursor(area, cursor.get());
}

gboolean GtkWindowImpl::on_edge_press(GtkWidget* edge, GdkEventButton* event, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    const auto index = window->edge_index(edge);
    if (window->window_ == nullptr || event->type != GDK_BUTTON_PRESS ||
        event->button != GDK_BUTTON_PRIMARY || !index) {
        return TRUE;
    }
    gtk_window_begin_resize_drag(GTK_WINDOW(window->window_.get()), kEdges[*index].edge,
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
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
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
    window->disconnect_chrome();
    g_signal_handlers_disconnect_by_data(window->window_.get(), window);
    g_signal_handlers_disconnect_by_data(window->overlay_, window);
    window->window_.reset();
    window->overlay_ = nullptr;
    window->splash_ = nullptr;
    window->edges_.fill(nullptr);
    // Whatever waited for this window waits no more: its queries now answer that it is gone.
    window->expected_.clear();
    window->cancel_sources();
    window->run_settled();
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

gboolean GtkWindowImpl::on_draw_splash(GtkWidget* area, cairo_t* cr, gpointer self) {
    auto* window = static_cast<GtkWindowImpl*>(self);
    GtkWindow* toplevel = window->window_ != nullptr ? GTK_WINDOW(window->window_.get()) : nullptr;
    paint_splash(area, cr, toplevel, window->splash_content_);
    return TRUE;
}

Result<bool> GtkWindowImpl::is_visible() {
    VELUNE_RETURN_IF_ERROR(check());
    return gtk_widget_get_visible(window_.get()) != FALSE;
}

Result<bool> GtkWindowImpl::is_minimized() {
    VELUNE_RETURN_IF_ERROR(check());
    return (state() & GDK_WINDOW_STATE_ICONIFIED) != 0;
}

Result<bool> GtkWindowImpl::is_maximized() {
    VELUNE_RETURN_IF_ERROR(check());
    return gtk_window_is_maximized(GTK_WINDOW(window_.get())) != FALSE;
}

Result<bool> GtkWindowImpl::is_fullscreen() {
    VELUNE_RETURN_IF_ERROR(check());
    return (state() & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

Result<bool> GtkWindowImpl::is_focused() {
    VELUNE_RETURN_IF_ERROR(check());
    return gtk_window_is_active(GTK_WINDOW(window_.get())) != FALSE;
}

Result<bool> GtkWindowImpl::is_decorated() {
    VELUNE_RETURN_IF_ERROR(check());
    return gtk_window_get_decorated(GTK_WINDOW(window_.get())) != FALSE;
}

Result<bool> GtkWindowImpl::is_resizable() {
    VELUNE_RETURN_IF_ERROR(check());
    return gtk_window_get_resizable(GTK_WINDOW(window_.get())) != FALSE;
}

Result<bool> GtkWindowImpl::is_maximizable() {
    VELUNE_RETURN_IF_ERROR(check());
    // GTK has no per-window switch: the option the window was built with.
    return maximizable_;
}

Result<double> GtkWindowImpl::scale_factor() {
    VELUNE_RETURN_IF_ERROR(check());
    return static_cast<double>(scale());
}

Result<PhysicalSize> GtkWindowImpl::inner_size() {
    VELUNE_RETURN_IF_ERROR(check());
    int width = 0;
    int height = 0;
    gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    const int s = scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(width * s, 0)),
                        static_cast<std::uint32_t>(std::max(height * s, 0))};
}

Result<PhysicalSize> GtkWindowImpl::outer_size() {
    VELUNE_RETURN_IF_ERROR(check());
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (gdk == nullptr)
        return inner_size();
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    const int s = scale();
    return PhysicalSize{static_cast<std::uint32_t>(std::max(frame.width * s, 0)),
                        static_cast<std::uint32_t>(std::max(frame.height * s, 0))};
}

Result<std::optional<PhysicalPosition>> GtkWindowImpl::outer_position() {
    VELUNE_RETURN_IF_ERROR(check());
    // A Wayland client never learns where its surfaces are: GTK answers (0, 0) for every window.
    if (GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window_.get())))
        return std::optional<PhysicalPosition>{};
    const int s = scale();
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (gdk != nullptr && gtk_widget_get_mapped(window_.get())) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return PhysicalPosition{frame.x * s, frame.y * s};
    }
    int x = 0;
    int y = 0;
    gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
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
    VELUNE_RETURN_IF_ERROR(check());
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkMonitor* monitor = nullptr;
    if (GdkWindow* gdk = gtk_widget_get_window(window_.get());
        gdk != nullptr && gtk_widget_get_mapped(window_.get())) {
        monitor = gdk_display_get_monitor_at_window(display, gdk);
    } else {
        int x = 0;
        int y = 0;
        gtk_window_get_position(GTK_WINDOW(window_.get()), &x, &y);
        monitor = gdk_display_get_monitor_at_point(display, x, y);
    }
    if (monitor == nullptr)
        return std::optional<Monitor>{};
    return std::optional<Monitor>{describe_monitor(monitor)};
}

Result<std::optional<Monitor>> GtkWindowImpl::primary_monitor() {
    VELUNE_RETURN_IF_ERROR(check());
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (monitor == nullptr)
        return std::optional<Monitor>{};
    return std::optional<Monitor>{describe_monitor(monitor)};
}

Result<std::vector<Monitor>> GtkWindowImpl::available_monitors() {
    VELUNE_RETURN_IF_ERROR(check());
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    std::vector<Monitor> monitors;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
        monitors.push_back(describe_monitor(gdk_display_get_monitor(display, i)));
    }
    return monitors;
}

Result<void> GtkWindowImpl::set_focus() {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_window_present_with_time(GTK_WINDOW(window_.get()), GDK_CURRENT_TIME);
    return {};
}

Result<void> GtkWindowImpl::set_resizable(bool resizable) {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_window_set_resizable(GTK_WINDOW(window_.get()), resizable);
    update_resize_edges();
    return {};
}

Result<void> GtkWindowImpl::set_min_inner_size(std::optional<LogicalSize> size) {
    VELUNE_RETURN_IF_ERROR(check());
    min_size_ = size;
    apply_min_size();
    return {};
}

// GDK on Wayland fits every size the compositor configures into the window's geometry hints, a
// maximized or fullscreen size too, and a compositor ends the connection when the surface then differs
// from the size it gave ("xdg_surface geometry (1024 x 640) does not match the configured maximized
// state (1024 x 608)"). Nor can GDK tell where the compositor's panels are: its work area there is the
// whole output, so no minimum chosen in advance is known to fit a maximized window. The one sound bound
// is the compositor's own size: while the window is maximized or fullscreen, or was asked to be, the
// minimum is lifted and the window takes what it is given; it holds again once the window sizes itself.
// On X the window manager sizes a maximized window and GDK does not fit it, so the minimum stays.
void GtkWindowImpl::apply_min_size() {
    if (window_ == nullptr)
        return;
    const auto fixed = static_cast<GdkWindowState>(GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    const bool lifted = GDK_IS_WAYLAND_DISPLAY(gtk_widget_get_display(window_.get())) &&
                        (wants_maximized_ || wants_fullscreen_ || (state() & fixed) != 0);
    if (min_size_ && !lifted) {
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(min_size_->width);
        hints.min_height = static_cast<int>(min_size_->height);
        gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, &hints, GDK_HINT_MIN_SIZE);
        return;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_.get()), nullptr, nullptr,
                                  static_cast<GdkWindowHints>(0));
    // GTK hands new hints to GDK at its next layout; a shown window's must be there before the
    // compositor answers the request that follows.
    if (lifted && gtk_widget_get_visible(window_.get()))
        gtk_container_check_resize(GTK_CONTAINER(window_.get()));
}

Result<void> GtkWindowImpl::set_outer_position(PhysicalPosition position) {
    VELUNE_RETURN_IF_ERROR(check());
    const int s = scale();
    gtk_window_move(GTK_WINDOW(window_.get()), position.x / s, position.y / s);
    return {};
}

Result<void> GtkWindowImpl::set_inner_size(LogicalSize size) {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_window_resize(GTK_WINDOW(window_.get()), std::max(1, static_cast<int>(size.width)),
                      std::max(1, static_cast<int>(size.height)));
    return {};
}

Result<void> GtkWindowImpl::start_dragging() {
    VELUNE_RETURN_IF_ERROR(check());
    if (!gtk_widget_get_mapped(window_.get()))
        return {};
    // The page asks after its mousedown reached it, so the press is no longer the current event: use
    // the button of the last press on the page, and drag only while that button is still down.
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr)
        return {};
    const guint button = last_press_ ? last_press_->button : GDK_BUTTON_PRIMARY;
    if (button < 1 || button > 5)
        return {};
    GdkWindow* root = gdk_screen_get_root_window(gtk_widget_get_screen(window_.get()));
    gint x = 0;
    gint y = 0;
    GdkModifierType mask{};
    gdk_window_get_device_position(root, pointer, &x, &y, &mask);
    if ((mask & (GDK_BUTTON1_MASK << (button - 1))) == 0)
        return {};
    gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), static_cast<gint>(button), x, y,
                               last_press_ ? last_press_->time : GDK_CURRENT_TIME);
    return {};
}

Result<void> GtkWindowImpl::show_splash(const SplashContent& content) {
    VELUNE_RETURN_IF_ERROR(check());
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

void GtkWindowImpl::set_splash_aside(bool aside) {
    if (splash_ != nullptr)
        gtk_widget_set_visible(splash_, !aside);
}

Result<void> GtkWindowImpl::raise_splash() {
    VELUNE_RETURN_IF_ERROR(check());
    keep_overlays_in_order();
    return {};
}

Result<void> GtkWindowImpl::remove_splash() {
    VELUNE_RETURN_IF_ERROR(check());
    if (splash_ != nullptr) {
        gtk_widget_destroy(splash_);
        splash_ = nullptr;
    }
    return {};
}

void GtkWindowImpl::add_listener(Listener listener) {
    listeners_.push_back(std::move(listener));
}

}  // namespace zephra_desktop::platform::gtk
