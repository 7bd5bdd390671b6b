#pragma once
// The packs subsystem's command row: `desktop_confirm_resource_ready`, on the main thread.
#include <vector>

#include "bridge/commands.h"
#include "packs/boot_state.h"
#include "packs/resource_update.h"

namespace zephra_desktop::resource_update {

std::vector<commands::CommandRow> command_rows(ResourceUpdater& updater, boot::BootGuard& guard);

}  // namespace zephra_desktop::resource_update
