#pragma once
// The shell on the fake platform: an application handle with its own folders, a manual clock and a
// recorded process end, for the tests of the command table, the tray, recovery and start-up.
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "app.h"
#include "commands.h"
#include "manifest/application_context.h"
#include "support/fake_platform.h"
#include "support/temp_dir.h"

namespace zephra_desktop::testing {

class ShellFixture {
  public:
    ShellFixture() {
        platform.roaming_dir = dir / "roaming";
        platform.local_dir = dir / "local";
        platform.executable = dir / "bin" / "velune_desktop";
    }

    app::AppOptions options() {
        app::AppOptions options;
        options.clock = &platform.clock;
        options.terminate = [this](int code) { terminated = code; };
        return options;
    }

    // The application handle with the command handler installed.
    app::App& make_app() {
        auto context = manifest::build_application_context();
        if (!context)
            throw std::runtime_error(context.error());
        app =
            std::make_unique<app::App>(platform, std::move(*context), host::program_host_config(), options());
        platform.set_command_handler(
            [this](platform::CommandCall call) { commands::handle_command(*app, std::move(call)); });
        return *app;
    }

    // A window with its web view, as the window modules would make them.
    void open_window(const std::string& label) {
        platform::WindowOptions window;
        window.label = label;
        auto created = platform.create_window(window);
        platform::WebviewOptions webview;
        webview.label = label;
        webview.url = "zephra://localhost/index.html";
        (void)platform.attach_webview(**created, webview, {}, {});
    }

    // Waits (a few seconds at most) for a reply that a task sends, running what tasks post to the
    // main thread meanwhile.
    bool settled(const std::shared_ptr<FakePlatform::CommandOutcome>& outcome) {
        for (int i = 0; i < 500; ++i) {
            platform.run_posted();
            if (std::atomic_ref<bool>(outcome->settled).load())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    TempDir dir;
    FakePlatform platform;
    std::unique_ptr<app::App> app;
    std::optional<int> terminated;
};

}  // namespace zephra_desktop::testing
