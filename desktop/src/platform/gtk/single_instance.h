#pragma once
// One running program per data root: the first process holds an exclusive lock on a file and listens
// on a Unix-domain socket beside it; a later start connects, hands over its arguments and working
// directory, waits for the acknowledgement and ends.
//
// Both files live in $XDG_RUNTIME_DIR when it is a folder of this user that no one else can enter
// and that takes new files, else in the private folder /tmp/velune-{uid}, made 0700 when missing and refused
// unless it is a folder (not a link) of this user closed to everyone else. Never in the user's cache, data or
// configuration folders, which web processes may see. Their names are
// derived from a hash of the key; the socket is always addressed through the checked folder's
// descriptor (/proc/self/fd/N/NAME). Something other than a file at the lock's name, or a folder at
// the socket's, is moved aside (and logged) instead of stopping the start. Each side deals with its
// own user only: a later start hands nothing to a listener of another user, and the first closes a
// connection from another user unread. One thread serves every connection without blocking on any:
// a complete message is served as soon as it has arrived, each connection has one overall deadline,
// and when kMaxConnections are open the oldest is closed for a new one. A later start that finds its
// connection closed without an acknowledgement connects again until its own deadline, so a stalled
// client or a flood of partial messages never holds up a real second start.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/runtime_folder.h"
#include "platform/system.h"
#include "platform/types.h"

namespace zephra_desktop::platform::gtk {

// The folder of the lock and the socket; created (0700) when it is the private fallback. A runtime
// folder that is not private to this user, or one that settle_runtime_dir() (runtime_folder.h) passed
// over at the start, is passed over for the fallback, with a warning that says which and why (and,
// for the latter, what took its place in the environment).
Result<std::filesystem::path> single_instance_dir();
// The fallback folder "velune-{uid}" in `parent`, made (0700) when missing; an error when something
// else stands at its name (a link, a file, a folder of another user or open to others).
Result<std::filesystem::path> fallback_instance_dir(const std::filesystem::path& parent);

class SingleInstanceGuard {
  public:
    // `deliver` runs the second-start callback where it belongs (the main thread).
    using Deliver = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

    // The whole of one hand-over, reading and acknowledging, on either side.
    static constexpr std::chrono::milliseconds kHandOverLimit{5000};
    // Connections open at once; a new one closes the oldest.
    static constexpr int kMaxConnections = 64;

    explicit SingleInstanceGuard(std::chrono::milliseconds limit = kHandOverLimit) : limit_(limit) {}
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True: this process is the first and now listens; false: the start was handed to the first. A
    // listener of another user is handed nothing: that is an error, never a hand-off.
    Result<bool> acquire(const std::filesystem::path& key, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, Deliver deliver);
    // Stops listening and gives up the lock (before a restart starts the new process).
    void release();

  private:
    struct Connection;
    void serve();
    bool read_some(Connection& connection);

    std::chrono::milliseconds limit_;
    std::mutex mutex_;
    int lock_fd_ = -1;
    int dir_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::string socket_name_;
    Deliver deliver_;
    std::thread server_;
};

}  // namespace zephra_desktop::platform::gtk
