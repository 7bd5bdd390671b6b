// The item's menu, exported as com.canonical.dbusmenu at /MenuBar: one level of standard entries
// under the root.
#include <gio/gio.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/status_notifier.h"

namespace zephra_desktop::platform {

namespace {

// The menu's layout does not change while the item runs, so every GetLayout reports this same
// revision and this code emits no LayoutUpdated.
constexpr guint32 kMenuRevision = 1;

// GDBus checks incoming calls against these signatures, so the g_variant_get formats in
// on_menu_call must stay in step with the argument types here.
constexpr const char* kMenuXml = R"(<node><interface name='com.canonical.dbusmenu'>
<property name='Version' type='u' access='read'/>
<property name='TextDirection' type='s' access='read'/>
<property name='Status' type='s' access='read'/>
<property name='IconThemePath' type='as' access='read'/>
<method name='GetLayout'>
  <arg name='parentId' type='i' direction='in'/><arg name='recursionDepth' type='i' direction='in'/>
  <arg name='propertyNames' type='as' direction='in'/>
  <arg name='revision' type='u' direction='out'/><arg name='layout' type='(ia{sv}av)' direction='out'/>
</method>
<method name='GetGroupProperties'>
  <arg name='ids' type='ai' direction='in'/><arg name='propertyNames' type='as' direction='in'/>
  <arg name='properties' type='a(ia{sv})' direction='out'/>
</method>
<method name='GetProperty'>
  <arg name='id' type='i' direction='in'/><arg name='name' type='s' direction='in'/>
  <arg name='value' type='v' direction='out'/>
</method>
<method name='Event'>
  <arg name='id' type='i' direction='in'/><arg name='eventId' type='s' direction='in'/>
  <arg name='data' type='v' direction='in'/><arg name='timestamp' type='u' direction='in'/>
</method>
<method name='EventGroup'>
  <arg name='events' type='a(isvu)' direction='in'/><arg name='idErrors' type='ai' direction='out'/>
</method>
<method name='AboutToShow'>
  <arg name='id' type='i' direction='in'/><arg name='needUpdate' type='b' direction='out'/>
</method>
<method name='AboutToShowGroup'>
  <arg name='ids' type='ai' direction='in'/>
  <arg name='updatesNeeded' type='ai' direction='out'/><arg name='idErrors' type='ai' direction='out'/>
</method>
<signal name='ItemsPropertiesUpdated'>
  <arg name='updatedProps' type='a(ia{sv})'/><arg name='removedProps' type='a(ias)'/>
</signal>
<signal name='LayoutUpdated'><arg name='revision' type='u'/><arg name='parent' type='i'/></signal>
<signal name='ItemActivationRequested'><arg name='id' type='i'/><arg name='timestamp' type='u'/></signal>
</interface></node>)";

// Menu labels mark a mnemonic with "_"; ours have none, so every "_" is literal.
std::string menu_label(const std::string& label) {
    // Each "_" is doubled so a host shows it instead of taking it as a mnemonic: "a_b" becomes
    // "a__b".
    std::string out;
    for (char c : label) {
        out.push_back(c);
        if (c == '_')
            out.push_back('_');
    }
    return out;
}

// Whether `names` (an "as", empty meaning all) asks for `name`.
bool wanted(GVariant* names, const char* name) {
    // A null or empty list asks for every property, so every check passes.
    if (names == nullptr || g_variant_n_children(names) == 0)
        return true;
    GVariantIter iter;
    g_variant_iter_init(&iter, names);
    const char* each = nullptr;
    // "&s" borrows the string from `names` without copying it, so it is only valid while `names`
    // lives.
    while (g_variant_iter_next(&iter, "&s", &each)) {
        if (std::strcmp(each, name) == 0)
            return true;
    }
    return false;
}

}  // namespace

GDBusInterfaceInfo* StatusNotifierItem::menu_interface() {
    // Parsed once on first use and kept for the process's life; a parse failure leaves nullptr,
    // which is returned from then on.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    // The XML declares exactly one interface, so index 0 is the dbusmenu interface.
    return node != nullptr && node->interfaces != nullptr ? node->interfaces[0] : nullptr;
}

const GDBusInterfaceVTable& StatusNotifierItem::menu_vtable() {
    // The user data is cast back to StatusNotifierItem, so the menu must be registered with the
    // item as its user data. No set-property handler is given, matching the read-only properties.
    static const GDBusInterfaceVTable vtable{
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
            static_cast<StatusNotifierItem*>(self)->on_menu_call(method, parameters, invocation);
        },
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError** error,
           gpointer self) -> GVariant* {
            GVariant* value = static_cast<StatusNotifierItem*>(self)->menu_property(name);
            // menu_property returns nullptr for a name it does not know, and that becomes an
            // UnknownProperty error for the caller.
            if (value == nullptr)
                g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
            return value;
        },
        nullptr,
        {}};
    return vtable;
}

// ---- the menu: id 0 is the root, item i of the list is id i + 1 ----

bool StatusNotifierItem::menu_item_exists(int id) const {
    // Valid ids run from 0 (the root) to the number of entries: with three entries, 0 to 3 exist
    // and -1 or 4 do not.
    return id >= 0 && static_cast<std::size_t>(id) <= options_.tray.menu.size();
}

// Precondition: menu_item_exists(id). The result is a floating a{sv} holding only the wanted
// properties. The root offers just children-display; each entry offers type, label, enabled and
// visible.
GVariant* StatusNotifierItem::menu_item_properties(int id, GVariant* names) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
    if (id == 0) {
        if (wanted(names, "children-display"))
            g_variant_builder_add(&builder, "{sv}", "children-display", g_variant_new_string("submenu"));
    } else {
        // Entry id maps to index id − 1, so id 1 is the first entry.
        const auto& item = options_.tray.menu[static_cast<std::size_t>(id) - 1];
        if (wanted(names, "type"))
            g_variant_builder_add(&builder, "{sv}", "type", g_variant_new_string("standard"));
        if (wanted(names, "label"))
            g_variant_builder_add(&builder, "{sv}", "label",
                                  g_variant_new_string(menu_label(item.label).c_str()));
        if (wanted(names, "enabled"))
            g_variant_builder_add(&builder, "{sv}", "enabled", g_variant_new_boolean(TRUE));
        if (wanted(names, "visible"))
            g_variant_builder_add(&builder, "{sv}", "visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&builder);
}

// Only the root has children, so the recursion stops after one level. A negative depth (such as -1
// for "all") and any positive depth both list the entries, while depth 0 lists none. With two
// entries and depth -1 the result is (0, {children-display}, [<(1, {…}, [])>, <(2, {…}, [])>]).
GVariant* StatusNotifierItem::menu_layout(int id, int depth, GVariant* names) {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
        for (std::size_t i = 0; i < options_.tray.menu.size(); ++i)
            g_variant_builder_add(&children, "v", menu_layout(static_cast<int>(i) + 1, depth - 1, names));
    }
    // The "@" takes the floating dictionary as is, and passing the builder ends it into the
    // children array.
    return g_variant_new("(i@a{sv}av)", id, menu_item_properties(id, names), &children);
}

// Any event on an existing id returns true, but only "clicked" on an entry (not the root) reaches
// on_menu; other event names are accepted and ignored.
bool StatusNotifierItem::menu_event(int id, const char* event_id) {
    if (!menu_item_exists(id))
        return false;
    if (id > 0 && std::strcmp(event_id, "clicked") == 0 && options_.tray.on_menu) {
        // A copy: the handler may end the program, which ends the item too.
        const std::string item_id = options_.tray.menu[static_cast<std::size_t>(id) - 1].id;
        options_.tray.on_menu(item_id);
    }
    return true;
}

// Dispatches on the method name. Each branch answers the invocation exactly once, with a value or
// an error.
void StatusNotifierItem::on_menu_call(const char* method, GVariant* parameters,
                                      GDBusMethodInvocation* invocation) {
    const std::string name = method;
    const auto unknown = [invocation](int id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", id);
    };
    if (name == "GetLayout") {
        gint32 parent = 0;
        gint32 depth = 0;
        GVariant* names = nullptr;
        // "@as" hands back a reference to the name list, released after the reply.
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        if (menu_item_exists(parent)) {
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(u@(ia{sv}av))", kMenuRevision, menu_layout(parent, depth, names)));
        } else {
            unknown(parent);
        }
        g_variant_unref(names);
    } else if (name == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        // Ids that do not exist are left out of the answer instead of failing the whole call.
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (menu_item_exists(id))
                g_variant_builder_add(&builder, "(i@a{sv})", id, menu_item_properties(id, names));
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &builder));
        g_variant_unref(ids);
        g_variant_unref(names);
    } else if (name == "GetProperty") {
        gint32 id = 0;
        const char* property = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &property);
        // A one-entry name list makes menu_item_properties build only the asked property. Both
        // variants are sunk so they can be unreferenced after the lookup.
        GVariant* only = g_variant_ref_sink(g_variant_new_strv(&property, 1));
        GVariant* properties =
            menu_item_exists(id) ? g_variant_ref_sink(menu_item_properties(id, only)) : nullptr;
        GVariant* value =
            properties != nullptr ? g_variant_lookup_value(properties, property, nullptr) : nullptr;
        if (value != nullptr) {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
            g_variant_unref(value);
        } else if (!menu_item_exists(id)) {
            unknown(id);
        } else {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu item %d has no property %s", id, property);
        }
        if (properties != nullptr)
            g_variant_unref(properties);
        g_variant_unref(only);
    } else if (name == "Event") {
        gint32 id = 0;
        const char* event_id = nullptr;
        // The event's data and timestamp are skipped by passing nullptr for them.
        g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
        if (!menu_item_exists(id)) {
            unknown(id);
            return;
        }
        // Answer first, as for the icon: the handler may take a while.
        const std::string event = event_id;
        g_dbus_method_invocation_return_value(invocation, nullptr);
        menu_event(id, event.c_str());
    } else if (name == "EventGroup") {
        GVariant* events = nullptr;
        // Events on missing ids are collected as the reply's error list, while the rest are kept
        // for dispatch after replying. With three entries, events for ids 1 and 9 reply [9] and
        // then handle item 1.
        g_variant_get(parameters, "(@a(isvu))", &events);
        std::vector<std::pair<int, std::string>> found;
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        const std::size_t count = g_variant_n_children(events);
        for (std::size_t i = 0; i < count; ++i) {
            gint32 id = 0;
            const char* event_id = nullptr;
            g_variant_get_child(events, i, "(i&svu)", &id, &event_id, nullptr, nullptr);
            if (menu_item_exists(id))
                found.emplace_back(id, event_id);
            else
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(events);
        // Only a non-empty batch with no existing id fails; an empty batch replies with an empty
        // list and runs nothing.
        if (found.empty() && count > 0) {
            // The error builder was never ended, so it must be cleared to free it.
            g_variant_builder_clear(&errors);
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "none of the menu items exists");
            return;
        }
        // The reply goes out before any handler runs, as for Event.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
        for (const auto& [id, event] : found)
            menu_event(id, event.c_str());
    } else if (name == "AboutToShow") {
        gint32 id = 0;
        g_variant_get(parameters, "(i)", &id);
        // FALSE tells the host the entries need no refresh before showing, since they do not
        // change.
        if (menu_item_exists(id))
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        else
            unknown(id);
    } else if (name == "AboutToShowGroup") {
        // The updates list always stays empty; only ids that do not exist are reported, in the
        // error list.
        GVariant* ids = nullptr;
        g_variant_get(parameters, "(@ai)", &ids);
        GVariantBuilder updates;
        GVariantBuilder errors;
        g_variant_builder_init(&updates, G_VARIANT_TYPE("ai"));
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        GVariantIter iter;
        g_variant_iter_init(&iter, ids);
        gint32 id = 0;
        while (g_variant_iter_next(&iter, "i", &id)) {
            if (!menu_item_exists(id))
                g_variant_builder_add(&errors, "i", id);
        }
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", &updates, &errors));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }
}

// The fixed values reported for the dbusmenu interface's own properties. Any other name yields
// nullptr, which the vtable's getter turns into an error.
GVariant* StatusNotifierItem::menu_property(const char* name) {
    const std::string property = name;
    if (property == "Version")
        return g_variant_new_uint32(3);
    if (property == "TextDirection")
        return g_variant_new_string("ltr");
    if (property == "Status")
        return g_variant_new_string("normal");
    if (property == "IconThemePath")
        return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

}  // namespace zephra_desktop::platform
