#pragma once
// A dbus-daemon of the test's own on a socket in a temporary folder, so that a test never touches
// the machine's session bus; ended with the object. And the frame of a fake service on such a bus.
#include <gio/gio.h>
#include <sys/types.h>

#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace zephra_desktop::testing {

class PrivateBus {
  public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    // Empty when the daemon did not start.
    const std::string& address() const { return address_; }

  private:
    TempDir dir_{"velune-bus"};
    pid_t pid_ = -1;
    std::string address_;
};

// A fake service on the bus at `address`: a connection of its own, one object at `path` with the
// interface described by `xml` (its calls go to `vtable` with `data`), the well-known name `name`,
// and a main loop on a thread of its own where the calls arrive. Ended (loop stopped, object
// unregistered, connection closed) with the object. An owner whose handlers reach its other members
// declares this one last, so that no call arrives before they exist or after they are gone.
class BusService {
  public:
    BusService(const std::string& address, const char* xml, const char* path,
               const GDBusInterfaceVTable* vtable, gpointer data, const char* name);
    ~BusService();
    BusService(const BusService&) = delete;
    BusService& operator=(const BusService&) = delete;

    // The object is registered and the name is ours.
    bool ready() const { return ready_; }
    GDBusConnection* connection() const { return connection_; }
    // A call to the bus daemon itself (org.freedesktop.DBus), waited for; null on failure.
    GVariant* bus_call(const char* method, GVariant* args, const GVariantType* reply) const;

  private:
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    guint registration_ = 0;
    bool ready_ = false;
    std::thread thread_;
};

}  // namespace zephra_desktop::testing
