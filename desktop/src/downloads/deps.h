#pragma once
// What the downloads subsystem uses of the running program, handed in by the shell that builds it:
// the platform, the folders, the preferences and the few program-wide actions its plugins trigger.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>

#include "downloads/directories.h"
#include "platform/platform.h"
#include "support/json.h"
#include "support/program_facts.h"

namespace zephra_desktop::preferences {
class DesktopPreferences;
}

namespace zephra_desktop::downloads {

class DownloaderState;

struct DownloadsDeps {
    platform::Platform& platform;
    const support::ProgramFacts& facts;  // the clock and the product name
    std::stop_token stop;
    DirectoryDeps folders;
    preferences::DesktopPreferences& preferences;
    // The settings object the pages read.
    std::function<std::expected<Json, std::string>()> settings;
    DownloaderState* downloader_state;
    // Drops the media proxy's images held in memory.
    std::function<void()> clear_memory_images;
    // Clears the main web view's caches.
    std::function<std::expected<void, std::string>()> clear_webview;
};

}  // namespace zephra_desktop::downloads
