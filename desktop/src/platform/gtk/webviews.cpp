/*
 * Runs each GTK web view of the program. The constructor builds a WebKitWebView with the bridge
 * and init scripts, adds it to its window's overlay and loads its address. The static handlers
 * send page commands to receive_command, pass qualifying link clicks to the owner's link_opener,
 * and deal with an ended web process. When a process ends, the view either loads its page again
 * or, when PageReloads says no, shows a local stopped page and a timer that loads the page again
 * once reloads_.due() has passed. GtkPlatform's emit and load_stopped_pages_again reach every view
 * on the main thread.
 */
#include "platform/gtk/webviews.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "platform/gtk/bridge_script.h"
#include "platform/gtk/ipc_protocol.h"
#include "platform/gtk/replies.h"
#include "platform/gtk/windows.h"
#include "support/expected.h"

namespace zephra_desktop::platform::gtk {

namespace {

// Only these four schemes count as links for the opener, and an address without a scheme does not.
// g_uri_peek_scheme gives the scheme in lower case, so "HTTPS:" matches too.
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

struct UserScriptUnref {
    void operator()(WebKitUserScript* script) const { webkit_user_script_unref(script); }
};

}  // namespace

GtkWebviewImpl::GtkWebviewImpl(GtkPlatform::Impl& owner, GtkWindowImpl& window, const WebviewOptions& options,
                               PhysicalPosition position, PhysicalSize size)
    : owner_(owner),
      window_(window),
      label_(options.label),
      url_(options.url),
      reloads_(*owner.options.page_reload_span),
      stopped_text_(options.stopped_page),
      position_(position),
      size_(size) {
    // Scripts go into this manager before the view exists. They are injected at document start in
    // the top frame only, the bridge first and then the init scripts in the given order.
    auto scripts = adopt(webkit_user_content_manager_new());
    auto add_script = [&scripts](std::string_view source) {
        const std::string text(source);
        // The manager takes its own reference; this unique_ptr drops the local one when the lambda
        // ends.
        std::unique_ptr<WebKitUserScript, UserScriptUnref> script(
            webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
        webkit_user_content_manager_add_script(scripts.get(), script.get());
    };
    add_script(bridge_script());
    for (const auto& script : options.init_scripts)
        add_script(script);

    view_ = retain_sunk(WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", owner.context.get(),
                                                     "user-content-manager", scripts.get(), nullptr)));
    if (!options.user_agent.empty()) {
        webkit_settings_set_user_agent(webkit_web_view_get_settings(view_.get()), options.user_agent.c_str());
    }
    // transparent wins over background: if both are set, the background is fully transparent.
    if (options.transparent || options.background) {
        const Rgba c = options.transparent ? Rgba{0, 0, 0, 0} : *options.background;
        GdkRGBA color{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0};
        webkit_web_view_set_background_color(view_.get(), &color);
    }
    // All four handlers get this object as their data, so the destructor can disconnect them in
    // one call.
    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(on_user_message), this);
    g_signal_connect(view_.get(), "button-press-event", G_CALLBACK(on_button_press), this);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    gtk_overlay_add_overlay(window.overlay(), widget());
    gtk_widget_show(widget());
    window.set_webview(this);
    window.keep_overlays_in_order();
    // Loading starts only after the handlers are connected, so the first policy decisions and
    // messages already reach them.
    webkit_web_view_load_uri(view_.get(), options.url.c_str());
    if (options.focused)
        gtk_widget_grab_focus(widget());
}

GtkWebviewImpl::~GtkWebviewImpl() {
    // The timer goes first because its callback uses this object through a raw pointer.
    stop_waiting();
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    // The window's pointer is cleared only when it still names this view, so a newer view set
    // since is kept.
    if (window_.webview() == this)
        window_.set_webview(nullptr);
}

// Every public method checks this first. The thread is checked before the window, so from another
// thread the result is kNotOnMain.
Result<void> GtkWebviewImpl::check() const {
    if (!owner_.on_main())
        return std::unexpected(kNotOnMain);
    if (!window_.alive())
        return std::unexpected(kWindowGone);
    return {};
}

// With content sizing, the view fills the given size from the origin. Otherwise the stored
// physical bounds are divided by the window's scale into logical units; for example, x 300 at
// scale 2 gives 150. Integer division drops a leftover pixel.
GdkRectangle GtkWebviewImpl::placement(int width, int height) const {
    if (content_sizing_)
        return GdkRectangle{0, 0, width, height};
    const int s = window_.scale();
    return GdkRectangle{position_.x / s, position_.y / s, static_cast<int>(size_.width) / s,
                        static_cast<int>(size_.height) / s};
}

Result<void> GtkWebviewImpl::set_bounds(PhysicalPosition position, PhysicalSize size) {
    VELUNE_RETURN_IF_ERROR(check());
    position_ = position;
    size_ = size;
    // Only a resize is queued; the new bounds take effect when the overlay lays out again.
    gtk_widget_queue_resize(GTK_WIDGET(window_.overlay()));
    return {};
}

Result<void> GtkWebviewImpl::attach_content_sizing() {
    VELUNE_RETURN_IF_ERROR(check());
    // From now on, placement fills the overlay and ignores position_ and size_.
    content_sizing_ = true;
    gtk_widget_queue_resize(GTK_WIDGET(window_.overlay()));
    return {};
}

Result<void> GtkWebviewImpl::set_focus() {
    VELUNE_RETURN_IF_ERROR(check());
    gtk_widget_grab_focus(widget());
    return {};
}

Result<void> GtkWebviewImpl::set_user_agent(const std::string& user_agent) {
    VELUNE_RETURN_IF_ERROR(check());
    webkit_settings_set_user_agent(webkit_web_view_get_settings(view_.get()), user_agent.c_str());
    return {};
}

Result<void> GtkWebviewImpl::clear_browsing_data() {
    VELUNE_RETURN_IF_ERROR(check());
    // The deprecated getter is fenced so that the build gives no deprecation warning for it.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    WebKitWebsiteDataManager* manager = webkit_web_view_get_website_data_manager(view_.get());
    G_GNUC_END_IGNORE_DEPRECATIONS
    const auto kinds = static_cast<WebKitWebsiteDataTypes>(
        WEBKIT_WEBSITE_DATA_DISK_CACHE | WEBKIT_WEBSITE_DATA_MEMORY_CACHE |
        WEBKIT_WEBSITE_DATA_SERVICE_WORKER_REGISTRATIONS | WEBKIT_WEBSITE_DATA_DOM_CACHE);
    // A timespan of 0 clears entries of every age. The clearing is asynchronous, so this returns
    // before it ends, and a failure is only logged.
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
    VELUNE_RETURN_IF_ERROR(check());
    // With no result callback, the script's result and any error are never reported, and the call
    // returns at once.
    webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
    return {};
}

gboolean GtkWebviewImpl::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    // Only single presses are noted; the double- and triple-press events of a multi-click are not.
    if (event->type == GDK_BUTTON_PRESS)
        static_cast<GtkWebviewImpl*>(self)->window_.note_press(event->button, event->time);
    return FALSE;  // the page gets the press as always
}

gboolean GtkWebviewImpl::on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto* view = static_cast<GtkWebviewImpl*>(self);
    // Any other message returns FALSE, so other handlers may take it.
    if (g_strcmp0(webkit_user_message_get_name(message), ipc::kInvoke) != 0)
        return FALSE;
    receive_command(view->owner_, view->window_.label(), message);
    return TRUE;
}

gboolean GtkWebviewImpl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                          WebKitPolicyDecisionType type, gpointer self) {
    auto* view = static_cast<GtkWebviewImpl*>(self);
    // Only navigation and new-window decisions are examined; response decisions go on to WebKit's
    // default handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        return FALSE;
    }
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    // This is checked before the link opener, so reloading the stopped page works even when no
    // opener is set.
    if (view->leaves_stopped_page(action, type)) {
        // Loaded from the address the view was made with, not from what the engine would reload.
        webkit_policy_decision_ignore(decision);
        view->load_stopped_page_again("its button was pressed");
        return TRUE;
    }
    // A click goes to the opener only if it passes every check: an opener is set, it is a link
    // click with the primary button, Alt, Meta and Super are not held, and it would open a new
    // window. Any other case lets WebKit decide.
    if (!view->owner_.link_opener)
        return FALSE;
    if (webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
        return FALSE;
    if (webkit_navigation_action_get_mouse_button(action) != 1)
        return FALSE;
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    if ((modifiers & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) != 0)
        return FALSE;
    // A click opens a new window through its target or through Ctrl or Shift. For example, a plain
    // left click navigates in place, while a Ctrl+click on an https link is ignored here and
    // handed to link_opener.
    const bool opens_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                              (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (!opens_window)
        return FALSE;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri == nullptr || !is_link_scheme(uri))
        return FALSE;
    // The decision is ignored before the opener runs, so the view itself never loads that address.
    webkit_policy_decision_ignore(decision);
    view->owner_.link_opener(uri);
    return TRUE;
}

void GtkWebviewImpl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                               gpointer self) {
    auto* view = static_cast<GtkWebviewImpl*>(self);
    // Ended by the program itself, or while the program ends: nothing to bring back.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || view->owner_.exit_started ||
        view->owner_.queue->has_ended() || !view->window_.alive()) {
        return;
    }
    const char* why =
        reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it exceeded its memory limit" : "it crashed";
    // was_stopped is read before ended() updates the reload state, so the branches below can tell
    // a page already stopped from one that stops now.
    const std::string span = describe_span(view->reloads_.span());
    const bool was_stopped = view->reloads_.stopped();
    if (view->reloads_.ended(PageReloads::Clock::now()) == PageReloads::Next::LoadAgain) {
        support::logger()->warn("web process of window \"{}\" ended: {}; loading its page again",
                                view->label_, why);
        webkit_web_view_load_uri(view->view(), view->url_.c_str());
    } else if (was_stopped) {
        support::logger()->warn(
            "web process of window \"{}\" ended: {}; its page stays stopped until {} pass without another "
            "end",
            view->label_, why, span);
        view->show_stopped_page();
    } else {
        support::logger()->warn(
            "web process of window \"{}\" ended: {}; its page is not loaded again for now: it was loaded "
            "again {} times within {}; the window shows that it stopped and loads it again once {} pass "
            "without another end",
            view->label_, why, kPageReloadLimit, span, span);
        view->show_stopped_page();
    }
    // Told last: nothing of this view is used once the program's handlers have run.
    WindowEvent lost{WindowEvent::Kind::PageLost};
    view->window_.dispatch(lost);
}

void GtkWebviewImpl::show_stopped_page() {
    // The page's own address stands for the local page, so that the engine's reload (its button)
    // means that address; the base address gives the local page no origin of the program's.
    const std::string html = stopped_page_html(stopped_text_);
    webkit_web_view_load_alternate_html(view(), html.c_str(), url_.c_str(), "about:blank");
    window_.set_splash_aside(true);
    // Its button takes the keyboard once the window has it.
    gtk_widget_grab_focus(widget());
    // This arms the timer that brings the page back once the reload span has passed.
    wait_until_due();
}

void GtkWebviewImpl::wait_until_due() {
    // Any earlier timer is removed first, so at most one waits at a time.
    stop_waiting();
    const auto due = reloads_.due();
    if (!due)
        return;
    // The wait is rounded up, so the timer never fires before the due time, and a due time already
    // past gives 0. For example, 1200.4 ms left gives 1201.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - PageReloads::Clock::now());
    const auto after = static_cast<guint>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    due_source_ = g_timeout_add_full(
        G_PRIORITY_DEFAULT, after,
        [](gpointer self) -> gboolean {
            auto* view = static_cast<GtkWebviewImpl*>(self);
            // This is cleared first because returning G_SOURCE_REMOVE ends the source, so a later
            // stop_waiting must not remove it again.
            view->due_source_ = 0;
            if (view->owner_.exit_started || view->owner_.queue->has_ended() || !view->window_.alive())
                return G_SOURCE_REMOVE;
            const auto when = view->reloads_.due();
            if (!when)
                return G_SOURCE_REMOVE;
            // If the timer fired early or the due time moved later, it waits again instead of
            // loading.
            if (PageReloads::Clock::now() < *when) {
                view->wait_until_due();
            } else {
                view->load_stopped_page_again(describe_span(view->reloads_.span()) +
                                              " passed without another end");
            }
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void GtkWebviewImpl::stop_waiting() {
    if (due_source_ != 0)
        g_source_remove(std::exchange(due_source_, 0));
}

bool GtkWebviewImpl::leaves_stopped_page(WebKitNavigationAction* action, WebKitPolicyDecisionType type) {
    // Only an engine reload of the top-level page while it is stopped counts, as the stopped
    // page's button triggers.
    return type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && reloads_.stopped() &&
           webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_RELOAD;
}

void GtkWebviewImpl::load_stopped_page_again(std::string_view why) {
    // Nothing happens unless the page is stopped, so the timer, the button and a second start can
    // each call this without loading twice.
    if (!reloads_.stopped())
        return;
    // The pending timer is removed, so it cannot load the page a second time.
    stop_waiting();
    reloads_.load_again(PageReloads::Clock::now());
    support::logger()->warn("page of window \"{}\" that stopped is loaded again: {}", label_, why);
    window_.set_splash_aside(false);
    // url_ is the address the view was made with, not the stopped page's alternate content.
    webkit_web_view_load_uri(view(), url_.c_str());
}

// The event's names and the dumped JSON are copied into the lambda on the calling thread. The
// main-thread task therefore never refers to event or payload.
Result<void> GtkPlatform::emit(const PageEvent& event, const nlohmann::json& payload) {
    return run_on_main([this, name = std::string(event.name), window = std::string(event.window),
                        text = dump_json(payload)] {
        for (auto& view : impl_->webviews) {
            // An empty window name sends the event to every view; otherwise only views of the
            // window with that label get it.
            if (!window.empty() && view->window().label() != window)
                continue;
            // The message is sent with no reply callback; a page that has no dispatcher drops it
            // on its side.
            webkit_web_view_send_message_to_page(
                view->view(),
                webkit_user_message_new(ipc::kEvent,
                                        g_variant_new(ipc::kEventType, name.c_str(), text.c_str())),
                nullptr, nullptr, nullptr);
        }
    });
}

Result<void> GtkPlatform::load_stopped_pages_again() {
    // Unlike emit, this refuses other threads with kNotOnMain rather than posting to the main
    // thread.
    if (!is_main_thread())
        return std::unexpected(kNotOnMain);
    // load_stopped_page_again leaves views that are not stopped as they are.
    for (auto& view : impl_->webviews)
        view->load_stopped_page_again("the program was started again");
    return {};
}

}  // namespace zephra_desktop::platform::gtk
