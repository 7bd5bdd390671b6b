#include "downloads/plugins.h"

#include "downloads/directories.h"
#include "downloads/downloader.h"
#include "downloads/filesystem.h"
#include "downloads/storage.h"
#include "media/proxy.h"
#include "plugins/webview_data.h"
#include "shell/app.h"
#include "support/log.h"

namespace zephra_desktop::downloads {

std::optional<std::expected<support::json::Json, std::string>> plugin_call(
    app::App& app, std::string_view plugin, std::string_view method, const support::json::Json& options) {
    if (plugin == "CapacitorDownloader") {
        DownloadEnv env;
        env.folders = folders_of(app);
        env.emit = [&platform = app.platform()](const std::string& event, const Json& payload) {
            if (auto sent = platform.emit(event, payload); !sent)
                support::logger()->debug("failed to emit {}: {}", event, sent.error());
        };
        env.clock = &app.clock();
        return call(*app.desktop_state().downloader_state, env, method, options);
    }
    if (plugin == "Filesystem")
        return filesystem_call(folders_of(app), method, options);
    if (plugin == "StorageInfo") {
        StorageEnv env;
        env.folders = folders_of(app);
        env.clear_webview = [&app] {
            return shell_plugins::clear_main_webview_data(app.platform(), app.platform(), app.stop_token());
        };
        env.clear_memory_images = [&app] {
            if (auto& proxy = app.desktop_state().proxy_context)
                proxy->clear_memory_images();
        };
        return storage_call(env, method);
    }
    return std::nullopt;
}

}  // namespace zephra_desktop::downloads
