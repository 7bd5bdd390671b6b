#pragma once
// Windows, their web views, and the events between them and the program.
//
// Sizes and positions are physical pixels unless the name says logical. A window and the web view
// attached to it share one label ("main", "player"); a window with its web view is a web-view window.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/page_reloads.h"
#include "platform/types.h"

namespace zephra_desktop::platform {

// The main window's label, which its web view shares.
inline constexpr char kMainWindowLabel[] = "main";

// An event for the pages: its name and the pages it reaches, every page or the page of one window.
// The program's events are the bridge's rows (bridge/events.h).
struct PageEvent {
    std::string_view name;
    // The label of the one window whose web view receives the event; empty: every web view.
    std::string_view window{};
};

struct WindowOptions {
    std::string label;
    std::string title;
    LogicalSize inner_size{800, 600};
    std::optional<LogicalSize> min_inner_size;
    bool visible = true;
    bool decorations = true;
    bool focused = true;
    bool shadow = true;
    std::optional<Theme> theme;
    std::optional<Rgba> background;
    bool center = false;  // on the primary monitor
    bool transparent = false;
    bool resizable = true;
    bool minimizable = true;
    bool maximizable = true;
    bool closable = true;
};

struct WebviewOptions {
    std::string label;
    std::string url;
    std::string user_agent;
    // Document-start scripts of the top-level frame only, in this order, after the bridge object.
    std::vector<std::string> init_scripts;
    bool focused = false;
    bool transparent = false;
    std::optional<Rgba> background;
    // What the view shows once its page stopped (platform/page_reloads.h).
    StoppedPageText stopped_page;
};

struct WindowEvent {
    enum class Kind {
        CloseRequested,
        Focused,  // `focused` tells gained or lost
        ThemeChanged,
        Resized,
        Moved,
        ScaleFactorChanged,
        Destroyed,
        // The page of the window's web view ended with its web process, unasked (a crash, the memory
        // limit); the backend loads it again within its bound, or shows that it stopped
        // (platform/page_reloads.h). Either way the page that comes back is a new one.
        PageLost,
        // The window manager or compositor changed the fullscreen state (`fullscreen` tells the new
        // one), whoever asked for it and however late: each change once.
        FullscreenChanged,
    };
    Kind kind = Kind::Focused;
    bool focused = false;
    bool fullscreen = false;
    // A CloseRequested handler sets this to keep the window open.
    bool prevent_close = false;
};

// What the launch splash layer shows; the backend paints it with the geometry of launch_splash.h.
struct SplashContent {
    std::string text;     // footer line, may be empty
    int logo_size = 150;  // logical pixels before the drawing cap
    int font_points = 16;
};

enum class SystemCommand { Maximize, Restore };

class Window {
  public:
    using Listener = std::function<void(Window&, WindowEvent&)>;
    virtual ~Window() = default;

    virtual const std::string& label() const = 0;

    // The queries answer the state the window is in now. State requests (show, minimize, unminimize,
    // set_fullscreen, send_system_command) return once asked: the window manager applies them later.
    // The last fullscreen request wins, also one for the state the window is in: a fullscreen change
    // the window manager grants after a later request asked otherwise is reported, then asked back.
    virtual Result<bool> is_visible() = 0;
    virtual Result<bool> is_minimized() = 0;
    virtual Result<bool> is_maximized() = 0;
    virtual Result<bool> is_fullscreen() = 0;
    virtual Result<bool> is_focused() = 0;
    virtual Result<bool> is_decorated() = 0;
    virtual Result<bool> is_resizable() = 0;
    virtual Result<bool> is_maximizable() = 0;

    virtual Result<double> scale_factor() = 0;
    virtual Result<PhysicalSize> inner_size() = 0;
    virtual Result<PhysicalSize> outer_size() = 0;
    // Nothing where the windowing system keeps window positions from its clients (Wayland).
    virtual Result<std::optional<PhysicalPosition>> outer_position() = 0;
    // No monitor (for example while the window is off every screen) is a value, not an error.
    virtual Result<std::optional<Monitor>> current_monitor() = 0;
    virtual Result<std::optional<Monitor>> primary_monitor() = 0;
    virtual Result<std::vector<Monitor>> available_monitors() = 0;

    virtual Result<void> show() = 0;
    virtual Result<void> hide() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> minimize() = 0;
    virtual Result<void> unminimize() = 0;
    virtual Result<void> set_fullscreen(bool fullscreen) = 0;
    virtual Result<void> set_resizable(bool resizable) = 0;
    virtual Result<void> set_min_inner_size(std::optional<LogicalSize> size) = 0;
    virtual Result<void> set_outer_position(PhysicalPosition position) = 0;
    virtual Result<void> set_inner_size(LogicalSize size) = 0;
    // The command the window's system menu sends; works on a hidden window too. Fails with
    // "window is no longer available" once the native window is gone.
    virtual Result<void> send_system_command(SystemCommand command) = 0;
    // Moves the window with the pointer for as long as the mouse button pressed on its page stays down
    // (the title-bar drag of an undecorated window). Without a button down there is nothing to drag.
    virtual Result<void> start_dragging() = 0;

    // Native chrome of undecorated windows (border policy); failures are the backend's warnings.
    virtual void apply_border_policy() = 0;
    // A tinted blur behind a transparent window (the player's backdrop); an error when the system
    // offers none.
    virtual Result<void> apply_backdrop(Rgba tint) = 0;
    // The launch splash: a layer over the whole client area that stays above a web view attached
    // later, until it is removed.
    virtual Result<void> show_splash(const SplashContent& content) = 0;
    virtual Result<void> raise_splash() = 0;
    virtual Result<void> remove_splash() = 0;

    // Listeners of this window's events, called on the main thread before the application-wide handler.
    virtual void add_listener(Listener listener) = 0;

    // Runs `then` on the main thread once every state request made so far has been confirmed by the
    // window manager or its bound has passed (also when the window is gone), so that a query made in
    // `then` answers the settled state; at once when nothing waits. The bound counts from the earliest
    // request still waiting when `then` was given: requests made later never push it back. Never runs
    // the loop itself.
    virtual void when_settled(Task then) = 0;
};

class Webview {
  public:
    virtual ~Webview() = default;
    virtual const std::string& label() const = 0;
    virtual Window& window() = 0;

    virtual Result<void> set_bounds(PhysicalPosition position, PhysicalSize size) = 0;
    // Keeps the web view sized to its window's client area from now on.
    virtual Result<void> attach_content_sizing() = 0;
    virtual Result<void> set_focus() = 0;
    virtual Result<void> set_user_agent(const std::string& user_agent) = 0;
    // Service workers, disk cache and cache storage; cookies and storage stay. Does not wait.
    virtual Result<void> clear_browsing_data() = 0;
    virtual Result<void> evaluate_script(const std::string& script) = 0;
};

class WindowSystem {
  public:
    using EventHandler = std::function<void(Window&, WindowEvent&)>;
    virtual ~WindowSystem() = default;

    virtual Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) = 0;
    // Attaches a web view to an existing window at the given bounds.
    virtual Result<std::shared_ptr<Webview>> attach_webview(Window& window, const WebviewOptions& options,
                                                            PhysicalPosition position, PhysicalSize size) = 0;
    // Lookups by label; null when there is none.
    virtual std::shared_ptr<Window> window(const std::string& label) = 0;
    virtual std::shared_ptr<Webview> webview(const std::string& label) = 0;
    virtual std::vector<std::shared_ptr<Window>> windows() = 0;

    // Sends an event with a JSON payload (passed as data, never spliced into script) to the web views
    // it names: every one, or that of its window (none while the window has no web view). Callable
    // from any thread; delivery happens on the main thread, in the order of the calls.
    virtual Result<void> emit(const PageEvent& event, const nlohmann::json& payload) = 0;
    // The one application-wide handler of every window's events.
    virtual void set_event_handler(EventHandler handler) = 0;
    // Loads every page that stopped (platform/page_reloads.h) again at once, as a new start of the
    // program asks; shows no window. Main thread only.
    virtual Result<void> load_stopped_pages_again() = 0;

    // Window work, one piece at a time: a piece runs on the main thread once the piece before it has
    // called its `done` (or dropped it) and every window has settled since (Window::when_settled). So
    // a command that arrives while another waits for the window manager runs after it, never inside
    // it. At once when the queue is idle and nothing waits. Main thread only; dropped once the event
    // loop has ended.
    using WorkDone = std::function<void()>;
    using WindowWork = std::function<void(WorkDone done)>;
    // Arrival: behind every piece queued before it. Next: ahead of the pieces that wait (behind those
    // queued Next before it), so it waits only for the piece that runs; for what the user does to a
    // window himself, such as the window manager's close.
    enum class WorkOrder { Arrival, Next };
    virtual void queue_window_work(WindowWork work, WorkOrder order) = 0;
};

}  // namespace zephra_desktop::platform
