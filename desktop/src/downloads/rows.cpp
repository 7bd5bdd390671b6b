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

std::vector<commands::CommandRow> command_rows(Services services) {
    auto s = std::make_shared<const Services>(std::move(services));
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

std::vector<commands::PluginRow> plugin_rows(Services services) {
    auto s = std::make_shared<const Services>(std::move(services));
    return {
        {"CapacitorDownloader", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json& options) {
             DownloadEnv env;
             env.folders = s->folders;
             env.emit = [&platform = s->platform](const std::string& event, const Json& payload) {
                 if (auto sent = platform.emit(event, payload); !sent)
                     support::logger()->debug("failed to emit {}: {}", event, sent.error());
             };
             env.clock = &s->clock;
             return downloader_call(*s->downloader_state, env, method, options);
         }},
        {"Filesystem", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json& options) {
             return filesystem_call(s->folders, method, options);
         }},
        {"StorageInfo", support::Pool::Blocking,
         [s](const PluginCallContext&, std::string_view method, const Json&) {
             StorageEnv env;
             env.folders = s->folders;
             env.clear_webview = s->clear_webview;
             env.clear_memory_images = s->clear_memory_images;
             return storage_call(env, method);
         }},
    };
}

}  // namespace zephra_desktop::downloads
