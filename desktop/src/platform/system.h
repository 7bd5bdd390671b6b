#pragma once
// Facilities of the host system: single instance, the system browser, host folders, keep-awake.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace zephra_desktop::platform {

class SingleInstance {
  public:
    using SecondStart = std::function<void(std::vector<std::string> args, std::filesystem::path cwd)>;
    virtual ~SingleInstance() = default;
    // Keyed by the data root, so that runs with their own folders never hand over to each other.
    // Gives true when this process is the first one (`on_second_start` then runs on its main thread
    // for each later start); false when another process holds the key and was handed this start.
    // The guard is released before a restart starts the new process.
    virtual Result<bool> acquire_single_instance(const std::filesystem::path& key,
                                                 SecondStart on_second_start) = 0;
    // Gives the key up (once the loop has ended), so that a later start runs as a program of its own
    // instead of being handed to one that is ending. Nothing when it is not held.
    virtual void release_single_instance() = 0;
};

class Opener {
  public:
    virtual ~Opener() = default;
    // Launches the system's default handler for `url` (the browser for http and https). Fails at once,
    // with the system's reason, when no handler can be launched; never waits for the handler to end.
    virtual Result<void> open_url(const std::string& url) = 0;
    // In every web view, a plain or Ctrl/Shift click on an http, https, mailto or tel link that opens
    // a new window is handed to `open` (which decides whether and how to open it) instead.
    using LinkOpener = std::function<void(const std::string& url)>;
    virtual void enable_link_handler(LinkOpener open) = 0;
};

class HostFolders {
  public:
    virtual ~HostFolders() = default;
    // The roaming and the local application-data folders (not yet joined with the identifier).
    virtual Result<std::filesystem::path> roaming_data_dir() = 0;
    virtual Result<std::filesystem::path> local_data_dir() = 0;
    virtual Result<std::filesystem::path> executable_path() = 0;
    virtual std::vector<std::string> args() = 0;  // without the program path
};

class KeepAwake {
  public:
    virtual ~KeepAwake() = default;
    // Keeps the display and the system awake while on; refreshed periodically by its caller.
    virtual Result<void> set_keep_awake(bool on) = 0;
};

}  // namespace zephra_desktop::platform
