#pragma once
// A GTK window of the platform layer: a GtkWindow holding a GtkOverlay, whose children are the web
// view, the launch splash and the eight resize edges of undecorated windows. Defined in windows.cpp,
// window_states.cpp (state requests and their settling) and window_chrome.cpp (theme, window manager
// functions, backdrop).
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/internal.h"
#include "platform/last_request.h"

namespace zephra_desktop::platform::gtk {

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
    Result<std::optional<PhysicalPosition>> outer_position() override;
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
    void when_settled(Task then) override;

    GtkWidget* widget() const { return window_.get(); }
    GtkOverlay* overlay() const { return GTK_OVERLAY(overlay_); }
    bool alive() const { return window_ != nullptr; }
    int scale() const {
        return window_ != nullptr ? std::max(gtk_widget_get_scale_factor(window_.get()), 1) : 1;
    }
    void set_webview(GtkWebviewImpl* webview) { webview_ = webview; }
    GtkWebviewImpl* webview() const { return webview_; }
    void dispatch(WindowEvent& event);
    // Keeps the splash above the web view and the resize edges above both.
    void keep_overlays_in_order();
    // While the web view shows that its page stopped, the splash steps aside so that it is seen.
    void set_splash_aside(bool aside);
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
    // Hands the minimum client size to GDK, or lifts it while the window is, or was asked to be,
    // maximized or fullscreen on Wayland (see apply_min_size in windows.cpp).
    void apply_min_size();

    Result<void> check() const;
    GdkWindowState state() const;

    // GTK applies state requests through the window manager. Each request leaves what it waits for
    // (one per kind: a later request of the same kind replaces it) until the window reports it or
    // the bound passes; when_settled's continuations run once nothing waits, or at their own
    // deadline: the bound from the earliest request that waited when they were given, so that a
    // stream of later requests cannot hold them back. No nested loop: the window-state events and a
    // timer of the main loop move it on.
    using Clock = std::chrono::steady_clock;
    enum class Awaited { Mapped, Iconified, Fullscreen, Maximized };
    struct Expectation {
        Awaited kind;
        std::function<bool()> reached;
        Clock::time_point deadline;
    };
    struct Waiter {
        Task then;
        Clock::time_point deadline;
    };
    void expect(Awaited kind, std::function<bool()> reached);
    void forget(Awaited kind);
    // Drops what was reached or ran out; starts the continuations that may run; re-arms the timer.
    void review_expectations();
    void arm_timer();
    // Runs the continuations in order while nothing waits or their deadline has passed; one that asks
    // for more holds the rest until theirs.
    void run_settled();
    void schedule_run_settled();
    void cancel_sources();
    // Asks the window manager to show a minimised window; waits for it only when it is minimised.
    void deiconify();
    // Asks for the fullscreen state and waits for it; set_fullscreen and the request asked again when
    // the window manager granted an earlier one late (fullscreen_requests_).
    void ask_fullscreen(bool fullscreen);
    // On Wayland GDK takes a fullscreen or maximized state the compositor configured at once, but
    // commits it only with the next frame (after-paint); a compositor that compares a request made in
    // between with its state before that configure drops it as changing nothing (weston does). Such a
    // request (`ask`) is made once that frame has been committed; any other at once.
    void ask_after_commit(std::function<void()> ask);
    // A configured state was taken on: requests wait for the frame that commits it.
    void await_commit();
    void release_held_requests();
    static void on_after_paint(GdkFrameClock*, gpointer self);
    static gboolean on_state_reviewed(GtkWidget*, GdkEventWindowState*, gpointer self);

    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
    static void on_scale(GObject*, GParamSpec*, gpointer self);
    static gboolean on_child_position(GtkOverlay*, GtkWidget* child, GdkRectangle* rect, gpointer self);
    static gboolean on_draw_background(GtkWidget*, cairo_t*, gpointer self);
    static gboolean on_draw_splash(GtkWidget* area, cairo_t*, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
    static void on_edge_realize(GtkWidget* edge, gpointer self);
    static gboolean on_edge_press(GtkWidget* edge, GdkEventButton* event, gpointer self);

    // Chrome: the theme, the window manager's functions and the backdrop.
    void connect_chrome();
    void disconnect_chrome();
    // The process-wide dark preference, from the theme this window was built with.
    void apply_theme_preference();
    // The hints that live on the realized native window: the functions the window manager offers
    // (minimize, maximize, close) and the theme variant.
    void apply_window_hints();
    GdkWMFunction window_functions() const;
    // The backdrop is see-through only on a composited display and a window with an alpha channel.
    bool backdrop_translucent() const;
    static void on_realize(GtkWidget*, gpointer self);
    static void on_prefer_dark(GObject*, GParamSpec*, gpointer self);
    static void on_composited_changed(GdkScreen*, gpointer self);

    GtkPlatform::Impl& owner_;
    std::string label_;
    // Our own reference to the toplevel; null once it was destroyed. The overlay, the splash and the
    // edges belong to their containers.
    GObjectPtr<GtkWidget> window_;
    GtkWidget* overlay_ = nullptr;
    GtkWidget* splash_ = nullptr;
    GtkWebviewImpl* webview_ = nullptr;
    std::optional<Rgba> background_;
    SplashContent splash_content_;
    std::vector<Listener> listeners_;
    std::array<GtkWidget*, 8> edges_{};
    // The minimum client size asked for, and the states last asked for: on Wayland the minimum is
    // lifted from the request on, before the compositor answers.
    std::optional<LogicalSize> min_size_;
    bool wants_maximized_ = false;
    bool wants_fullscreen_ = false;
    // The fullscreen requests the window manager has not reported yet: the last one wins.
    LastRequest fullscreen_requests_;
    bool maximizable_ = true;
    bool minimizable_ = true;
    bool closable_ = true;
    std::optional<Theme> theme_;
    std::optional<Rgba> backdrop_;
    GdkScreen* watched_screen_ = nullptr;  // the screen whose compositor changes reach us
    std::optional<Press> last_press_;
    int last_width_ = -1, last_height_ = -1, last_x_ = INT32_MIN, last_y_ = INT32_MIN;
    int state_wait_ms_;
    // A configured state not committed yet, the requests held until it is, and the frame clock that
    // commits it.
    bool awaiting_commit_ = false;
    std::vector<std::function<void()>> held_;
    Clock::time_point held_until_;
    GObjectPtr<GdkFrameClock> frame_clock_;
    gulong after_paint_ = 0;
    std::vector<Expectation> expected_;
    std::deque<Waiter> settled_;
    guint expectation_timer_ = 0;
    guint settled_idle_ = 0;
};

}  // namespace zephra_desktop::platform::gtk
