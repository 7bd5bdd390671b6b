// Keep-awake over D-Bus against a fake org.freedesktop.ScreenSaver on a private bus that the test
// starts itself, so the machine's own session bus (if any) is never touched.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/dbus_keep_awake.h"
#include "plugins/system_control.h"
#include "support/private_bus.h"
#include "support/temp_dir.h"

namespace zephra_desktop {
namespace {

using platform::DbusKeepAwake;
using testing::BusService;
using testing::PrivateBus;
using testing::TempDir;

// Introspection for the two methods the fake serves: Inhibit takes two strings and returns a
// uint32 cookie, and UnInhibit takes the cookie back.
constexpr const char* kIntrospection =
    "<node><interface name='org.freedesktop.ScreenSaver'>"
    "<method name='Inhibit'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='u' direction='out'/></method>"
    "<method name='UnInhibit'><arg type='u' direction='in'/></method>"
    "</interface></node>";

// The screen saver's side: records every call and answers with cookies 41, 42, ...
class FakeScreenSaver {
  public:
    // Passes this as the user data for the vtable, so on_call can reach the members; tests check
    // ready() before making any calls.
    explicit FakeScreenSaver(const std::string& address)
        : service_(address, kIntrospection, "/org/freedesktop/ScreenSaver", vtable(), this,
                   "org.freedesktop.ScreenSaver") {}

    bool ready() const { return service_.ready(); }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Polls up to 500 times at 10 ms intervals, about 5 s, for calls that may arrive from another
    // thread.
    bool wait_calls(std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (calls().size() >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    // Whether the client that sent the last Inhibit is still connected.
    // The bus daemon learns of a closed connection on its own time: a released inhibitor is gone once
    // the daemon says so, within a generous limit.
    bool inhibitor_disconnects() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inhibitor_connected()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    // Asks the bus daemon, via NameHasOwner, whether the unique name that sent the last Inhibit
    // still exists; a failed call counts as not connected.
    bool inhibitor_connected() {
        std::string sender;
        {
            std::lock_guard lock(mutex_);
            sender = last_sender_;
        }
        GVariant* reply =
            service_.bus_call("NameHasOwner", g_variant_new("(s)", sender.c_str()), G_VARIANT_TYPE("(b)"));
        gboolean has = FALSE;
        if (reply) {
            g_variant_get(reply, "(b)", &has);
            g_variant_unref(reply);
        }
        return has;
    }
    void refuse(bool inhibit, bool uninhibit) {
        std::lock_guard lock(mutex_);
        refuse_inhibit_ = inhibit;
        refuse_uninhibit_ = uninhibit;
    }

  private:
    // Only method_call is set; the property getter and setter are null because the interface
    // declares no properties.
    static const GDBusInterfaceVTable* vtable() {
        static const GDBusInterfaceVTable table{&FakeScreenSaver::on_call, nullptr, nullptr, {}};
        return &table;
    }

    // Holds mutex_ for the whole call, so calls_, last_sender_ and the cookie counter change
    // together relative to the test thread's reads.
    static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                        const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                        gpointer data) {
        auto* self = static_cast<FakeScreenSaver*>(data);
        std::lock_guard lock(self->mutex_);
        if (std::string(method) == "Inhibit") {
            const gchar* application = nullptr;
            const gchar* reason = nullptr;
            // "&s" borrows the strings from parameters instead of copying them, so they are used
            // before this call returns.
            g_variant_get(parameters, "(&s&s)", &application, &reason);
            self->calls_.push_back(std::string("Inhibit ") + application + "|" + reason);
            // The call and sender are recorded before the refusal check, so a refused Inhibit
            // still appears in calls() and can be tracked.
            self->last_sender_ = sender;
            if (self->refuse_inhibit_) {
                g_dbus_method_invocation_return_dbus_error(
                    invocation, "org.freedesktop.DBus.Error.AccessDenied", "inhibit refused");
                return;
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_cookie_++));
        } else {
            guint32 cookie = 0;
            g_variant_get(parameters, "(u)", &cookie);
            self->calls_.push_back("UnInhibit " + std::to_string(cookie));
            if (self->refuse_uninhibit_) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                           "uninhibit refused");
                return;
            }
            // A null value replies with an empty tuple, matching UnInhibit's lack of output.
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }

    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::string last_sender_;
    // Starts at 41 and rises by one for each granted Inhibit only, so tests can tell the first
    // hold from the second.
    guint32 next_cookie_ = 41;
    bool refuse_inhibit_ = false;
    bool refuse_uninhibit_ = false;
    BusService service_;  // last: its calls reach the members above
};

// rfind starting at position 0 can only match there, so this checks for a prefix without scanning
// the whole text.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

struct DbusKeepAwakeTest : ::testing::Test {
    // An empty address means the private daemon failed to start, and no test in the fixture could
    // run.
    void SetUp() override { ASSERT_FALSE(bus.address().empty()) << "dbus-daemon did not start"; }
    PrivateBus bus;
};

// Repeated calls with the same value do nothing: two trues make one Inhibit and two falses one
// UnInhibit, and the next cycle gets the next cookie.
TEST_F(DbusKeepAwakeTest, OnOffInhibitsOnceAndReleasesWithItsConnection) {
    FakeScreenSaver service(bus.address());
    ASSERT_TRUE(service.ready());
    DbusKeepAwake power({.bus_address = bus.address()});

    ASSERT_TRUE(power.set_keep_awake(true));
    ASSERT_TRUE(power.set_keep_awake(true));
    EXPECT_TRUE(power.held());
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"Inhibit Quillo|Playing video"}));
    EXPECT_TRUE(service.inhibitor_connected());

    ASSERT_TRUE(power.set_keep_awake(false));
    ASSERT_TRUE(power.set_keep_awake(false));
    EXPECT_FALSE(power.held());
    EXPECT_EQ(service.calls().back(), "UnInhibit 41");
    // Releasing also closes the connection that sent the Inhibit.
    EXPECT_TRUE(service.inhibitor_disconnects());

    ASSERT_TRUE(power.set_keep_awake(true));
    ASSERT_TRUE(power.set_keep_awake(false));
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"Inhibit Quillo|Playing video", "UnInhibit 41",
                                                         "Inhibit Quillo|Playing video", "UnInhibit 42"}));
}

// Goes through the plugin's set_keep_awake, which may reach the backend from another thread, so
// the test waits for the calls and for held() to clear instead of checking at once.
TEST_F(DbusKeepAwakeTest, TheKeepAwakeWorkerHoldsTheInhibitWhileOn) {
    FakeScreenSaver service(bus.address());
    ASSERT_TRUE(service.ready());
    DbusKeepAwake power({.bus_address = bus.address()});
    shell_plugins::KeepAwakeState state;
    ASSERT_TRUE(shell_plugins::set_keep_awake(state, true, power));
    ASSERT_TRUE(service.wait_calls(1));
    ASSERT_TRUE(shell_plugins::set_keep_awake(state, false, power));
    ASSERT_TRUE(service.wait_calls(2));
    EXPECT_EQ(service.calls(), (std::vector<std::string>{"Inhibit Quillo|Playing video", "UnInhibit 41"}));
    for (int i = 0; i < 500 && power.held(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(power.held());
}

// A refused Inhibit is reported and leaves nothing held; a refused UnInhibit is also reported, but
// held still clears.
TEST_F(DbusKeepAwakeTest, RefusalsAreReportedAndLeaveNothingHeld) {
    FakeScreenSaver service(bus.address());
    ASSERT_TRUE(service.ready());
    DbusKeepAwake power({.bus_address = bus.address()});

    service.refuse(true, false);
    auto inhibit = power.set_keep_awake(true);
    ASSERT_FALSE(inhibit);
    EXPECT_TRUE(starts_with(inhibit.error(), "failed to inhibit the screen saver: ")) << inhibit.error();
    EXPECT_NE(inhibit.error().find("inhibit refused"), std::string::npos) << inhibit.error();
    EXPECT_FALSE(power.held());

    service.refuse(false, true);
    ASSERT_TRUE(power.set_keep_awake(true));
    auto release = power.set_keep_awake(false);
    ASSERT_FALSE(release);
    EXPECT_TRUE(starts_with(release.error(), "failed to release the screen saver inhibit: "))
        << release.error();
    // The connection is closed anyway, which ends the inhibit on the service's side.
    EXPECT_FALSE(power.held());
    EXPECT_TRUE(service.inhibitor_disconnects());
}

// No fake is registered, so the Inhibit call fails and the error names the missing service.
TEST_F(DbusKeepAwakeTest, ABusWithoutAScreenSaverIsAnError) {
    DbusKeepAwake power({.bus_address = bus.address()});
    auto on = power.set_keep_awake(true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(starts_with(on.error(), "failed to inhibit the screen saver: ")) << on.error();
    EXPECT_NE(on.error().find("org.freedesktop.ScreenSaver"), std::string::npos) << on.error();
    EXPECT_FALSE(power.held());
}

// First a bus address naming a socket that does not exist, then no address at all.
TEST(DbusKeepAwake, NoBusIsAnHonestError) {
    TempDir dir;
    DbusKeepAwake missing({.bus_address = "unix:path=" + (dir / "no-bus").string()});
    auto on = missing.set_keep_awake(true);
    ASSERT_FALSE(on);
    EXPECT_TRUE(starts_with(on.error(), "failed to connect to the session bus: ")) << on.error();

    // No address in the environment, no bus under the runtime folder and no display to start one for.
    auto saved = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto address = saved("DBUS_SESSION_BUS_ADDRESS");
    const auto display = saved("DISPLAY");
    const auto runtime = saved("XDG_RUNTIME_DIR");
    // The environment is changed only around construction and the first call, and it is restored
    // before any assertion so a failing ASSERT cannot leave it altered.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    DbusKeepAwake session;
    auto none = session.set_keep_awake(true);
    auto restore = [](const char* name, const std::optional<std::string>& value) {
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    };
    restore("DBUS_SESSION_BUS_ADDRESS", address);
    restore("DISPLAY", display);
    restore("XDG_RUNTIME_DIR", runtime);
    ASSERT_FALSE(none);
    EXPECT_TRUE(starts_with(none.error(), "no session bus: ")) << none.error();
}

}  // namespace
}  // namespace zephra_desktop
