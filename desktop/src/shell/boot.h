#pragma once
// The boot guard: how the current start is going (pending, ready, failed) and whether the recovery
// dialog has been queued. A start fails by the watchdog (no confirmation within the limit) or by a
// report from the page; whichever fails it first queues the recovery dialog, once per process.
//
// Showing dialogs, exiting and restarting belong to the shell: they come in as callbacks.
//   - queue_dialog: queues the recovery dialog on the main thread (false when the loop is gone).
//   - RecoveryActions: what an answer to that dialog leads to.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "packs/boot_state.h"
#include "platform/dialogs.h"
#include "support/runtime.h"

namespace zephra_desktop::boot {

using QueueDialog = std::function<bool()>;

// Queues the dialog unless some caller did before; true when this call was the one that queued it.
// A failed queueing is dropped silently and is not retried later.
bool queue_recovery_dialog(BootGuard& guard, const QueueDialog& queue_dialog);

// The page's report of a failed start. `startup_only` absent counts as false: such a report fails even
// a confirmed start. Fails with "unsupported recovery window" for windows other than "main"/"player".
std::expected<void, std::string> desktop_report_boot_failure(BootGuard& guard, std::string_view window_label,
                                                             std::optional<bool> startup_only,
                                                             const QueueDialog& queue_dialog);

// What the watchdog does when its time is up: fails a start that is still pending and queues the
// dialog; true when it failed the start.
bool boot_watchdog_expired(BootGuard& guard, const QueueDialog& queue_dialog);

// Starts the watchdog: after `limit` on `clock`, boot_watchdog_expired(). The guard and the clock must
// outlive the returned timer; dropping the timer before it fires cancels it.
support::Timer spawn_boot_watchdog(BootGuard& guard, support::Clock& clock, support::Clock::duration limit,
                                   QueueDialog queue_dialog);

// The recovery dialog (its parent is the shell's to set).
platform::MessageDialog recovery_dialog(std::string_view product_name);
// The dialog shown when the recovery could not be saved.
platform::MessageDialog recovery_save_failure_dialog(std::string_view product_name);
inline constexpr std::string_view kRecoveryAcceptLabel = "恢复并重启";

struct RecoveryActions {
    std::function<void(int code)> exit;
    std::function<void()> restart;
    // Shows the save-failure dialog; `on_closed` runs once the user closed it.
    std::function<void(std::function<void()> on_closed)> show_save_failure;
};

// Handles the answer to the recovery dialog, on the dialog's answer thread: declined exits with 0;
// accepted saves the recovery with `apply_recovery` and restarts, or logs "resource recovery failed: {}",
// shows the save-failure dialog and exits with 1 once it is closed.
void handle_recovery_answer(const platform::MessageAnswer& answer,
                            const std::function<std::expected<void, std::string>()>& apply_recovery,
                            const RecoveryActions& actions);

}  // namespace zephra_desktop::boot
