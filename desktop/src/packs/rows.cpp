#include "packs/rows.h"

namespace zephra_desktop::resource_update {

using commands::CallContext;
using commands::CommandError;
using commands::CommandResult;

std::vector<commands::CommandRow> command_rows(ResourceUpdater& updater, boot::BootGuard& guard) {
    return {
        {.name = "desktop_confirm_resource_ready",
         .runs_on = commands::RunsOn::MainThread,
         .handler = [&updater, &guard](CallContext& c) -> CommandResult {
             TRY_ARG(window, commands::window_arg(c));
             auto confirmed = desktop_confirm_resource_ready(updater, guard, (*window)->label());
             if (!confirmed)
                 return std::unexpected(CommandError(confirmed.error()));
             return nullptr;
         }},
    };
}

}  // namespace zephra_desktop::resource_update
