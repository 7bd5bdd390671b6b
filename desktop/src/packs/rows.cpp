/*
 * Builds the packs subsystem's command table: one main-thread row whose handler reads the calling
 * window and confirms the resource for that window's label.
 */
#include "packs/rows.h"

#include "support/expected.h"

namespace zephra_desktop::resource_update {

using commands::CallContext;
using commands::CommandError;
using commands::CommandResult;

std::vector<commands::CommandRow> command_rows(ResourceUpdater& updater, boot::BootGuard& guard) {
    // The handler captures updater and guard by reference, so both must outlive the returned rows.
    return {
        {.name = "desktop_confirm_resource_ready",
         .runs_on = commands::RunsOn::MainThread,
         .handler = [&updater, &guard](CallContext& c) -> CommandResult {
             VELUNE_ASSIGN_OR_RETURN(auto window, commands::window_arg(c));
             VELUNE_RETURN_IF_ERROR(desktop_confirm_resource_ready(updater, guard, window->label()));
             // Null is the success value; a failed confirmation has already returned its error
             // above.
             return nullptr;
         }},
    };
}

}  // namespace zephra_desktop::resource_update
