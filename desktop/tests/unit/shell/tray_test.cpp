/*
 * Tests the tray. create_tray builds the icon and its three-item menu through the fake platform,
 * and the tests then drive the callbacks stored on the fake tray directly to show the main window
 * or quit. website_address picks the site to open from a cached app configuration.
 * open_official_website reads that configuration from the network state file and either opens the
 * address or shows a warning dialog when there is no address or the browser fails. A state file
 * written for another bundle is treated as if there were none.
 */
#include "shell/tray.h"

#include <gtest/gtest.h>

#include <fstream>

#include "network/state.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::tray {
namespace {

using nlohmann::json;
using testing::ShellFixture;

TEST(TrayTest, CreatesTheIconWithItsMenu) {
    ShellFixture shell;
    auto& app = shell.make_app();
    // The fake records the tray only when create_tray succeeds, so both checks must pass before
    // the tray is inspected.
    ASSERT_TRUE(create_tray(app));
    ASSERT_TRUE(shell.platform.tray);
    const auto& tray = *shell.platform.tray;
    EXPECT_EQ(tray.id, "zephra-main");
    EXPECT_EQ(tray.tooltip, "Quillo");
    // A left click must not open the menu, because its release is kept for bringing the window
    // back, as MenuAndIconEvents checks.
    EXPECT_FALSE(tray.menu_on_left_click);
    ASSERT_EQ(tray.menu.size(), 3u);
    EXPECT_EQ(tray.menu[0].id, "show-main");
    EXPECT_EQ(tray.menu[0].label, "打开Quillo");
    EXPECT_EQ(tray.menu[1].id, "open-website");
    EXPECT_EQ(tray.menu[1].label, "打开官网");
    EXPECT_EQ(tray.menu[2].id, "quit");
    EXPECT_EQ(tray.menu[2].label, "退出");
    // The window icon as a PNG file.
    ASSERT_GT(tray.icon_png.size(), 8u);
    // A PNG signature spells "PNG" in bytes 1 to 3, which is why the size must exceed 8.
    EXPECT_EQ(std::string(tray.icon_png.begin() + 1, tray.icon_png.begin() + 4), "PNG");

    // The platform's failure text comes back unchanged as create_tray's error.
    shell.platform.failures.set("create_tray", "no tray host");
    EXPECT_EQ(create_tray(app).error(), "no tray host");
}

TEST(TrayTest, MenuAndIconEvents) {
    ShellFixture shell;
    auto& app = shell.make_app();
    ASSERT_TRUE(create_tray(app));
    auto& tray = *shell.platform.tray;
    // The main window, hidden to the tray.
    shell.open_window("main");
    auto main = shell.platform.fake_window("main");
    // The window is hidden first so that a later show can be observed.
    main->visible = false;
    // Only "quit" ends the program; an unknown id and icon events other than a left release do nothing.
    tray.on_menu("unknown");
    using Event = platform::TrayIconEvent;
    for (Event event : {Event{Event::Kind::Click, Event::Button::Right, Event::State::Up},
                        Event{Event::Kind::Click, Event::Button::Middle, Event::State::Up},
                        Event{Event::Kind::Click, Event::Button::Left, Event::State::Down},
                        Event{Event::Kind::DoubleClick, Event::Button::Left, Event::State::Up},
                        Event{Event::Kind::Enter, Event::Button::Left, Event::State::Up}})
        tray.on_icon(event);
    EXPECT_FALSE(main->visible);
    // Neither an unknown menu id nor the other icon events request an exit or show a dialog.
    EXPECT_FALSE(shell.platform.exit_code);
    EXPECT_TRUE(shell.platform.messages.empty());
    // The left button's release brings the window back, as does "show-main".
    tray.on_icon(Event{Event::Kind::Click, Event::Button::Left, Event::State::Up});
    EXPECT_TRUE(main->visible);
    main->visible = false;
    tray.on_menu("show-main");
    EXPECT_TRUE(main->visible);
    EXPECT_FALSE(shell.platform.exit_code);
    tray.on_menu("quit");
    // Quitting from the menu ends with code 0.
    EXPECT_EQ(shell.platform.exit_code, 0);
}

TEST(TrayTest, WebsiteAddressCandidates) {
    struct Case {
        json config;
        std::optional<std::string> address;
    };
    const Case cases[] = {
        {{{"contact_config", {{"website", "https://quillo.example/home"}}}}, "https://quillo.example/home"},
        {{{"contactConfig", {{"website", "https://quillo.example"}}}}, "https://quillo.example/"},
        // Trimmed; the scheme may be written in capitals; the serialisation is normalised.
        {{{"contact_config", {{"website", "  HTTPS://Quillo.Example:443/a  "}}}}, "https://quillo.example/a"},
        // The contact website wins over the share page.
        {{{"contact_config", {{"website", "http://a.example/"}}},
          {"share_config", {{"download_url", "http://b.example/"}}}},
         "http://a.example/"},
        // contact_config present hides contactConfig, even without a website.
        {{{"contact_config", json::object()}, {"contactConfig", {{"website", "http://a.example/"}}}},
         std::nullopt},
        {{{"contact_config", json::object()},
          {"contactConfig", {{"website", "http://a.example/"}}},
          {"shareConfig", {{"downloadUrl", "http://b.example/get"}}}},
         "http://b.example/get"},
        // A contact_config that is no object: the share candidate is tried.
        {{{"contact_config", "x"}, {"share_config", {{"download_url", "http://b.example/"}}}},
         "http://b.example/"},
        {{{"share_config", {{"download_url", nullptr}, {"downloadUrl", "http://b.example/"}}}}, std::nullopt},
        // Unusable values.
        {{{"contact_config", {{"website", 42}}}}, std::nullopt},
        {{{"contact_config", {{"website", nullptr}}}}, std::nullopt},
        {{{"contact_config", {{"website", "   "}}}}, std::nullopt},
        {{{"contact_config", {{"website", "http://"}}}}, std::nullopt},
        {{{"contact_config", {{"website", "ftp://files.example/"}}}}, std::nullopt},
        {{{"contact_config", {{"website", "quillo.example"}}}}, std::nullopt},
        {{{"contact_config", {{"website", "https://exa mple.com/"}}}}, std::nullopt},
        {json::object(), std::nullopt},
        {json::array(), std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(website_address(c.config), c.address) << c.config.dump();
}

TEST(TrayTest, OpenWebsiteOpensOrExplains) {
    ShellFixture shell;
    auto& app = shell.make_app();
    // No network state file yet.
    open_official_website(app);
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_EQ(shell.platform.messages[0].dialog.message, kWebsiteMissingMessage);
    EXPECT_EQ(shell.platform.messages[0].dialog.title, "Quillo");
    EXPECT_EQ(shell.platform.messages[0].dialog.kind, platform::MessageKind::Warning);
    EXPECT_FALSE(shell.platform.messages[0].dialog.parent);

    // The API client's cached configuration.
    network::PersistedState state;
    state.bundleId = "com.velune.desktop";
    state.cachedAppConfig = json{{"contact_config", {{"website", " https://quillo.example "}}}};
    // The path comes from the app's network dependencies, so the file is written where
    // open_official_website looks for it.
    auto app_data = app.network_deps();
    auto path = network::network_state_path(app_data);
    ASSERT_TRUE(path);
    std::filesystem::create_directories(path->parent_path());
    std::ofstream(*path) << network::serialize_persisted_state(state);
    open_official_website(app);
    EXPECT_EQ(shell.platform.opened_urls, std::vector<std::string>{"https://quillo.example/"});
    EXPECT_EQ(shell.platform.messages.size(), 1u);

    // When the open fails, the browser-failed warning becomes the second dialog.
    shell.platform.failures.set("open_url", "no browser");
    open_official_website(app);
    ASSERT_EQ(shell.platform.messages.size(), 2u);
    EXPECT_EQ(shell.platform.messages[1].dialog.message, kBrowserFailedMessage);

    // A file of another bundle is not used.
    state.bundleId = "com.other.app";
    // The same configuration under another bundleId is ignored, so the missing-website warning
    // returns even though a website is present.
    std::ofstream(*path) << network::serialize_persisted_state(state);
    shell.platform.failures.clear("open_url");
    open_official_website(app);
    ASSERT_EQ(shell.platform.messages.size(), 3u);
    EXPECT_EQ(shell.platform.messages[2].dialog.message, kWebsiteMissingMessage);
}

}  // namespace
}  // namespace zephra_desktop::tray
