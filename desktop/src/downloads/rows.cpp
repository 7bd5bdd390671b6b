/*
 * Builds the downloads subsystem's bridge rows from one set of deps: a single dialog command and
 * the three plugin rows, each holding a closure over what it uses.
 */
#include "downloads/rows.h"

#include <memory>
#include <utility>

#include "downloads/chooser.h"
#include "downloads/directories.h"
#include "downloads/downloader_plugin.h"
#include "downloads/filesystem.h"
#include "downloads/storage.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::downloads {

using commands::CommandError;
using commands::CommandResult;

std::vector<commands::CommandRow> command_rows(DownloadsDeps deps) {
    // The deps move into one shared const copy that the handler captures, so every copy of the row
    // shares it.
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
    DownloadDeps downloader{deps.facts, deps.folders,
                            [&platform = deps.platform](const bridge::EventRow& event, const Json& payload) {
                                if (auto sent = platform.emit(event, payload); !sent)
                                    support::logger()->debug("failed to emit {}: {}", event.name,
                                                             sent.error());
                            }};
    StorageDeps storage{deps.folders, deps.clear_memory_images, deps.clear_webview};

    // The rows come in the order CapacitorDownloader, Filesystem, StorageInfo.
    std::vector<commands::PluginRow> rows;
    rows.push_back(downloader_row(*deps.downloader_state, std::move(downloader)));
    rows.push_back(filesystem_row(deps.folders));
    rows.push_back(storage_row(std::move(storage)));
    return rows;
}

}  // namespace zephra_desktop::downloads
