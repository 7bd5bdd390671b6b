#pragma once
// The notification-area icon through a StatusNotifier item (libayatana-appindicator). Such an item
// has a menu only: the menu holds every action, and no click on the icon itself is reported.
#include <glib-object.h>

#include <memory>
#include <string>

#include "platform/gtk/gobject_ptr.h"
#include "platform/tray.h"

namespace zephra_desktop::platform::gtk {

class TrayIcon {
  public:
    // Without a StatusNotifier host (no session bus, or nobody shows the items) the program runs
    // without an icon: a warning, no error. A failure to build the icon is an error.
    static Result<std::unique_ptr<TrayIcon>> create(TrayOptions options);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    bool shown() const { return indicator_ != nullptr; }

  private:
    TrayIcon() = default;
    TrayOptions options_;
    GObjectPtr<GObject> indicator_;  // the AppIndicator
    GObjectPtr<GObject> menu_;       // the GtkMenu, destroyed with the icon
    std::string icon_dir_;
};

}  // namespace zephra_desktop::platform::gtk
