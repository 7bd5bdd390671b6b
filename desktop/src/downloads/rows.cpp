#include "downloads/rows.h"

#include <memory>
#include <utility>

#include "downloads/chooser.h"
#include "downloads/directories.h"
#include "downloads/downloader.h"
#include "downloads/filesystem.h"
#include "downloads/storage.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::downloads {

using commands::CommandError;
using commands::CommandResult;
using commands::PluginCallContext;

std::vector<commands::CommandRow> command_rows(DownloadsDeps deps) {
    auto s = std::make_shared<const DownloadsDeps>(std::move(deps));
    std::vector<commands::CommandRow> rows;
    rows.push_back({
        .name = "desktop_choose_download_directory",
        .runs_on = commands::RunsOn::Task,
        .handler = [s](commands::CallContext&) -> CommandResult {
            VELUNE_ASSIGN_OR_RETURN(auto settings, desktop_choose_download_directory(*s));
            return settings;
        },
        .shows_dialog = true,
    });
    return rows;
}

std::vector<commands::PluginRow> plugin_rows(DownloadsDeps deps) {
    auto s = std::make_shared<const DownloadsDeps>(std::move(deps));
    return {
        {"CapacitorDownloader", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json& options) {
             const DownloadDeps plugin_deps{
                 s->facts, s->folders,
                 [&platform = s->platform](const std::string& event, const Json& payload) {
                     if (auto sent = platform.emit(event, payload); !sent)
                         support::logger()->debug("failed to emit {}: {}", event, sent.error());
                 }};
             return downloader_call(*s->downloader_state, plugin_deps, method, options);
         }},
        {"Filesystem", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json& options) {
             return filesystem_call(s->folders, method, options);
         }},
        {"StorageInfo", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json&) {
             const StorageDeps plugin_deps{s->folders, s->clear_memory_images, s->clear_webview};
             return storage_call(plugin_deps, method);
         }},
    };
}

}  // namespace zephra_desktop::downloads
