/*
 * Starts a dbus-daemon child on a socket inside the object's temporary folder and keeps the
 * address it prints, and builds a fake service connected to such a bus with a main context and
 * loop thread of its own. PrivateBus writes a session-bus config, spawns the daemon with its
 * stdout on a pipe, reads one line, then signals and reaps the daemon when destroyed. BusService
 * connects, registers one object and requests its name, all before its thread starts. Its
 * destructor stops and joins that thread before it unregisters the object and closes the
 * connection.
 */
#include "support/private_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <vector>

// Handed to posix_spawnp so that the daemon inherits this process's environment.
extern char** environ;

namespace zephra_desktop::testing {

PrivateBus::PrivateBus() {
    // The destructor body kills and reaps the daemon before members are destroyed, so this folder
    // and its socket outlive the daemon.
    const auto config = dir_ / "bus.conf";
    // The unix:dir= listen address puts the socket inside dir_, and the policy lets any connection
    // own any name and send anywhere.
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << dir_.path().string()
        << "</listen><auth>EXTERNAL</auth>"
           "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
           "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    // On any early return pid_ stays -1 and address_ stays empty, which is how address() reports
    // that no daemon runs.
    int fds[2];
    if (pipe(fds) != 0)
        return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With --print-address=1 the daemon writes its address to fd 1, which this turns into the
    // pipe's write end.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    // Its notices (an fd limit it may not raise) are not the test's output.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string config_arg = "--config-file=" + config.string();
    std::vector<char*> argv{const_cast<char*>("dbus-daemon"),       const_cast<char*>(config_arg.c_str()),
                            const_cast<char*>("--nofork"),          const_cast<char*>("--nopidfile"),
                            const_cast<char*>("--print-address=1"), nullptr};
    // posix_spawnp looks the program up on PATH; --nofork keeps the daemon itself as this child,
    // so pid_ is the process to signal.
    const int spawned = posix_spawnp(&pid_, "dbus-daemon", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its write end so that read returns 0 once the daemon closes its stdout or
    // exits, rather than the loop waiting out the poll timeout.
    close(fds[1]);
    if (spawned != 0) {
        pid_ = -1;
        close(fds[0]);
        return;
    }
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    // Reads one byte at a time until a newline, end of stream, a read error, or 10 seconds without
    // data, with each poll waiting afresh; a partial line is still kept as the address.
    while (poll(&wait, 1, 10'000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
        line.push_back(c);
    close(fds[0]);
    address_ = line;
}

PrivateBus::~PrivateBus() {
    if (pid_ > 0) {
        // waitpid blocks until the daemon has exited, so no zombie is left behind.
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
}

BusService::BusService(const std::string& address, const char* xml, const char* path,
                       const GDBusInterfaceVTable* vtable, gpointer data, const char* name) {
    // A context of its own, rather than the global default, keeps this service's calls on its own
    // thread.
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    // The connection dispatches to the context that is the thread default when it is made.
    g_main_context_push_thread_default(context_);
    // Synchronous; on failure connection_ stays null, ready_ stays false and the destructor skips
    // the teardown of the connection.
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ != nullptr) {
        // Otherwise the bus closing the connection would end the test process.
        g_dbus_connection_set_exit_on_close(connection_, FALSE);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
        // Only the first interface in the XML is registered.
        registration_ = g_dbus_connection_register_object(connection_, path, node->interfaces[0], vtable,
                                                          data, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        // 4: DBUS_NAME_FLAG_DO_NOT_QUEUE; 1: the primary owner.
        GVariant* owned = bus_call("RequestName", g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"));
        if (owned != nullptr) {
            guint32 reply = 0;
            g_variant_get(owned, "(u)", &reply);
            // Any reply other than primary owner, or a registration id of 0, leaves ready_ false.
            ready_ = registration_ != 0 && reply == 1;
            g_variant_unref(owned);
        }
    }
    // Popped before the thread pushes it again; anything dispatched to it before the loop runs
    // waits in the context.
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

BusService::~BusService() {
    // The loop is stopped and the thread joined before unregistering, so no handler can run while
    // the object and connection are taken down.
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

GVariant* BusService::bus_call(const char* method, GVariant* args, const GVariantType* reply) const {
    // Blocks up to 5000 ms; errors are dropped, leaving only a null result.
    return g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", method, args, reply, G_DBUS_CALL_FLAGS_NONE,
                                       5000, nullptr, nullptr);
}

}  // namespace zephra_desktop::testing
