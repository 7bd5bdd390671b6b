// The item's registration on the bus (its name, the watcher, whether a host shows it) and its own
// object (org.kde.StatusNotifierItem): the calls a host makes and the properties it reads.
#include "platform/linux/status_notifier.h"

#include <gio/gio.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::platform {

namespace {

// The watcher's object path; the registration call, the host query and the host signal
// subscription all address it.
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// Introspection data for the item's interface, parsed once in export_objects. The properties
// listed are answered by item_property and the methods by on_item_call.
constexpr const char* kItemXml = R"(<node><interface name='org.kde.StatusNotifierItem'>
<property name='Category' type='s' access='read'/>
<property name='Id' type='s' access='read'/>
<property name='Title' type='s' access='read'/>
<property name='Status' type='s' access='read'/>
<property name='WindowId' type='i' access='read'/>
<property name='IconThemePath' type='s' access='read'/>
<property name='IconName' type='s' access='read'/>
<property name='IconPixmap' type='a(iiay)' access='read'/>
<property name='OverlayIconName' type='s' access='read'/>
<property name='OverlayIconPixmap' type='a(iiay)' access='read'/>
<property name='AttentionIconName' type='s' access='read'/>
<property name='AttentionIconPixmap' type='a(iiay)' access='read'/>
<property name='AttentionMovieName' type='s' access='read'/>
<property name='ToolTip' type='(sa(iiay)ss)' access='read'/>
<property name='ItemIsMenu' type='b' access='read'/>
<property name='Menu' type='o' access='read'/>
<method name='ContextMenu'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
<method name='Activate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
<method name='SecondaryActivate'><arg name='x' type='i' direction='in'/><arg name='y' type='i' direction='in'/></method>
<method name='Scroll'><arg name='delta' type='i' direction='in'/><arg name='orientation' type='s' direction='in'/></method>
<signal name='NewTitle'/>
<signal name='NewIcon'/>
<signal name='NewAttentionIcon'/>
<signal name='NewOverlayIcon'/>
<signal name='NewToolTip'/>
<signal name='NewStatus'><arg name='status' type='s'/></signal>
</interface></node>)";

// Takes ownership of the error: it returns the message and frees the error, so the caller must not
// free it again. A null error or message gives "unknown error".
std::string take_error(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    if (error != nullptr)
        g_error_free(error);
    return text;
}

// The destructor cancels cancellable_, so a call answered with G_IO_ERROR_CANCELLED belongs to an
// item that may already be gone, and its callback must return without touching the item.
bool cancelled(GError* error) {
    return error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

// Builds the a(iiay) value that a host reads for a pixmap property: each entry's width, height and
// ARGB bytes. An empty vector gives an empty array, which is what the overlay, attention and
// tooltip pixmaps are sent as.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        GVariant* bytes =
            g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// The item's interface, or null when the XML failed to parse, which export_objects reports as a
// bad description.
const GDBusInterfaceInfo* interface_info(GDBusNodeInfo* node) {
    return node != nullptr && node->interfaces != nullptr ? node->interfaces[0] : nullptr;
}

// An answer to an asynchronous call, for the item as it was when the call went out.
struct Pending {
    // Dereferenced only after the cancellation check, since the destructor cancels every call
    // still in flight.
    StatusNotifierItem* item;
    // The item's watcher_generation_ when the call went out. A callback that finds it changed
    // drops the answer, because the answer concerns a watcher that has since vanished or been
    // replaced.
    std::uint64_t generation;
};

}  // namespace

StatusNotifierItem::StatusNotifierItem(Options options) : options_(std::move(options)) {
    // Decoded once; item_property serves these pixmaps for IconPixmap on every read.
    icon_ = icon_pixmaps_from_png(options_.tray.icon_png);
}

// A missing session bus is not an error: the item comes back without a connection and shows no
// icon. Only a failed export makes the start fail.
Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(Options options) {
    std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(options)));
    std::string address;
    if (item->options_.bus_address) {
        address = *item->options_.bus_address;
    } else {
        GError* error = nullptr;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (found == nullptr) {
            support::logger()->warn("no session bus for the tray icon: {}", take_error(error));
            return item;
        }
        address = found;
        g_free(found);
    }
    // A connection of its own: closing it takes the name and the item off the bus at once.
    GError* error = nullptr;
    item->connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (item->connection_ == nullptr) {
        support::logger()->warn("no session bus for the tray icon: {}", take_error(error));
        return item;
    }
    // Closing this connection, whether the bus or the destructor does it, leaves the process
    // running.
    g_dbus_connection_set_exit_on_close(item->connection_, FALSE);
    item->cancellable_ = g_cancellable_new();
    // Process-wide, so two items in one process own different names: with pid 4321 the first is
    // ...-4321-1 and the next ...-4321-2.
    static std::atomic<unsigned> serial = 0;
    item->bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // The objects exist before the name is owned or the watcher is told, so a host that reads the
    // item at once finds them.
    VELUNE_RETURN_IF_ERROR(item->export_objects());
    item->watch();
    return item;
}

// Cancels first, so that every call still in flight completes as cancelled and leaves the item
// alone. The subscriptions, the name and the objects go before the connection closes. An id that
// is still 0 marks a step that never ran.
StatusNotifierItem::~StatusNotifierItem() {
    if (cancellable_ != nullptr)
        g_cancellable_cancel(cancellable_);
    if (connection_ != nullptr) {
        if (host_signal_ != 0)
            g_dbus_connection_signal_unsubscribe(connection_, host_signal_);
        if (watcher_id_ != 0)
            g_bus_unwatch_name(watcher_id_);
        if (owner_id_ != 0)
            g_bus_unown_name(owner_id_);
        if (item_registration_ != 0)
            g_dbus_connection_unregister_object(connection_, item_registration_);
        if (menu_registration_ != 0)
            g_dbus_connection_unregister_object(connection_, menu_registration_);
        (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    if (cancellable_ != nullptr)
        g_object_unref(cancellable_);
}

Result<void> StatusNotifierItem::export_objects() {
    // A static vtable. The item itself is passed as user data with no destroy notify, so the
    // registrations must end before the item does, which the destructor sees to.
    static const GDBusInterfaceVTable item_vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StatusNotifierItem*>(self)->on_item_call(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
           gpointer self) -> GVariant* {
            // Null for a name that item_property does not know, which is answered with
            // UnknownProperty.
            GVariant* value = static_cast<StatusNotifierItem*>(self)->item_property(name);
            if (value == nullptr)
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
            return value;
        },
        nullptr,
        {}};
    // Parsed once per process and kept for the process's life; a parse failure leaves it null for
    // every item.
    static GDBusNodeInfo* item_node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusInterfaceInfo* const menu_info = menu_interface();
    if (interface_info(item_node) == nullptr || menu_info == nullptr)
        return std::unexpected(std::string("cannot create the tray icon: bad interface description"));

    GError* error = nullptr;
    item_registration_ = g_dbus_connection_register_object(
        connection_, kItemPath.c_str(), item_node->interfaces[0], &item_vtable, this, nullptr, &error);
    if (item_registration_ == 0)
        return std::unexpected("cannot create the tray icon: " + take_error(error));
    // A failure here leaves the item object registered; the destructor unregisters it.
    menu_registration_ = g_dbus_connection_register_object(connection_, kMenuPath.c_str(), menu_info,
                                                           &menu_vtable(), this, nullptr, &error);
    if (menu_registration_ == 0)
        return std::unexpected("cannot create the tray menu: " + take_error(error));
    return {};
}

// Two conditions gate the registration, the owned name and the watcher's presence, and either may
// come first. Both callbacks call register_with_watcher, which acts only once both hold.
void StatusNotifierItem::watch() {
    // With DO_NOT_QUEUE a name that another connection holds is lost at once instead of waiting in
    // line for it.
    owner_id_ = g_bus_own_name_on_connection(
        connection_, bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->name_owned_ = true;
            self->register_with_watcher();
        },
        [](GDBusConnection* connection, const gchar* name, gpointer data) {
            // A null connection means the connection closed, as in the destructor, so only a real
            // loss of the name is logged.
            auto* self = static_cast<StatusNotifierItem*>(data);
            self->name_owned_ = false;
            self->registered_ = false;
            if (connection != nullptr)
                support::logger()->warn("the tray icon lost its bus name {}", name);
        },
        this, nullptr);

    // A host coming or going changes whether anyone shows the icon.
    host_signal_ = g_dbus_connection_signal_subscribe(
        connection_, kWatcherName.c_str(), kWatcherName.c_str(), nullptr, kWatcherPath, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal, GVariant*,
           gpointer data) {
            // The subscription matches any member from the watcher, so only the two host signals
            // are picked out here.
            if (std::strcmp(signal, "StatusNotifierHostRegistered") == 0 ||
                std::strcmp(signal, "StatusNotifierHostUnregistered") == 0)
                static_cast<StatusNotifierItem*>(data)->query_host();
        },
        this, nullptr);

    watcher_id_ = g_bus_watch_name_on_connection(
        connection_, kWatcherName.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            // Each appearance or vanishing bumps the generation, so that answers meant for the
            // previous watcher are dropped. It also clears the registration and host state,
            // because a new watcher knows nothing of this item.
            ++self->watcher_generation_;
            self->watcher_present_ = true;
            self->registered_ = false;
            self->host_present_ = false;
            self->register_with_watcher();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
            auto* self = static_cast<StatusNotifierItem*>(data);
            ++self->watcher_generation_;
            self->watcher_present_ = false;
            self->registered_ = false;
            self->host_present_ = false;
            // Logged once per item, so a watcher that comes and goes does not repeat the warning.
            if (!self->watcher_missing_logged_) {
                self->watcher_missing_logged_ = true;
                support::logger()->warn("no StatusNotifier host: the tray icon shows once a watcher starts");
            }
        },
        this, nullptr);
}

void StatusNotifierItem::register_with_watcher() {
    // Called from both the name and the watcher callbacks; whichever of them comes second makes
    // the call.
    if (!name_owned_ || !watcher_present_)
        return;
    g_dbus_connection_call(
        connection_, kWatcherName.c_str(), kWatcherPath, kWatcherName.c_str(), "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, options_.call_timeout_ms,
        cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            // The callback owns the Pending allocated for this call and frees it on every path.
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // Only whether a reply came matters, so it is dropped at once.
            if (reply != nullptr)
                g_variant_unref(reply);
            if (cancelled(error)) {
                g_error_free(error);
                return;
            }
            auto* self = pending->item;
            // The watcher changed since the call went out. A watcher that appeared since then has
            // started its own registration.
            if (pending->generation != self->watcher_generation_) {
                if (error != nullptr)
                    g_error_free(error);
                return;
            }
            if (reply == nullptr) {
                support::logger()->warn(
                    "failed to register the tray icon with the StatusNotifier watcher: {}",
                    take_error(error));
                return;
            }
            // Registered: ask at once whether a host shows the item.
            self->registered_ = true;
            self->query_host();
        },
        new Pending{this, watcher_generation_});
}

// Asks the watcher whether any host is registered. This is skipped while no watcher is present,
// since no one would answer the call.
void StatusNotifierItem::query_host() {
    if (!watcher_present_)
        return;
    // Reads the watcher's IsStatusNotifierHostRegistered property through
    // org.freedesktop.DBus.Properties.Get, whose reply is a (v).
    g_dbus_connection_call(
        connection_, kWatcherName.c_str(), kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", kWatcherName.c_str(), "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, options_.call_timeout_ms, cancellable_,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
            GError* error = nullptr;
            GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            if (cancelled(error)) {
                g_error_free(error);
                return;
            }
            auto* self = pending->item;
            bool host = false;
            if (reply != nullptr) {
                GVariant* value = nullptr;
                g_variant_get(reply, "(v)", &value);
                // Anything but a true boolean, a value of the wrong type included, counts as no
                // host.
                host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
                g_variant_unref(value);
                g_variant_unref(reply);
            } else {
                support::logger()->warn("cannot tell whether a StatusNotifier host shows the tray icon: {}",
                                        take_error(error));
                // take_error freed the error; clearing the pointer keeps the free below from
                // running a second time.
                error = nullptr;
            }
            if (error != nullptr)
                g_error_free(error);
            // Checked after the error is freed, so a stale answer leaks nothing.
            if (pending->generation != self->watcher_generation_)
                return;
            // Logged only on a change and only once the item is registered, so hosts that come and
            // go before registration leave no log line.
            if (host != self->host_present_ && self->registered_)
                support::logger()->info(host ? "the tray icon is shown"
                                             : "no StatusNotifier host shows the tray icon");
            self->host_present_ = host;
        },
        new Pending{this, watcher_generation_});
}

// ---- the item ----

void StatusNotifierItem::on_item_call(const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
    using Event = TrayIconEvent;
    // These stay 0 unless the parameters are (ii); Scroll sends (is), which is not read.
    gint32 x = 0;
    gint32 y = 0;
    if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ii)")))
        g_variant_get(parameters, "(ii)", &x, &y);
    // Answer first (the answer drops the parameters): the handlers may take a while, presenting a
    // window waits for its state.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    // A host's call becomes a full click, a down and then an up for the same button, and it is
    // given only when a handler is set.
    const auto click = [this](Event::Button button) {
        if (!options_.tray.on_icon)
            return;
        options_.tray.on_icon(Event{Event::Kind::Click, button, Event::State::Down});
        options_.tray.on_icon(Event{Event::Kind::Click, button, Event::State::Up});
    };
    // Activate maps to the left button, SecondaryActivate to the middle one and ContextMenu to the
    // right one.
    if (std::strcmp(method, "Activate") == 0) {
        click(Event::Button::Left);
    } else if (std::strcmp(method, "SecondaryActivate") == 0) {
        click(Event::Button::Middle);
    } else if (std::strcmp(method, "ContextMenu") == 0) {
        // ContextMenu gives the right click first and then asks for the menu at the host's x and
        // y, which stay 0 when the parameters were not (ii).
        click(Event::Button::Right);
        if (options_.on_context_menu)
            options_.on_context_menu(x, y);
    }
    // Scroll: the icon has nothing to scroll.
}

// Answers property reads: each value is a new variant handed to GDBus, and a null return marks an
// unknown name.
GVariant* StatusNotifierItem::item_property(const char* name) {
    const std::string property = name;
    const auto& tray = options_.tray;
    if (property == "Category")
        return g_variant_new_string("ApplicationStatus");
    if (property == "Id")
        return g_variant_new_string(tray.id.c_str());
    if (property == "Title")
        return g_variant_new_string(tray.tooltip.c_str());
    if (property == "Status")
        return g_variant_new_string("Active");
    if (property == "WindowId")
        return g_variant_new_int32(0);
    // The icon is given only as pixmaps, so every name property is empty.
    if (property == "IconThemePath" || property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName")
        return g_variant_new_string("");
    if (property == "IconPixmap")
        return pixmaps_variant(icon_);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap")
        return pixmaps_variant({});
    // The tooltip text goes in the title field; the icon name, the pixmaps and the description
    // stay empty.
    if (property == "ToolTip")
        return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), tray.tooltip.c_str(), "");
    if (property == "ItemIsMenu")
        return g_variant_new_boolean(tray.menu_on_left_click);
    if (property == "Menu")
        return g_variant_new_object_path(kMenuPath.c_str());
    return nullptr;
}

}  // namespace zephra_desktop::platform
