// A second start of the assembled program while one is running: the two processes are two fake
// platforms that share one instance registry and the same folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/fake_service.h"
#include "support/shell_fixture.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using testing::ProgramRun;
using testing::ShellFixture;

struct MainWindowState {
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool operator==(const MainWindowState&) const = default;
};

TEST(ShellInstance, SecondStartHandsOverAndTheFirstRestoresItsMainWindowAndStoppedPages) {
    auto registry = std::make_shared<testing::FakeInstanceRegistry>();
    testing::FakeService service(1);

    ShellFixture first;
    first.platform.instance_registry = registry;
    first.stage_pack(testing::runnable_pack("1.0.0", "<h1>first</h1>"));
    ProgramRun run(first, first.options_for(service));
    ASSERT_TRUE(run.wait_until([&] { return first.platform.fake_webview("main") != nullptr; }));

    // The user hid the main window to the tray and minimized it.
    auto hidden = run.on_main([&] {
        auto main = first.platform.fake_window("main");
        (void)main->minimize();
        (void)main->hide();
        return MainWindowState{main->visible, main->minimized, main->focused};
    });
    ASSERT_EQ(hidden, (MainWindowState{false, true, false}));
    first.platform.clear_calls();

    // The second process: same folders, so the same key.
    ShellFixture second;
    second.platform.instance_registry = registry;
    second.platform.roaming_dir = first.platform.roaming_dir;
    second.platform.local_dir = first.platform.local_dir;
    second.platform.program_args = {"--from-second"};
    auto context = manifest::build_application_context();
    ASSERT_TRUE(context);
    EXPECT_EQ(app::build_and_run_app(second.platform, std::move(*context), host::program_host_config(),
                                     second.options()),
              0);
    // It ended while being built: no tray, no window, no log, no loop.
    EXPECT_FALSE(second.platform.tray);
    EXPECT_TRUE(second.platform.windows().empty());
    EXPECT_EQ(second.platform.instance_key, first.data_root());

    ASSERT_TRUE(run.wait_until([&] {
        auto main = first.platform.fake_window("main");
        return main->visible && !main->minimized && main->focused;
    }));
    EXPECT_TRUE(run.running());
    // Pages that stopped (their web process kept ending) are loaded again for the new start.
    const auto calls = first.platform.calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "load_stopped_pages_again"), 1)
        << ::testing::PrintToString(calls);
    EXPECT_EQ(run.on_main([&] {
        auto windows = first.platform.windows();
        return std::count_if(windows.begin(), windows.end(),
                             [](const auto& window) { return window->label() == "main"; });
    }),
              1);
    EXPECT_TRUE(service.journal().empty());
}

}  // namespace
}  // namespace zephra_desktop
