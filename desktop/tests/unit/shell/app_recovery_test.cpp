/*
 * Tests the recovery dialog and the boot watchdog of App against a ShellFixture's fake platform.
 * queue_recovery_dialog shows at most one dialog; its answer either ends the program or saves
 * recovery state and restarts once the loop has ended and finish runs. A failed save leads to a
 * second, error dialog whose closing ends with code 1. The watchdog sleeps on the fake clock and,
 * once kBootWatchdogLimit passes with the boot still pending, marks it failed and posts the dialog
 * to the main thread. A confirmed boot lets the watchdog pass without a dialog.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "shell/app.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::app {
namespace {

using nlohmann::json;
using testing::ShellFixture;
using Answer = platform::MessageAnswer;

class RecoveryTest : public ::testing::Test {
  protected:
    // Every test starts with an app and its main and player windows, so the dialog has a main
    // window to sit over.
    RecoveryTest() {
        shell.make_app();
        shell.open_window("main");
        shell.open_window("player");
    }
    App& app() { return *shell.app; }
    ShellFixture shell;
};

TEST_F(RecoveryTest, DialogIsQueuedOnceWithItsTextsOverTheMainWindow) {
    queue_recovery_dialog(app());
    // A second call queues nothing, so exactly one message is recorded.
    queue_recovery_dialog(app());
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    const auto& dialog = shell.platform.messages[0].dialog;
    EXPECT_EQ(dialog.title, "Quillo界面恢复");
    EXPECT_EQ(dialog.message,
              "界面未能正常启动或发生异常。恢复会优先使用上一份可用界面，没有可用备份时重新获取资源。账号、设"
              "置和离线下"
              "载不会被清除。");
    EXPECT_EQ(dialog.kind, platform::MessageKind::Warning);
    EXPECT_EQ(dialog.ok_label, "恢复并重启");
    EXPECT_EQ(dialog.cancel_label, "退出");
    EXPECT_EQ(dialog.parent, "main");
}

TEST_F(RecoveryTest, WithoutAMainWebViewTheDialogHasNoParent) {
    // A fresh fixture with no window opened, so no main web view exists.
    ShellFixture bare;
    bare.make_app();
    queue_recovery_dialog(*bare.app);
    ASSERT_EQ(bare.platform.messages.size(), 1u);
    EXPECT_FALSE(bare.platform.messages[0].dialog.parent);
}

TEST_F(RecoveryTest, DeclinedOrClosedEndsWithZero) {
    // Cancel, Closed, and a custom answer whose text equals the dialog's cancel label all end with
    // 0 and raise no further dialog.
    for (Answer answer : {Answer{Answer::Kind::Cancel, ""}, Answer{Answer::Kind::Closed, ""},
                          Answer{Answer::Kind::Custom, "退出"}}) {
        ShellFixture run;
        run.make_app();
        queue_recovery_dialog(*run.app);
        run.platform.answer_message(0, answer);
        EXPECT_EQ(run.platform.exit_code, 0);
        EXPECT_EQ(run.platform.messages.size(), 1u);
    }
}

TEST_F(RecoveryTest, AcceptedRestartsOrExplainsAFailedSave) {
    namespace fs = std::filesystem;
    const fs::path resources = shell.dir / "local" / "com.velune.desktop" / "desktop-resources";
    {
        // The recovery is saved: the program restarts through the loop.
        fs::create_directories(resources);
        queue_recovery_dialog(app());
        // The custom answer carries the dialog's ok label text and is taken as acceptance.
        shell.platform.answer_message(0, Answer{Answer::Kind::Custom, "恢复并重启"});
        EXPECT_EQ(shell.platform.exit_code, 0);
        EXPECT_TRUE(fs::exists(resources / "state.json"));
        // The restart is made only after the loop exits and finish runs, which gives exactly one
        // relaunch.
        app().on_loop_exit();
        EXPECT_EQ(app().finish(0), 0);
        EXPECT_EQ(shell.platform.relaunch_count, 1);
    }
    {
        // A file where the resources folder should be: the save fails, the save-failure dialog follows and
        // closing it ends the program with code 1; nothing restarts.
        ShellFixture failing;
        failing.make_app();
        fs::create_directories(failing.dir / "local" / "com.velune.desktop");
        // A plain file where the folder must go makes creating the folder, and so the save, fail.
        std::ofstream(failing.dir / "local" / "com.velune.desktop" / "desktop-resources") << "x";
        queue_recovery_dialog(*failing.app);
        failing.platform.answer_message(0, Answer{Answer::Kind::Ok, ""});
        // Accepting does not end the program when the save fails, so no exit code is set yet.
        EXPECT_FALSE(failing.platform.exit_code);
        failing.platform.run_posted();  // the answer thread queued the second dialog
        ASSERT_EQ(failing.platform.messages.size(), 2u);
        const auto& dialog = failing.platform.messages[1].dialog;
        EXPECT_EQ(dialog.title, "Quillo");
        EXPECT_EQ(dialog.message, "无法保存恢复状态，请退出后重试。未删除任何下载文件。");
        EXPECT_EQ(dialog.kind, platform::MessageKind::Error);
        EXPECT_FALSE(dialog.parent);
        failing.platform.answer_message(1, Answer{Answer::Kind::Closed, ""});
        EXPECT_EQ(failing.platform.exit_code, 1);
        EXPECT_EQ(failing.platform.relaunch_count, 0);
    }
}

TEST_F(RecoveryTest, LoopGoneQueuesNothingAndNeverAgain) {
    shell.platform.end_loop();
    queue_recovery_dialog(app());
    // The dialog is marked as shown even though the loop is gone and nothing was queued, so later
    // calls stay silent.
    EXPECT_TRUE(shell.app->boot_guard().recovery_shown.load());
    EXPECT_TRUE(shell.platform.messages.empty());
}

TEST_F(RecoveryTest, WatchdogFailsAPendingStartAfterItsLimit) {
    app().arm_boot_watchdog();
    // Waits until the watchdog thread sleeps on the fake clock; advancing earlier could pass
    // before it starts waiting and never wake it.
    shell.platform.clock.wait_for_sleepers(1);
    // One second short of the limit the boot is still pending, and only the last second fails it.
    shell.platform.clock.advance(boot::kBootWatchdogLimit - std::chrono::seconds(1));
    EXPECT_EQ(app().boot_guard().boot_state.load(), boot::kBootPending);
    shell.platform.clock.advance(std::chrono::seconds(1));
    // The timer thread posts the dialog to the main thread.
    ASSERT_TRUE(shell.platform.wait_posted(1));
    EXPECT_EQ(app().boot_guard().boot_state.load(), boot::kBootFailed);
    shell.platform.run_posted();
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    // A report afterwards adds no second dialog.
    shell.platform.invoke("main", "desktop_report_boot_failure", {{"startupOnly", true}});
    EXPECT_EQ(shell.platform.messages.size(), 1u);
}

TEST_F(RecoveryTest, ConfirmedStartLetsTheWatchdogPass) {
    app().arm_boot_watchdog();
    // The boot is confirmed before time moves, so the full limit passing leaves it ready and posts
    // nothing.
    ASSERT_TRUE(boot::mark_boot_ready(app().boot_guard()));
    shell.platform.clock.wait_for_sleepers(1);
    shell.platform.clock.advance(boot::kBootWatchdogLimit);
    // A report during start-up only is ignored once the start is confirmed.
    auto outcome = shell.platform.invoke("main", "desktop_report_boot_failure", {{"startupOnly", true}});
    EXPECT_TRUE(outcome->resolved);
    EXPECT_EQ(app().boot_guard().boot_state.load(), boot::kBootReady);
    EXPECT_EQ(shell.platform.posted_count(), 0u);
    EXPECT_TRUE(shell.platform.messages.empty());
}

}  // namespace
}  // namespace zephra_desktop::app
