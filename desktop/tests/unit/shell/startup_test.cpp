#include "shell/startup.h"

#include <gtest/gtest.h>

#include "shell/app.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::startup {
namespace {

using Answer = platform::MessageAnswer;

// Without a usable pack and without a reachable service every attempt fails the same way; the task
// runs on the test's (main) thread here, so each dialog is answered before the next step.
TEST(StartupTest, FirstRunDialogRetriesUntilTheUserQuits) {
    testing::ShellFixture shell;
    auto& app = shell.make_app();
    shell.platform.script_message_answer({Answer::Kind::Ok, ""});
    shell.platform.script_message_answer({Answer::Kind::Custom, "重试"});
    shell.platform.script_message_answer({Answer::Kind::Closed, ""});
    remote_startup_task(app, std::make_shared<scheme::ResourcePackSlot>());

    ASSERT_EQ(shell.platform.messages.size(), 3u);
    for (const auto& request : shell.platform.messages) {
        EXPECT_EQ(request.dialog.title, "Quillo启动未完成");
        EXPECT_EQ(request.dialog.message,
                  "无法获取启动配置，请检查网络后重试\n\n首次使用需要联网下载界面资源；完成后可从本地启动。");
        EXPECT_EQ(request.dialog.kind, platform::MessageKind::Warning);
        EXPECT_EQ(request.dialog.ok_label, "重试");
        EXPECT_EQ(request.dialog.cancel_label, "退出");
        EXPECT_FALSE(request.dialog.parent);
    }
    EXPECT_EQ(shell.platform.exit_code, 0);
}

TEST(StartupTest, LoopGoneCountsAsQuit) {
    testing::ShellFixture shell;
    auto& app = shell.make_app();
    shell.platform.end_loop();
    remote_startup_task(app, std::make_shared<scheme::ResourcePackSlot>());
    EXPECT_TRUE(shell.platform.messages.empty());
    EXPECT_EQ(shell.platform.exit_code, 0);
}

TEST(StartupTest, MissingMainWindowStartsNoTask) {
    testing::ShellFixture shell;
    auto& app = shell.make_app();
    auto started = start_launch_sequence(app, std::make_shared<scheme::ResourcePackSlot>(), {});
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), "main native window is missing");
    EXPECT_TRUE(shell.platform.messages.empty());
}

TEST(StartupTest, ActivationPutsThePackInTheSlotBeforeTheWebViewAndFailsWithOne) {
    testing::ShellFixture shell;
    auto& app = shell.make_app();
    auto slot = std::make_shared<scheme::ResourcePackSlot>();
    archive::PakArchive pack;
    pack.entries.emplace("index.html", archive::PackEntry{"text/html", support::to_bytes("<html>")});
    // No main window to attach the web view to: the error dialog, then exit code 1.
    shell.platform.script_message_answer({Answer::Kind::Closed, ""});
    activate_pack_and_open_main(app, slot, std::move(pack));
    EXPECT_EQ(support::as_text(scheme::serve_from_pak(*slot, "/index.html").body), "<html>");
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_EQ(shell.platform.messages[0].dialog.message, "无法创建应用窗口，请退出后重新打开。");
    EXPECT_EQ(shell.platform.messages[0].dialog.title, "Quillo");
    EXPECT_EQ(shell.platform.messages[0].dialog.ok_label, "退出");
    EXPECT_FALSE(shell.platform.messages[0].dialog.cancel_label);
    EXPECT_EQ(shell.platform.exit_code, 1);

    // The loop has ended: nothing is shown, the program ends with code 1.
    testing::ShellFixture gone;
    auto& gone_app = gone.make_app();
    gone.platform.end_loop();
    activate_pack_and_open_main(gone_app, std::make_shared<scheme::ResourcePackSlot>(),
                                archive::PakArchive{});
    EXPECT_TRUE(gone.platform.messages.empty());
    EXPECT_EQ(gone.platform.exit_code, 1);
}

}  // namespace
}  // namespace zephra_desktop::startup
