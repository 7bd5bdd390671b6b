#pragma once
// One running program per data root: the first process holds an exclusive lock on a file and listens
// on a Unix-domain socket beside it; a later start connects, hands over its arguments and working
// directory, waits for the acknowledgement and ends.
//
// Both files live in $XDG_RUNTIME_DIR, or in a private 0700 folder of this user under the
// temporary folder when it is unset; their names are derived from a hash of the key.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/system.h"
#include "platform/types.h"

namespace zephra_desktop::platform::gtk {

// The folder of the lock and the socket; created (0700) when it is the private fallback.
Result<std::filesystem::path> single_instance_dir();

class SingleInstanceGuard {
  public:
    // `deliver` runs the second-start callback where it belongs (the main thread).
    using Deliver = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;

    SingleInstanceGuard() = default;
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // True: this process is the first and now listens; false: the start was handed to the first.
    Result<bool> acquire(const std::filesystem::path& key, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, Deliver deliver);
    // Stops listening and gives up the lock (before a restart starts the new process).
    void release();

  private:
    void serve();

    std::mutex mutex_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_pipe_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    Deliver deliver_;
    std::thread server_;
};

}  // namespace zephra_desktop::platform::gtk
