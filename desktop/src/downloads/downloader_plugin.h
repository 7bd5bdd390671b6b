#pragma once
// The CapacitorDownloader plugin: reads the page's options, hands download, pause, resume, stop and
// checkStatus to the download engine and answers with the record's status; getFileInfo,
// removeAllListeners and getPluginVersion it answers itself.
#include <expected>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "downloads/downloader.h"
#include "support/json.h"

namespace zephra_desktop::downloads {

inline constexpr std::string_view kPluginVersion = "1.0.0";

std::expected<Json, std::string> downloader_call(DownloaderState& state, const DownloadDeps& deps,
                                                 const commands::PluginCallContext& call,
                                                 std::string_view method, const Json& options);

// CapacitorDownloader's row, on the blocking pool: calls of `state`, which outlives the row.
commands::PluginRow downloader_row(DownloaderState& state, DownloadDeps deps);

}  // namespace zephra_desktop::downloads
