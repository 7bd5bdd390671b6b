// The platform contract on the GTK backend, on a display of its own with a window manager.
#include <gtk/gtk.h>

#include <chrono>
#include <functional>

#include "platform/gtk/gtk_platform.h"
#include "support/main_loop.h"
#include "support/platform_contract.h"

namespace zephra_desktop::testing {

// Driver for the shared PlatformContract suite. It owns a GtkPlatform with default options apart
// from the state wait, pumps the GLib loop for waits of up to 20 seconds, and answers the dialogs
// the contract opens by finding them among GTK's toplevel windows.
class GtkDriver {
  public:
    GtkDriver() {
        platform::gtk::GtkPlatformOptions options;
        // Generous for a loaded machine: the wait ends as soon as the window reports the state.
        options.state_wait_ms = 10000;
        platform_ = std::make_unique<platform::gtk::GtkPlatform>(options);
    }

    platform::Platform& platform() { return *platform_; }

    bool spin_until(const std::function<bool()>& done) {
        return testing::spin_until(done, std::chrono::seconds(20));
    }

    bool answer_message_ok() {
        GtkDialog* shown = nullptr;
        // The assignment inside the predicate leaves the dialog from the successful pass in shown.
        if (!spin_until([&] { return (shown = visible_dialog(GTK_TYPE_MESSAGE_DIALOG)) != nullptr; }))
            return false;
        gtk_dialog_response(shown, GTK_RESPONSE_OK);
        return true;
    }

    bool cancel_pick() {
        GtkDialog* shown = nullptr;
        if (!spin_until([&] { return (shown = visible_dialog(GTK_TYPE_FILE_CHOOSER_DIALOG)) != nullptr; }))
            return false;
        gtk_dialog_response(shown, GTK_RESPONSE_CANCEL);
        return true;
    }

  private:
    static GtkDialog* visible_dialog(GType type) {
        GtkDialog* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        // The scan runs to the end of the list, so when several visible dialogs match the type,
        // the last one in the list is answered.
        for (GList* item = toplevels; item != nullptr; item = item->next) {
            if (G_TYPE_CHECK_INSTANCE_TYPE(item->data, type) &&
                gtk_widget_get_visible(GTK_WIDGET(item->data)))
                found = GTK_DIALOG(item->data);
        }
        // Only the list is freed; the windows in it are not owned by the list.
        g_list_free(toplevels);
        return found;
    }

    std::unique_ptr<platform::gtk::GtkPlatform> platform_;
};

INSTANTIATE_TYPED_TEST_SUITE_P(Gtk, PlatformContract, ::testing::Types<GtkDriver>);

}  // namespace zephra_desktop::testing
