#pragma once
// A web view of the platform layer: a WebKitWebView placed in its window's overlay. Commands from its
// pages arrive here with the caller's frame and address, stamped by the web-process extension. A page
// whose web process ends unasked is loaded again from the address the view was made with, as
// platform/page_reloads.h rules: within its bound, else the view shows that the page stopped, and
// loads it again when the span has passed, its button is pressed or the program is started again. Its
// window hears of every end (WindowEvent::Kind::PageLost).
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "platform/gtk/gobject_ptr.h"
#include "platform/gtk/internal.h"
#include "platform/gtk/windows.h"
#include "platform/page_reloads.h"

namespace zephra_desktop::platform::gtk {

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

    WebKitWebView* view() const { return view_.get(); }
    GtkWidget* widget() const { return GTK_WIDGET(view_.get()); }
    // Logical rectangle inside the client area.
    GdkRectangle placement(int width, int height) const;
    // When the view shows that its page stopped: loads the page again, saying why in the log.
    void load_stopped_page_again(std::string_view why);

  private:
    Result<void> check() const;
    static gboolean on_user_message(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    // Shows the local page that says the page stopped, and waits for its due time.
    void show_stopped_page();
    void wait_until_due();
    void stop_waiting();
    // Whether a navigation leaves the stopped page by its own button (a reload of the address it
    // stands for); that is then counted as its load.
    bool leaves_stopped_page(WebKitNavigationAction* action, WebKitPolicyDecisionType type);

    GtkPlatform::Impl& owner_;
    GtkWindowImpl& window_;
    std::string label_;
    std::string url_;  // the page, loaded again after its web process ended
    PageReloads reloads_;
    StoppedPageText stopped_text_;
    guint due_source_ = 0;  // loads the stopped page again once due
    GObjectPtr<WebKitWebView> view_;
    PhysicalPosition position_;
    PhysicalSize size_;
    bool content_sizing_ = false;
};

}  // namespace zephra_desktop::platform::gtk
