#include "platform/gtk/tray_icon.h"
#include "support/log.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <spdlog/spdlog.h>
#include <filesystem>
#include <fstream>

namespace zephra_desktop::platform::gtk {
namespace {
// The program's own log target: the backend serves the shell.
// Whether a StatusNotifier host is there to show the item.
bool has_status_notifier_host() {
    GError* error = nullptr;
    auto bus = adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
    if (bus == nullptr) {
        support::logger()->warn("no session bus for the tray icon: {}",
                                error != nullptr ? error->message : "unknown error");
        if (error != nullptr)
            g_error_free(error);
        return false;
    }
    GVariantPtr answer(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
        2000, nullptr, nullptr));
    gboolean owned = FALSE;
    if (answer != nullptr)
        g_variant_get(answer.get(), "(b)", &owned);
    if (!owned)
        support::logger()->warn("no StatusNotifier host: running without a tray icon");
    return owned != FALSE;
}

struct ItemBinding {
    TrayOptions* options;
    std::string id;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    tray->options_ = std::move(options);
    if (!has_status_notifier_host())
        return tray;

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : tray->options_.menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* binding = static_cast<ItemBinding*>(data);
                if (binding->options->on_menu)
                    binding->options->on_menu(binding->id);
            }),
            new ItemBinding{&tray->options_, item.id},
            [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }, G_CONNECT_DEFAULT);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    tray->menu_ = retain_sunk(G_OBJECT(menu));

    // The item names its icon by file: write the PNG into a private folder of our own.
    std::string icon_path;
    if (!tray->options_.icon_png.empty()) {
        gchar* dir = g_dir_make_tmp("velune-tray-XXXXXX", nullptr);
        if (dir != nullptr) {
            tray->icon_dir_ = dir;
            g_free(dir);
            icon_path = (std::filesystem::path(tray->icon_dir_) / "tray-icon.png").string();
            std::ofstream out(icon_path, std::ios::binary);
            out.write(reinterpret_cast<const char*>(tray->options_.icon_png.data()),
                      static_cast<std::streamsize>(tray->options_.icon_png.size()));
            if (!out)
                icon_path.clear();
        }
    }
    auto indicator = adopt(app_indicator_new(tray->options_.id.c_str(), icon_path.c_str(),
                                             APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (indicator == nullptr)
        return std::unexpected("cannot create the tray icon");
    app_indicator_set_title(indicator.get(), tray->options_.tooltip.c_str());
    app_indicator_set_menu(indicator.get(), GTK_MENU(menu));
    app_indicator_set_status(indicator.get(), APP_INDICATOR_STATUS_ACTIVE);
    tray->indicator_.reset(G_OBJECT(indicator.release()));
    return tray;
}

TrayIcon::~TrayIcon() {
    indicator_.reset();
    if (menu_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_.reset();
    if (!icon_dir_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(icon_dir_, ignored);
    }
}

}  // namespace zephra_desktop::platform::gtk
