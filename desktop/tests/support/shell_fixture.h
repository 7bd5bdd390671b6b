#pragma once
// The shell on the fake platform: an application handle with its own folders, a manual clock and a
// recorded process end, for the tests of the command table, the tray, recovery and start-up.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <type_traits>

#include "manifest/application_context.h"
#include "network/service_config.h"
#include "packs/resource_update.h"
#include "pak_writer.h"
#include "shell/app.h"
#include "shell/commands.h"
#include "support/base64.h"
#include "support/fake_platform.h"
#include "support/fake_service.h"
#include "support/fixed_folders.h"
#include "support/http_server.h"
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
        // No deployment's service: API calls fail at once without touching the network.
        options.service_config = network::ServiceConfig{};
        return options;
    }

    // The same, with the fake API service as the deployment's service.
    app::AppOptions options_for(const FakeService& service) {
        auto options = this->options();
        options.service_config = service_config_for(service);
        return options;
    }

    // The application handle with its command handler and its window-event handler installed, as
    // build_and_run_app installs them: a page's call and a window's event (platform.fire) take the
    // program's whole path.
    app::App& make_app() { return make_app(options()); }
    app::App& make_app(app::AppOptions with) {
        auto context = manifest::build_application_context();
        if (!context)
            throw std::runtime_error(context.error());
        app = std::make_unique<app::App>(platform, std::move(*context), host::program_host_config(),
                                         std::move(with));
        platform.set_command_handler(app->command_dispatcher());
        platform.set_event_handler(app::window_event_handler(*app));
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

    // The program's local root, where its packs and logs live.
    std::filesystem::path local_root() const { return dir / "local" / "com.velune.desktop"; }
    std::filesystem::path data_root() const { return dir / "roaming" / "com.velune.desktop"; }

    // The resource state as the program's updater reads it.
    resource_update::State resource_state() const {
        resource_update::ResourceUpdater updater(resource_update::UpdaterConfig{local_folders(local_root())});
        return updater.read_state().value_or(resource_update::State{});
    }

    // Puts a built pack into the resources folder and records it as staged, as the resource updater
    // leaves a pack it has prepared: the next start takes it and puts it under test.
    void stage_pack(const pak_tool::BuiltPack& pack) {
        resource_update::ResourceUpdater updater(resource_update::UpdaterConfig{local_folders(local_root())});
        auto folder = updater.resources_dir();
        if (!folder || !pak_tool::write_pack(pack, *folder / pack.sha256))
            throw std::runtime_error("cannot write the pack");
        auto recorded =
            updater.update_state([&](resource_update::State& state) -> std::expected<bool, std::string> {
                state.pending =
                    resource_update::Bundle{pack.version, pack.sha256, support::base64_encode(pack.key), {}};
                return true;
            });
        if (!recorded)
            throw std::runtime_error("cannot record the pack");
    }

    TempDir dir;
    FakePlatform platform;
    std::unique_ptr<app::App> app;
    std::optional<int> terminated;
};

// A pack the program can run: its index page and runtime requirements that this build meets.
inline pak_tool::BuiltPack runnable_pack(std::string version, std::string index_html) {
    std::vector<pak_tool::PackFile> files = {
        {"index.html", "text/html", support::to_bytes(index_html)},
        {"desktop-runtime.json", "application/json", support::to_bytes(R"({"protocol":1})")},
    };
    pak_tool::BuildOptions options;
    options.version = std::move(version);
    return pak_tool::build_pack(files, options);
}

// The fake API service on loopback handing out `pack` in its app configuration, and a server with the
// pack's file at "/packs/app.pak".
struct PackService {
    explicit PackService(const pak_tool::BuiltPack& pack) {
        packs.serve("/packs/app.pak", 200, std::string(support::as_text(pack.pak)));
        const support::json::Json bundle{{"version", pack.version},
                                         {"sha256", pack.sha256},
                                         {"key", support::base64_encode(pack.key)},
                                         {"urls", {packs.url("/packs/app.pak")}}};
        api.set_default_reply(
            0, FakeReply::json({{"code", 200}, {"data", {{"asset_bundle", bundle}}}, {"msg", "ok"}}));
    }
    FakeService api{1};
    HttpServer packs;
};

// The whole program (`build_and_run_app`) on a shell fixture's fake platform, on a thread of its own,
// which becomes the main thread. The test reaches the running program only through on_main(), as
// the windowing system would; the destructor ends the loop and waits for the program.
class ProgramRun {
  public:
    explicit ProgramRun(ShellFixture& shell) : ProgramRun(shell, shell.options()) {}
    ProgramRun(ShellFixture& shell, app::AppOptions options) : shell_(shell) {
        auto done = std::make_shared<std::promise<int>>();
        exit_code_ = done->get_future();
        thread_ = std::thread([&shell, options = std::move(options), done]() mutable {
            auto context = manifest::build_application_context();
            done->set_value(app::build_and_run_app(shell.platform, std::move(*context),
                                                   host::program_host_config(), std::move(options)));
        });
    }
    ~ProgramRun() {
        if (thread_.joinable()) {
            shell_.platform.exit(0);
            thread_.join();
        }
        // The program's log wrote into the fixture's folder.
        app::silence_program_log();
    }
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Runs `task` on the main thread and gives its result; nothing when the loop is not running.
    template <class F>
    auto on_main(F task)
        -> std::optional<std::conditional_t<std::is_void_v<decltype(task())>, bool, decltype(task())>> {
        using R = decltype(task());
        using Out = std::conditional_t<std::is_void_v<R>, bool, R>;
        if (!running() || !shell_.platform.wait_loop_running())
            return std::nullopt;
        auto result = std::make_shared<std::promise<Out>>();
        auto future = result->get_future();
        auto posted = shell_.platform.run_on_main([task = std::move(task), result]() mutable {
            if constexpr (std::is_void_v<R>) {
                task();
                result->set_value(true);
            } else {
                result->set_value(task());
            }
        });
        // A task dropped by a loop that ended meanwhile never answers.
        if (!posted || future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
            return std::nullopt;
        return future.get();
    }

    // Polls `condition` on the main thread (a few seconds at most); false when it never held.
    template <class F>
    bool wait_until(F condition) {
        for (int i = 0; i < 1000; ++i) {
            auto held = on_main(condition);
            if (!held)
                return false;
            if (*held)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // A command from the main window's page at `url`, once its reply has settled (a few seconds at
    // most; a reply that never settles fails the test).
    FakePlatform::CommandOutcome invoke(const std::string& command, support::json::Json payload,
                                        const std::string& url = "zephra://localhost/index.html") {
        auto outcome = *on_main([&] { return shell_.platform.invoke("main", command, payload, url); });
        EXPECT_TRUE(wait_until([&] { return std::atomic_ref<bool>(outcome->settled).load(); }));
        return *outcome;
    }

    bool running() {
        return !code_ && exit_code_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    }

    // The program's exit code once it has ended by itself (ten seconds at most).
    std::optional<int> exit_code() {
        if (!code_) {
            if (exit_code_.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
                return std::nullopt;
            code_ = exit_code_.get();
            thread_.join();
        }
        return code_;
    }

  private:
    ShellFixture& shell_;
    std::future<int> exit_code_;
    std::optional<int> code_;
    std::thread thread_;
};

}  // namespace zephra_desktop::testing
