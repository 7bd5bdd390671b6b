#include "support/fake_status_notifier_watcher.h"

#include <cstring>

namespace zephra_desktop::testing {

namespace {

constexpr const char* kWatcherXml = R"(<node><interface name='org.kde.StatusNotifierWatcher'>
<method name='RegisterStatusNotifierItem'><arg name='service' type='s' direction='in'/></method>
<method name='RegisterStatusNotifierHost'><arg name='service' type='s' direction='in'/></method>
<property name='RegisteredStatusNotifierItems' type='as' access='read'/>
<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>
<property name='ProtocolVersion' type='i' access='read'/>
<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>
<signal name='StatusNotifierItemUnregistered'><arg type='s'/></signal>
<signal name='StatusNotifierHostRegistered'/>
<signal name='StatusNotifierHostUnregistered'/>
</interface></node>)";

}  // namespace

FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address, bool host) : host_(host) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ != nullptr) {
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        static const GDBusInterfaceVTable vtable{
            &FakeStatusNotifierWatcher::on_call, &FakeStatusNotifierWatcher::on_property, nullptr, {}};
        registration_ = g_dbus_connection_register_object(
            connection_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* owned = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (owned != nullptr) {
            guint32 reply = 0;
            g_variant_get(owned, "(u)", &reply);
            ready_ = registration_ != 0 && reply == 1;
            g_variant_unref(owned);
        }
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (connection_ != nullptr) {
        if (registration_ != 0)
            g_dbus_connection_unregister_object(connection_, registration_);
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

std::vector<FakeStatusNotifierWatcher::Registration> FakeStatusNotifierWatcher::registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
}

void FakeStatusNotifierWatcher::set_host(bool registered) {
    {
        std::lock_guard lock(mutex_);
        host_ = registered;
    }
    g_dbus_connection_emit_signal(
        connection_, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
}

void FakeStatusNotifierWatcher::on_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                                        const gchar*, const gchar* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        g_variant_get(parameters, "(&s)", &service);
        const std::string name = service;
        {
            std::lock_guard lock(self->mutex_);
            self->registrations_.push_back({name, sender != nullptr ? sender : ""});
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", name.c_str()), nullptr);
        return;
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    std::lock_guard lock(self->mutex_);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0)
        return g_variant_new_boolean(self->host_);
    if (std::strcmp(name, "ProtocolVersion") == 0)
        return g_variant_new_int32(0);
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
        for (const auto& registration : self->registrations_)
            g_variant_builder_add(&builder, "s", registration.service.c_str());
        return g_variant_builder_end(&builder);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

Variant FakeStatusNotifierWatcher::call(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        GVariant* args, std::string* error) {
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    } answer;
    g_dbus_connection_call(
        connection_, destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), args, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            GError* failure = nullptr;
            out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (failure != nullptr) {
                out->error = failure->message;
                g_error_free(failure);
            }
            out->done = true;
        },
        &answer);
    (void)spin_until([&] { return answer.done; });
    if (error != nullptr)
        *error = answer.error;
    return Variant(answer.value);
}

Variant FakeStatusNotifierWatcher::property(const std::string& destination, const std::string& path,
                                            const std::string& interface, const std::string& name) {
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

std::string FakeStatusNotifierWatcher::owner_of(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", name.c_str()));
    if (!reply)
        return {};
    const char* owner = nullptr;
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

}  // namespace zephra_desktop::testing
