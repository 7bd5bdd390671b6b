#pragma once
// The notification-area icon: our own StatusNotifier item on the session bus (platform/linux), which
// reports a host's clicks, plus a GTK menu for hosts that ask the item to show its menu itself.
#include <glib-object.h>

#include <memory>

#include "platform/gtk/gobject_ptr.h"
#include "platform/linux/status_notifier.h"
#include "platform/tray.h"

namespace zephra_desktop::platform::gtk {

class TrayIcon {
  public:
    // Without a session bus or a StatusNotifier host the program runs without an icon: a warning, no
    // error; the icon shows once a host starts. A failure to build the icon is an error.
    static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // A host shows the icon now.
    bool shown() const { return item_ != nullptr && item_->shown(); }

  private:
    TrayIcon() = default;
    void popup_menu(int x, int y);

    std::shared_ptr<TrayOptions> options_;  // shared with the menu's signal handlers
    GObjectPtr<GObject> menu_;              // the GtkMenu, destroyed with the icon
    std::unique_ptr<StatusNotifierItem> item_;
};

}  // namespace zephra_desktop::platform::gtk
