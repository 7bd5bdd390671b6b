// The GTK platform as a whole on a real display: the main thread's task queue, keeping the screen
// awake, restarting, and running on without a tray host or a screen saver.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/platform/gtk_fixture.h"

namespace zephra_desktop::platform::gtk {
namespace {

// A task posted from the main thread before run executes inline. Inside run, a worker started on
// Ready posts a task that checks it is on the main thread and exits with 7, which run then
// returns. Once run has returned, posting from another thread fails with a fixed message.
TEST_F(GtkPlatformTest, RunOnMainRunsInlineOnMainPostsFromOthersAndFailsAfterTheLoop) {
    bool inline_ran = false;
    ASSERT_TRUE(platform_->run_on_main([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran) << "a task from the main thread runs at once";

    std::vector<std::string> events;
    bool ran_on_main = false;
    std::thread worker;
    const int code = platform_->run([&](RunEvent event) {
        events.push_back(event == RunEvent::Ready ? "ready" : "exit");
        if (event != RunEvent::Ready)
            return;
        worker = std::thread([&] {
            EXPECT_FALSE(platform_->is_main_thread());
            auto posted = platform_->run_on_main([&] {
                ran_on_main = platform_->is_main_thread();
                platform_->exit(7);
            });
            EXPECT_TRUE(posted);
        });
    });
    // Joined only after run has returned, which can happen only once the worker's posted task has
    // called exit.
    worker.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));

    // A separate thread, so run_on_main cannot take the inline path taken for the main thread.
    std::thread late([&] {
        auto posted = platform_->run_on_main([] {});
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error(), "the event loop is no longer running");
    });
    late.join();
}

// A screen saver service on this display's private session bus, recording what it is asked.
class FakeScreenSaver {
  public:
    // Registers an object on the session bus, then requests the screen saver's well-known name.
    // owned_ is set only from the name-acquired callback, so a test must spin the loop until
    // owned() before relying on the name.
    FakeScreenSaver() {
        static const char* kXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="UnInhibit"><arg type="u" direction="in"/></method>
</interface></node>)";
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        // Each call is recorded as the method name followed by the printed argument tuple, guarded
        // by the mutex because calls() may read from another thread. Inhibit always answers cookie
        // 42, so an UnInhibit(42) is logged as "UnInhibit(42,)".
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* saver = static_cast<FakeScreenSaver*>(self);
                std::lock_guard lock(saver->mutex_);
                gchar* text = g_variant_print(params, FALSE);
                saver->calls_.push_back(std::string(method) + text);
                g_free(text);
                // A null value answers UnInhibit, which has no out arguments, with an empty reply.
                g_dbus_method_invocation_return_value(
                    invocation, g_strcmp0(method, "Inhibit") == 0 ? g_variant_new("(u)", 42u) : nullptr);
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            bus_, "/org/freedesktop/ScreenSaver", info_->interfaces[0], &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<FakeScreenSaver*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
    }
    // Teardown mirrors setup in reverse: the name is dropped and the object unregistered before
    // the node info and connection are released.
    ~FakeScreenSaver() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    // Atomic because the bus callback writes it while the test's wait predicate reads it.
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Two enable calls and one disable must all succeed, while the service sees exactly one Inhibit
// and one UnInhibit carrying the cookie it handed out.
TEST_F(GtkPlatformTest, KeepAwakeInhibitsTheScreenSaverOnceAndReleasesItsCookie) {
    FakeScreenSaver saver;
    ASSERT_TRUE(spin_until([&] { return saver.owned(); }));
    // The keep-awake worker calls from its own thread; the service answers on this one.
    std::atomic<bool> done{false};
    // Written only by the worker and read only after join, so it needs no lock.
    std::vector<bool> results;
    std::thread worker([&] {
        results.push_back(platform_->set_keep_awake(true).has_value());
        results.push_back(platform_->set_keep_awake(true).has_value());
        results.push_back(platform_->set_keep_awake(false).has_value());
        done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(saver.calls(),
              (std::vector<std::string>{"Inhibit('Quillo', 'media playback')", "UnInhibit(42,)"}))
        << "a refresh while on asks nothing; turning off gives back the cookie";
}

// Gives the platform restart-child arguments so the process that restart starts writes its report
// to marker_. args_ must be set before the base SetUp copies it into the options.
class GtkRestartTest : public GtkPlatformTest {
  protected:
    void SetUp() override {
        marker_ = temp_ / "restarted.txt";
        args_ = {"--restart-child", (temp_ / "data-root").string(), marker_.string()};
        GtkPlatformTest::SetUp();
    }
    std::filesystem::path marker_;
};

TEST_F(GtkRestartTest, RestartReleasesTheGuardAndStartsTheProgramAgainWithItsArguments) {
    // Holding the single-instance guard first means the child can report "first" only if restart
    // released the guard before the new process checked.
    auto acquired = platform_->acquire_single_instance(temp_ / "data-root", [](auto, auto) {});
    ASSERT_TRUE(acquired && *acquired);
    std::vector<std::string> events;
    const int code = platform_->run([&](RunEvent event) {
        events.push_back(event == RunEvent::Ready ? "ready" : "exit");
        if (event == RunEvent::Ready) {
            // restart is called from a detached thread, not from the Ready callback on the main
            // thread, and run is still expected to return 0 with both events seen.
            std::thread([this] { platform_->restart(); }).detach();
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));
    // The new process reports whether it was the first instance for the same data root.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Plain sleeps rather than the loop, because run has already returned and the child writes the
    // marker on its own schedule.
    while (read_lines(marker_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_lines(marker_), (std::vector<std::string>{"first"}));
}

// On a display with no tray host, creating the icon succeeds but tray_icon_shown stays false even
// after 200 ms of loop time, and a second icon is refused. With no screen saver service, enabling
// keep-awake fails with the inhibit message, while disabling still succeeds.
TEST_F(GtkPlatformTest, WithoutTrayHostOrScreenSaverTheProgramRunsAndSaysWhy) {
    TrayOptions tray;
    tray.id = "zephra-main";
    tray.tooltip = "Quillo";
    tray.menu = {{"show-main", "打开Quillo"}, {"quit", "退出"}};
    EXPECT_FALSE(platform_->tray_icon_shown()) << "before the icon exists";
    EXPECT_TRUE(platform_->create_tray(tray)) << "no host on this display: a warning only";
    EXPECT_FALSE(platform_->create_tray(tray)) << "one icon per process";
    spin_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(platform_->tray_icon_shown());

    // This display's session bus has no screen saver service.
    auto on = platform_->set_keep_awake(true);
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().find("failed to inhibit the screen saver: "), std::string::npos) << on.error();
    EXPECT_TRUE(platform_->set_keep_awake(false));
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
