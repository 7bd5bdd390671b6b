/*
 * Routes a plugin call by plugin name to CapacitorDownloader, Filesystem or StorageInfo. For the
 * downloader and the storage plugin it builds an environment from the shared services on each
 * call. An unknown plugin name gives an empty optional, so the caller can tell a plugin that is
 * not handled here from a plugin's own error.
 */
#include "downloads/plugins.h"

#include "downloads/directories.h"
#include "downloads/downloader.h"
#include "downloads/filesystem.h"
#include "downloads/services.h"
#include "downloads/storage.h"
#include "support/log.h"

namespace zephra_desktop::downloads {

std::optional<std::expected<support::json::Json, std::string>> plugin_call(
    const Services& services, std::string_view plugin, std::string_view method,
    const support::json::Json& options) {
    if (plugin == "CapacitorDownloader") {
        DownloadEnv env;
        env.folders = services.folders;
        // Emit failures are only logged at debug level, so a lost event never fails the download
        // call.
        env.emit = [&platform = services.platform](const std::string& event, const Json& payload) {
            if (auto sent = platform.emit(event, payload); !sent)
                support::logger()->debug("failed to emit {}: {}", event, sent.error());
        };
        env.clock = &services.clock;
        return call(*services.downloader_state, env, method, options);
    }
    if (plugin == "Filesystem")
        return filesystem_call(services.folders, method, options);
    if (plugin == "StorageInfo") {
        StorageEnv env;
        env.folders = services.folders;
        env.clear_webview = services.clear_webview;
        env.clear_memory_images = services.clear_memory_images;
        return storage_call(env, method);
    }
    // Empty only for plugin names other than the three above.
    return std::nullopt;
}

}  // namespace zephra_desktop::downloads
