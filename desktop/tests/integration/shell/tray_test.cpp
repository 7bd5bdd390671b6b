// The tray from the desktop's side: the shell's icon published as a StatusNotifier item on a private
// bus, with a fake watcher and host. A host's click and the menu's entries reach the shell.
#include "shell/tray.h"

#include <gtest/gtest.h>

#include "platform/linux/status_notifier.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/private_bus.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::tray {
namespace {

using testing::FakeStatusNotifierWatcher;
using testing::PrivateBus;
using testing::ShellFixture;
using testing::spin_until;

class TrayOnTheBus : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(bus_.address().empty()) << "no dbus-daemon";
        ASSERT_TRUE(watcher_.ready());
        auto& app = shell_.make_app();
        ASSERT_TRUE(create_tray(app));
        ASSERT_TRUE(shell_.platform.tray);
        platform::StatusNotifierItem::Options options;
        options.tray = *shell_.platform.tray;
        options.bus_address = bus_.address();
        auto item = platform::StatusNotifierItem::start(std::move(options));
        ASSERT_TRUE(item);
        item_ = std::move(*item);
        ASSERT_TRUE(spin_until([&] { return item_->shown(); }));
        // The main window with its web view, hidden to the tray and minimized.
        shell_.open_window("main");
        main_ = shell_.platform.fake_window("main");
        main_->visible = false;
        main_->minimized = true;
        main_->focused = false;
    }

    bool menu_click(int id) {
        return watcher_.call(item_->bus_name(), platform::StatusNotifierItem::kMenuPath,
                             "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u)) != nullptr;
    }

    ShellFixture shell_;
    PrivateBus bus_;
    FakeStatusNotifierWatcher watcher_{bus_.address(), true};
    std::unique_ptr<platform::StatusNotifierItem> item_;
    std::shared_ptr<testing::FakeWindow> main_;
};

TEST_F(TrayOnTheBus, TheHostsPrimaryClickRestoresTheMainWindow) {
    EXPECT_TRUE(watcher_.call(item_->bus_name(), platform::StatusNotifierItem::kItemPath,
                              "org.kde.StatusNotifierItem", "Activate", g_variant_new("(ii)", 0, 0)));
    EXPECT_TRUE(main_->visible);
    EXPECT_FALSE(main_->minimized);
    EXPECT_TRUE(main_->focused);
    EXPECT_FALSE(shell_.platform.exit_code);
}

TEST_F(TrayOnTheBus, OtherClicksLeaveTheWindowAlone) {
    for (const char* method : {"SecondaryActivate", "ContextMenu"}) {
        EXPECT_TRUE(watcher_.call(item_->bus_name(), platform::StatusNotifierItem::kItemPath,
                                  "org.kde.StatusNotifierItem", method, g_variant_new("(ii)", 0, 0)));
    }
    EXPECT_FALSE(main_->visible);
    EXPECT_TRUE(main_->minimized);
}

TEST_F(TrayOnTheBus, MenuEntriesReachTheShell) {
    // "打开Quillo" brings the window back; "退出" ends the program with code 0.
    ASSERT_TRUE(menu_click(1));
    EXPECT_TRUE(main_->visible);
    EXPECT_FALSE(main_->minimized);
    EXPECT_FALSE(shell_.platform.exit_code);
    ASSERT_TRUE(menu_click(3));
    EXPECT_EQ(shell_.platform.exit_code, 0);
}

}  // namespace
}  // namespace zephra_desktop::tray
