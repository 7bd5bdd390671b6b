#pragma once
// The desktop's side of a tray icon on a test bus: an org.kde.StatusNotifierWatcher that records the
// items registering with it and says whether a host is registered, plus the host's calls to an item
// (Activate, the menu's layout and events). The watcher serves on a thread of its own; `call` and
// `spin_until` iterate the calling thread's default main context, where the item under test runs.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/main_loop.h"
#include "support/private_bus.h"

namespace zephra_desktop::testing {

struct GVariantDeleter {
    void operator()(GVariant* value) const {
        if (value != nullptr)
            g_variant_unref(value);
    }
};
using Variant = std::unique_ptr<GVariant, GVariantDeleter>;

class FakeStatusNotifierWatcher {
  public:
    struct Registration {
        std::string service;  // the argument of RegisterStatusNotifierItem
        std::string sender;   // the unique name it came from
    };

    // Connects to the bus at `address`, takes the watcher's name and serves it; `host` says whether
    // a host is registered from the start.
    FakeStatusNotifierWatcher(const std::string& address, bool host);
    ~FakeStatusNotifierWatcher();
    FakeStatusNotifierWatcher(const FakeStatusNotifierWatcher&) = delete;
    FakeStatusNotifierWatcher& operator=(const FakeStatusNotifierWatcher&) = delete;

    bool ready() const { return service_.ready(); }
    std::vector<Registration> registrations();
    // A host registers (StatusNotifierHostRegistered) or goes away (StatusNotifierHostUnregistered).
    void set_host(bool registered);

    // A method call as a host makes it, answered while the calling thread's default context runs.
    // Null on failure, with the error's text in `error`.
    Variant call(const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* args, std::string* error = nullptr);
    // A property of an object of the item.
    Variant property(const std::string& destination, const std::string& path, const std::string& interface,
                     const std::string& name);
    // The unique name that owns `name` on the bus, or empty.
    std::string owner_of(const std::string& name);

  private:
    static const GDBusInterfaceVTable* vtable();
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data);
    static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data);

    std::mutex mutex_;
    std::vector<Registration> registrations_;
    bool host_ = false;
    BusService service_;  // last: its calls reach the members above
};

}  // namespace zephra_desktop::testing
