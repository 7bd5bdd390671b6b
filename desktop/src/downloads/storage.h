#pragma once
// The StorageInfo plugin: getInfo (room on the download folder's volume), getCacheInfo (bytes in the
// cache folder, room on the local root's volume) and clearCache (empties the image memory cache, the
// main web view's caches and the cache folder, then answers getCacheInfo).
//
// The cache folder is the namespace folder under the local root; it holds only what may vanish (the
// image disk cache and the CACHE, TEMPORARY and EXTERNAL_CACHE files), so getCacheInfo measures
// exactly what clearCache deletes.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "downloads/directories.h"

namespace zephra_desktop::downloads {

struct StorageDeps {
    DirectoryDeps folders;
    // Empties the media proxy's memory image cache (nothing to do before the proxy has one).
    std::function<void()> clear_memory_images;
    // Has the main web view drop its caches; "desktop window is unavailable" and the like.
    std::function<std::expected<void, std::string>()> clear_webview;
};

std::expected<std::filesystem::path, std::string> cache_folder(const DirectoryDeps& folders);

std::expected<Json, std::string> probe_storage(const DirectoryDeps& folders);
std::expected<Json, std::string> cache_info(const DirectoryDeps& folders);
std::expected<Json, std::string> clear_cache(const StorageDeps& deps);

std::expected<Json, std::string> storage_call(const StorageDeps& deps,
                                              const commands::PluginCallContext& call,
                                              std::string_view method);

// StorageInfo's row, on the blocking pool (it measures and deletes files).
commands::PluginRow storage_row(StorageDeps deps);

}  // namespace zephra_desktop::downloads
