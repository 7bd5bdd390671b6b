/*
 * Serves an org.kde.StatusNotifierWatcher object at /StatusNotifierWatcher through a BusService,
 * and also plays the host by calling into the item under test. The bus reaches on_call and
 * on_property through the static vtable, with `this` as user data. Those handlers share
 * registrations_ and host_ with the test thread under mutex_. call() starts an asynchronous call
 * on the service's own connection and waits through spin_until until the reply callback marks it
 * done. property() and owner_of() are built on call().
 */
#include "support/fake_status_notifier_watcher.h"

#include <cstring>

namespace zephra_desktop::testing {

namespace {

// Introspection data for the served object. Only RegisterStatusNotifierItem does work in on_call,
// and set_host and on_call emit the signals declared here.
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

// host_ is set before service_ is built because service_ starts serving in its constructor and can
// reach on_call and on_property through `this` at once.
FakeStatusNotifierWatcher::FakeStatusNotifierWatcher(const std::string& address, bool host)
    : host_(host),
      service_(address, kWatcherXml, "/StatusNotifierWatcher", vtable(), this,
               "org.kde.StatusNotifierWatcher") {}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() = default;

const GDBusInterfaceVTable* FakeStatusNotifierWatcher::vtable() {
    // A function-local static, so the table outlives every registration that points at it; no
    // set_property handler is given because every property is read-only.
    static const GDBusInterfaceVTable table{&on_call, &on_property, nullptr, {}};
    return &table;
}

// Returns a copy taken under the lock, so the caller can inspect it while on_call keeps appending
// from the service's thread.
std::vector<FakeStatusNotifierWatcher::Registration> FakeStatusNotifierWatcher::registrations() {
    std::lock_guard lock(mutex_);
    return registrations_;
}

void FakeStatusNotifierWatcher::set_host(bool registered) {
    {
        std::lock_guard lock(mutex_);
        // host_ changes before the signal goes out, so a listener that reads
        // IsStatusNotifierHostRegistered on the signal already sees the new value.
        host_ = registered;
    }
    g_dbus_connection_emit_signal(
        service_.connection(), nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
        registered ? "StatusNotifierHostRegistered" : "StatusNotifierHostUnregistered", nullptr, nullptr);
}

void FakeStatusNotifierWatcher::on_call(GDBusConnection* connection, const gchar* sender, const gchar*,
                                        const gchar*, const gchar* method, GVariant* parameters,
                                        GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        // "&s" borrows the string from `parameters`, so it is copied into `name` before the
        // invocation is answered.
        g_variant_get(parameters, "(&s)", &service);
        const std::string name = service;
        {
            std::lock_guard lock(self->mutex_);
            // Each call appends, so a service that registers twice is listed twice; a null sender
            // is stored as empty.
            self->registrations_.push_back({name, sender != nullptr ? sender : ""});
        }
        // The empty reply is sent before the signal is emitted.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                      "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", name.c_str()), nullptr);
        return;
    }
    // Every other method, RegisterStatusNotifierHost included, gets an empty reply and is not
    // recorded.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeStatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                                 const gchar* name, GError** error, gpointer data) {
    auto* self = static_cast<FakeStatusNotifierWatcher*>(data);
    // The lock is held for the whole read, so the item list is never built while on_call appends
    // to it.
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
    // Any other name fails with UnknownProperty and a null value.
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

Variant FakeStatusNotifierWatcher::call(const std::string& destination, const std::string& path,
                                        const std::string& interface, const std::string& method,
                                        GVariant* args, std::string* error) {
    // The reply callback writes into this frame's Answer through its data pointer.
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
        std::string error;
    } answer;
    // The callback is dispatched on the calling thread's thread-default main context with a 5000
    // ms timeout, so the wait below must iterate that context; the floating `args` is consumed by
    // the call.
    g_dbus_connection_call(
        service_.connection(), destination.c_str(), path.c_str(), interface.c_str(), method.c_str(), args,
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            GError* failure = nullptr;
            // On failure the value stays null and the message is copied before the GError is
            // freed.
            out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &failure);
            if (failure != nullptr) {
                out->error = failure->message;
                g_error_free(failure);
            }
            out->done = true;
        },
        &answer);
    (void)spin_until([&] { return answer.done; });
    // On success the error text is left empty.
    if (error != nullptr)
        *error = answer.error;
    return Variant(answer.value);
}

Variant FakeStatusNotifierWatcher::property(const std::string& destination, const std::string& path,
                                            const std::string& interface, const std::string& name) {
    // Properties.Get answers a "(v)" tuple that wraps the property's value.
    auto reply = call(destination, path, "org.freedesktop.DBus.Properties", "Get",
                      g_variant_new("(ss)", interface.c_str(), name.c_str()));
    if (!reply)
        return nullptr;
    GVariant* value = nullptr;
    // "(v)" hands out a new reference to the inner value, which the returned Variant owns; the
    // reply itself is released with `reply`.
    g_variant_get(reply.get(), "(v)", &value);
    return Variant(value);
}

std::string FakeStatusNotifierWatcher::owner_of(const std::string& name) {
    auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                      g_variant_new("(s)", name.c_str()));
    // GetNameOwner fails when no one owns the name, so the result is empty.
    if (!reply)
        return {};
    const char* owner = nullptr;
    // "&s" borrows from `reply`; the return builds the std::string before `reply` is released.
    g_variant_get(reply.get(), "(&s)", &owner);
    return owner;
}

}  // namespace zephra_desktop::testing
