#pragma once
// The downloads subsystem's rows: the command `desktop_choose_download_directory`, and the plugins
// CapacitorDownloader, Filesystem and StorageInfo, each a closure over the deps it uses.
#include <vector>

#include "bridge/commands.h"
#include "bridge/plugins.h"
#include "downloads/deps.h"

namespace zephra_desktop::downloads {

std::vector<commands::CommandRow> command_rows(DownloadsDeps deps);

std::vector<commands::PluginRow> plugin_rows(DownloadsDeps deps);

}  // namespace zephra_desktop::downloads
