#pragma once
// The downloads subsystem's rows: the command `desktop_choose_download_directory`, and the plugins
// CapacitorDownloader, Filesystem and StorageInfo, each a closure over the services it uses.
#include <vector>

#include "bridge/commands.h"
#include "bridge/plugins.h"
#include "downloads/services.h"

namespace zephra_desktop::downloads {

std::vector<commands::CommandRow> command_rows(Services services);

std::vector<commands::PluginRow> plugin_rows(Services services);

}  // namespace zephra_desktop::downloads
