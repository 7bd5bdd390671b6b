#pragma once
// Every plugin the program serves, with the rows the program joins, on the fake platform: a main and a
// player window with their web views, the keep-awake and launch states, a user agent, an API client
// context that never reaches a network, the resource updater, the download folders and the media
// proxy, all in the fixture's own folders.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/commands.h"
#include "bridge/plugins.h"
#include "downloads/downloader.h"
#include "manifest/command_authority.h"
#include "media/proxy.h"
#include "network/context.h"
#include "network/diagnostics.h"
#include "network/network.h"
#include "packs/resource_update.h"
#include "plugins/navigation.h"
#include "plugins/noop.h"
#include "plugins/orientation.h"
#include "plugins/registry.h"
#include "plugins/system_control.h"
#include "shell/commands.h"
#include "support/fake_platform.h"
#include "support/fixed_folders.h"
#include "support/plugin_call.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "windows/webview_data.h"
#include "windows/window_state.h"

namespace zephra_desktop::testing {

class PluginFixture {
  public:
    PluginFixture()
        : agent(user_agent::new_playback_user_agent()),
          network_context(network::new_network_context(diagnostics::new_native_diagnostic_log(), agent,
                                                       std::unexpected(std::string("no service in tests")))) {
        for (const char* label : {"main", "player"}) {
            platform::WindowOptions window;
            window.label = label;
            auto created = fake.create_window(window);
            platform::WebviewOptions webview;
            webview.label = label;
            (void)fake.attach_webview(**created, webview, {}, {});
        }
    }

    launch_splash::SplashDeps splash() {
        return launch_splash::SplashDeps{fake, fake, memory, facts,
                                         [this](std::function<void(std::stop_token)> body) {
                                             ++splash_threads;
                                             return launch_splash::start_dismiss_thread(std::move(body));
                                         }};
    }

    network::NetworkDeps network_deps() { return network::NetworkDeps{facts}; }

    shell_plugins::PluginDeps deps() {
        return shell_plugins::PluginDeps{fake,
                                         fake,
                                         fake,
                                         keep_awake,
                                         launch_state,
                                         splash(),
                                         agent,
                                         shell_plugins::start_keep_awake_thread,
                                         http_plugin::HttpPluginLimits{}};
    }

    // The download folders and file calls' view of the fixture's folders.
    downloads::DirectoryDeps directory_deps() {
        return downloads::DirectoryDeps{facts, &preferences, downloads::volume_figures};
    }

    // Every plugin's rows, joined as the program joins them (commands::join_plugin_rows).
    std::vector<commands::PluginRow> rows() {
        return commands::join_plugin_rows({
            .plugins = deps(),
            .network_context = network_context,
            .network = network_deps(),
            .prepare_asset_bundle = network::asset_bundle_preparation(updater),
            // The plugin rows never read the settings: only the folder dialog's command does.
            .downloads = {fake,
                          facts,
                          {},
                          directory_deps(),
                          preferences,
                          {},
                          downloader_state.get(),
                          [proxy = proxy_context] { proxy->clear_memory_images(); },
                          [this] { return shell_plugins::clear_main_webview_data(fake, fake); }},
            .proxy_context = proxy_context,
            .proxy = media::ProxyDeps{facts, media::FileAccess{}, media::ProxyLimits{}},
        });
    }

    std::expected<shell_plugins::Json, shell_plugins::PluginCallError> call(
        const std::string& plugin, const std::string& method, const shell_plugins::Json& options,
        const std::string& window = "main", std::stop_token stop = {}) {
        const auto joined = rows();
        // The pairs these rows serve are the ones admitted, as the program's contract admits its rows'.
        const bridge::Contract contract = commands::contract_from_rows({}, joined);
        return commands::desktop_plugin_call(contract, commands::find_plugin(joined, plugin),
                                             plugin_call(window, std::move(stop)), plugin, method, options);
    }

    // A page's call of `plugin`.`method` on the program's whole path: the authority check of the calling
    // window, page and frame (a refused call is answered "Command desktop_plugin_call not allowed by
    // ACL" and reaches no handler), the dispatcher, which looks the calling window up, the row's task on
    // its pool, then desktop_plugin_call as `call` makes it. The settled outcome (a few seconds at most;
    // one that never settles fails the test). `page` defaults to the window's own page.
    FakePlatform::CommandOutcome page_call(const std::string& plugin, const std::string& method,
                                           const shell_plugins::Json& options,
                                           const std::string& window = "main",
                                           std::optional<std::string> page = std::nullopt,
                                           bool top_frame = true) {
        if (!dispatcher_) {
            auto joined = rows();
            contract_ = commands::contract_from_rows({}, joined);
            auto authority = manifest::build_command_authority(manifest::build_permission_manifests());
            if (!authority)
                throw std::runtime_error(authority.error());
            authority_ = std::move(*authority);
            std::vector<commands::CommandRow> command_rows;
            command_rows.push_back(commands::plugin_call_row(std::move(joined), contract_));
            runtime_ = std::make_unique<support::Runtime>(2, 4);
            dispatcher_ = std::make_unique<commands::CommandDispatcher>(fake, *runtime_, facts, authority_,
                                                                        std::move(command_rows));
            fake.set_command_handler(*dispatcher_);
        }
        const std::string url = page.value_or(window == "player" ? kPlayerPage : kMainPage);
        auto outcome =
            fake.invoke(window, "desktop_plugin_call",
                        shell_plugins::Json{{"plugin", plugin}, {"method", method}, {"options", options}},
                        url, top_frame);
        bool settled = false;
        for (int i = 0; i < 500 && !settled; ++i) {
            fake.run_posted();
            settled = std::atomic_ref<bool>(outcome->settled).load();
            if (!settled)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(settled) << plugin << "." << method << " from " << window << " never settled";
        return *outcome;
    }

    static constexpr const char* kMainPage = "zephra://localhost/index.html";
    static constexpr const char* kPlayerPage = "zephra://localhost/index.html?desktopWindow=player";

    // Waits (a few seconds at most) until the fake's call log holds `count` entries equal to `call`.
    bool wait_calls(const std::string& call, std::size_t count) {
        for (int i = 0; i < 500; ++i) {
            if (calls_named(call) >= count)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::size_t calls_named(const std::string& call) {
        std::size_t n = 0;
        for (const auto& c : fake.calls())
            n += c == call ? 1 : 0;
        return n;
    }

    TempDir dir;
    FakePlatform fake;
    // The data root is the fixture's folder, the local root (packs, caches, images) "local" in it.
    support::ProgramFacts facts = test_facts(app_folders(dir.path(), dir.path() / "local"), fake.clock);
    window_state::WindowMemory memory;
    preferences::DesktopPreferences preferences{preferences::PreferencesLocation{facts.folders}};
    resource_update::ResourceUpdater updater{resource_update::UpdaterConfig{facts.folders}};
    // After `fake`: ending them waits for their threads' last calls to the fake platform.
    shell_plugins::KeepAwakeState keep_awake;
    launch_splash::LaunchState launch_state;
    std::atomic<int> splash_threads{0};
    std::shared_ptr<user_agent::PlaybackUserAgent> agent;
    network::NetworkContext network_context;
    // Their runs use the folders, the preferences and the fake platform above: they end first.
    std::shared_ptr<media::ProxyContext> proxy_context =
        std::make_shared<media::ProxyContext>(agent, std::nullopt);
    std::shared_ptr<downloads::DownloaderState> downloader_state =
        std::make_shared<downloads::DownloaderState>(agent);

  private:
    // page_call's program path, made on its first call. Ends first: the pools finish their calls
    // before the dispatcher and the rows they run go.
    bridge::Contract contract_;
    manifest::CommandAuthority authority_;
    std::unique_ptr<commands::CommandDispatcher> dispatcher_;
    std::unique_ptr<support::Runtime> runtime_;
};

}  // namespace zephra_desktop::testing
