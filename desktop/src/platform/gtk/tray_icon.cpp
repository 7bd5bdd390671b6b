/*
 * Builds the tray icon from two parts. One is a GTK menu whose items call the options' on_menu
 * with their id. The other is a StatusNotifierItem that gets the options and asks popup_menu to
 * show that menu at a screen point. The options are copied into a shared object, so each menu
 * item's binding keeps them alive for as long as its handler.
 */
#include "platform/gtk/tray_icon.h"

#include <gtk/gtk.h>

#include <string>

#include "support/expected.h"

namespace zephra_desktop::platform::gtk {
namespace {

struct ItemBinding {
    std::shared_ptr<TrayOptions> options;
    std::string id;
};

}  // namespace

Result<std::unique_ptr<TrayIcon>> TrayIcon::create(TrayOptions options) {
    std::unique_ptr<TrayIcon> tray(new TrayIcon());
    // The copy is needed because options is moved into the item below, while the menu handlers
    // read this copy.
    tray->options_ = std::make_shared<TrayOptions>(options);

    GtkWidget* menu = gtk_menu_new();
    for (const auto& item : options.menu) {
        GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
        // Each entry gets its own ItemBinding. The closure's destroy notifier deletes it when the
        // handler goes, and its shared_ptr keeps the options alive for the handler.
        g_signal_connect_data(
            entry, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                auto* binding = static_cast<ItemBinding*>(data);
                if (binding->options->on_menu)
                    binding->options->on_menu(binding->id);
            }),
            new ItemBinding{tray->options_, item.id},
            [](gpointer data, GClosure*) { delete static_cast<ItemBinding*>(data); }, G_CONNECT_DEFAULT);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
        gtk_widget_show(entry);
    }
    tray->menu_ = retain_sunk(G_OBJECT(menu));

    StatusNotifierItem::Options item;
    item.tray = std::move(options);
    TrayIcon* self = tray.get();
    // The raw pointer stays valid only while item_ lives, which is why the destructor resets item_
    // before anything else.
    item.on_context_menu = [self](int x, int y) { self->popup_menu(x, y); };
    VELUNE_ASSIGN_OR_RETURN(tray->item_, StatusNotifierItem::start(std::move(item)));
    return tray;
}

void TrayIcon::popup_menu(int x, int y) {
    GdkWindow* root = gdk_get_default_root_window();
    if (menu_ == nullptr || root == nullptr)
        return;
    // The request came over the bus, not from an input event: the menu's pointer grab needs one, so
    // it gets the right-button press that the host saw.
    GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
    // The event holds its own reference to the root window; gdk_event_free drops it with the
    // event.
    trigger->button.window = GDK_WINDOW(g_object_ref(root));
    trigger->button.send_event = TRUE;
    trigger->button.time = GDK_CURRENT_TIME;
    trigger->button.button = GDK_BUTTON_SECONDARY;
    trigger->button.x = trigger->button.x_root = x;
    trigger->button.y = trigger->button.y_root = y;
    if (GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(root)))
        gdk_event_set_device(trigger, gdk_seat_get_pointer(seat));
    // A 1×1 rectangle at the host's point, with both gravities north-west, puts the menu's
    // top-left corner at that point.
    const GdkRectangle at{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu_.get()), root, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST,
                           trigger);
    gdk_event_free(trigger);
}

TrayIcon::~TrayIcon() {
    // The item goes first because its context-menu callback holds a raw pointer to this object.
    item_.reset();
    if (menu_ != nullptr)
        gtk_widget_destroy(GTK_WIDGET(menu_.get()));
    menu_.reset();
}

}  // namespace zephra_desktop::platform::gtk
