/*
 * Decides, once per process, that a start has failed and queues the recovery dialog, builds the
 * two dialogs, and turns the user's answer into an exit or a restart. The state lives in two
 * atomics of BootGuard. boot_state leaves pending for failed either through the watchdog, by
 * compare-exchange and only from pending, or through the page's report, by unconditional exchange
 * unless the report is startup-only and the start is ready. recovery_shown is exchanged so that
 * only the first failing path queues the dialog. The answer handler saves the recovery through a
 * callback and restarts, or shows the save-failure dialog and exits with 1.
 */
#include "shell/boot.h"
#include "support/log.h"

#include <spdlog/spdlog.h>

#include "platform/window.h"

namespace zephra_desktop::boot {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::boot";

}  // namespace

bool queue_recovery_dialog(BootGuard& guard, const QueueDialog& queue_dialog) {
    // exchange returns the old value: the first caller sees false and goes on, and every later
    // caller on any thread sees true and returns false without queueing.
    if (guard.recovery_shown.exchange(true))
        return false;
    // A loop that is gone cannot show anything; the flag stays set so nobody tries again.
    if (queue_dialog)
        (void)queue_dialog();
    // True even when queue_dialog is empty or returned false: it reports that this call claimed
    // the flag, not that a dialog appeared.
    return true;
}

std::expected<void, std::string> desktop_report_boot_failure(BootGuard& guard, std::string_view window_label,
                                                             std::optional<bool> startup_only,
                                                             const QueueDialog& queue_dialog) {
    // Checked before any state change, so a rejected label leaves the guard untouched.
    if (window_label != platform::kMainWindowLabel && window_label != "player")
        return std::unexpected("unsupported recovery window");
    // For example, startup_only=true while boot_state is ready returns success and changes
    // nothing.
    if (startup_only.value_or(false) && guard.boot_state.load() == kBootReady)
        return {};
    // Unconditional: a ready or already failed start becomes failed, and queue_recovery_dialog
    // below still queues at most once.
    guard.boot_state.exchange(kBootFailed);
    queue_recovery_dialog(guard, queue_dialog);
    return {};
}

bool boot_watchdog_expired(BootGuard& guard, const QueueDialog& queue_dialog) {
    std::uint8_t expected = kBootPending;
    // On failure `expected` receives the current state (ready or failed) and the watchdog does
    // nothing, so it never overrides a confirmed or already reported start.
    if (!guard.boot_state.compare_exchange_strong(expected, kBootFailed))
        return false;
    queue_recovery_dialog(guard, queue_dialog);
    return true;
}

support::Timer spawn_boot_watchdog(BootGuard& guard, support::Clock& clock, support::Clock::duration limit,
                                   QueueDialog queue_dialog) {
    // The guard is captured by reference, which is why it must outlive the timer; the callback is
    // moved into the closure.
    return support::Timer(clock, limit, [&guard, queue_dialog = std::move(queue_dialog)] {
        boot_watchdog_expired(guard, queue_dialog);
    });
}

platform::MessageDialog recovery_dialog(std::string_view product_name) {
    platform::MessageDialog dialog;
    dialog.title = std::string(product_name) + "界面恢复";
    dialog.message =
        "界面未能正常启动或发生异常。恢复会优先使用上一份可用界面，没有可用备份时重新获取资源。账号、设置和离"
        "线下载不会被清除。";
    dialog.kind = platform::MessageKind::Warning;
    // The same constant that handle_recovery_answer compares the answer against, so the two must
    // stay in step.
    dialog.ok_label = std::string(kRecoveryAcceptLabel);
    dialog.cancel_label = "退出";
    return dialog;
}

platform::MessageDialog recovery_save_failure_dialog(std::string_view product_name) {
    platform::MessageDialog dialog;
    dialog.title = std::string(product_name);
    dialog.message = "无法保存恢复状态，请退出后重试。未删除任何下载文件。";
    dialog.kind = platform::MessageKind::Error;
    return dialog;
}

void handle_recovery_answer(const platform::MessageAnswer& answer,
                            const std::function<std::expected<void, std::string>()>& apply_recovery,
                            const RecoveryActions& actions) {
    // Any answer that is_affirmative does not match to the accept label exits with 0, without
    // saving anything.
    if (!platform::is_affirmative(answer, std::string(kRecoveryAcceptLabel))) {
        actions.exit(0);
        return;
    }
    auto saved = apply_recovery();
    if (saved) {
        actions.restart();
        return;
    }
    support::logger(kLogTarget)->error("resource recovery failed: {}", saved.error());
    // Copied so the deferred callback holds its own exit function rather than a reference into
    // `actions`, which is only borrowed for this call.
    auto exit = actions.exit;
    actions.show_save_failure([exit] { exit(1); });
}

}  // namespace zephra_desktop::boot
