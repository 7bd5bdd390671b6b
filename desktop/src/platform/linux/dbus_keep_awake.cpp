/*
 * Holds the freedesktop screen-saver inhibit on a session-bus connection opened for it alone.
 * Turning on resolves the bus address, connects, calls Inhibit and keeps the connection with the
 * returned cookie. Turning off calls UnInhibit with that cookie and closes the connection whatever
 * the answer, and the destructor turns off. A non-null connection_ means an inhibit is held, and
 * every change of it happens under mutex_.
 */
#include "platform/linux/dbus_keep_awake.h"

#include <gio/gio.h>

#include <memory>
#include <utility>

namespace zephra_desktop::platform {

namespace {

constexpr const char* kService = "org.freedesktop.ScreenSaver";
constexpr const char* kPath = "/org/freedesktop/ScreenSaver";
constexpr const char* kInterface = "org.freedesktop.ScreenSaver";

// Owns the GError that a GLib call fills in and frees it when the scope ends, so no early return
// leaks it. An error without a message reads as "unknown error".
struct ErrorText {
    GError* error = nullptr;
    ~ErrorText() {
        if (error)
            g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

}  // namespace

DbusKeepAwake::DbusKeepAwake() : DbusKeepAwake(Options{}) {}

DbusKeepAwake::DbusKeepAwake(Options options) : options_(std::move(options)) {}

DbusKeepAwake::~DbusKeepAwake() {
    (void)set_keep_awake(false);
}

bool DbusKeepAwake::held() const {
    std::lock_guard lock(mutex_);
    return connection_ != nullptr;
}

// The caller holds mutex_. The cookie is reset as well, so nothing from a closed connection is
// kept.
void DbusKeepAwake::close_locked() {
    if (connection_ == nullptr)
        return;
    (void)g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    connection_ = nullptr;
    cookie_ = 0;
}

Result<void> DbusKeepAwake::set_keep_awake(bool on) {
    std::lock_guard lock(mutex_);
    // GDBus takes its timeout as an int of milliseconds; the default option gives 5000.
    const int timeout = static_cast<int>(options_.call_timeout.count());
    if (!on) {
        if (connection_ == nullptr)
            return {};
        ErrorText failure;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, kService, kPath, kInterface, "UnInhibit", g_variant_new("(u)", cookie_), nullptr,
            G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &failure.error);
        if (reply)
            g_variant_unref(reply);
        // Closing the connection ends the inhibit even when the call failed.
        close_locked();
        if (!reply)
            return std::unexpected("failed to release the screen saver inhibit: " + failure.text());
        return {};
    }
    // Already held: a second on keeps the one cookie rather than adding a second inhibit that off
    // would never release.
    if (connection_ != nullptr)
        return {};

    std::string address;
    if (options_.bus_address) {
        address = *options_.bus_address;
    } else {
        ErrorText failure;
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &failure.error);
        if (!found)
            return std::unexpected("no session bus: " + failure.text());
        address = found;
        g_free(found);
    }

    ErrorText connect_failure;
    // The flags make it a client that authenticates and registers on the message bus, so the
    // ScreenSaver name can be called through it.
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &connect_failure.error);
    if (!connection)
        return std::unexpected("failed to connect to the session bus: " + connect_failure.text());
    // Ending the program must not be up to the bus.
    g_dbus_connection_set_exit_on_close(connection, FALSE);

    ErrorText call_failure;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kPath, kInterface, "Inhibit",
        g_variant_new("(ss)", options_.application.c_str(), options_.reason.c_str()), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, timeout, nullptr, &call_failure.error);
    // On failure the new connection is closed and connection_ stays null, so the next on starts
    // over.
    if (!reply) {
        (void)g_dbus_connection_close_sync(connection, nullptr, nullptr);
        g_object_unref(connection);
        return std::unexpected("failed to inhibit the screen saver: " + call_failure.text());
    }
    guint32 cookie = 0;
    g_variant_get(reply, "(u)", &cookie);
    g_variant_unref(reply);
    // Stored only once Inhibit has answered; passing G_VARIANT_TYPE("(u)") made the call fail on
    // any other reply shape, so the "(u)" read above matches the reply.
    connection_ = connection;
    cookie_ = cookie;
    return {};
}

}  // namespace zephra_desktop::platform
