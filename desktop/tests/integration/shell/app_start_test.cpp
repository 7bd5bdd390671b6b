// The assembled program on the fake platform, with its folders in a temporary directory, the fake API
// service and a pack server on loopback: the start from a local pack, the first start from the
// service, the first-run dialog, and the page's plugin calls that reach the network.
#include <gtest/gtest.h>

#include <filesystem>

#include "shell/boot.h"
#include "support/fake_service.h"
#include "support/shell_fixture.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using support::json::Json;
using testing::FakeReply;
using testing::FakeService;
using testing::PackService;
using testing::ProgramRun;
using testing::ShellFixture;

constexpr const char* kMainPage = "zephra://localhost/index.html";

platform::SchemeResponse request_page(ShellFixture& shell, const std::string& path) {
    return shell.platform.request_scheme("zephra", {"GET", std::string("zephra://localhost") + path, path});
}

std::string header(const platform::SchemeResponse& response, const std::string& name) {
    for (const auto& [key, value] : response.headers)
        if (key == name)
            return value;
    return "<none>";
}

// Waits (a few seconds at most) until a timer sleeps on the program's clock.
bool wait_for_timer(support::ManualClock& clock) {
    for (int i = 0; i < 500 && clock.sleepers() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return clock.sleepers() > 0;
}

// Until no thread sleeps on the clock any more.
bool wait_for_no_timer(support::ManualClock& clock) {
    for (int i = 0; i < 500 && clock.sleepers() > 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return clock.sleepers() == 0;
}

bool main_webview_attached(ShellFixture& shell) {
    return shell.platform.fake_webview("main") != nullptr;
}

std::vector<std::string> api_actions(const FakeService& service) {
    std::vector<std::string> actions;
    for (const auto& entry : service.api_journal())
        actions.push_back(entry.action.value_or("<undecoded>"));
    return actions;
}

// A start that finds a staged pack takes it without a network call, serves it, and waits for the
// page's confirmation; the confirmation promotes the pack, the watchdog then has nothing to do.
TEST(ShellStart, LocalPackStartsWithoutNetworkAndIsPromotedByThePage) {
    ShellFixture shell;
    FakeService service(1);
    auto pack = testing::runnable_pack("3.1.0", "<h1>local</h1>");
    shell.stage_pack(pack);

    ProgramRun run(shell, shell.options_for(service));
    ASSERT_TRUE(run.wait_until([&] { return main_webview_attached(shell); }));
    auto webview = *run.on_main([&] { return shell.platform.fake_webview("main")->options; });
    EXPECT_EQ(webview.url, kMainPage);
    EXPECT_EQ(shell.resource_state().testing->sha256, pack.sha256);

    // The page as the web view asks for it.
    auto page = *run.on_main([&] { return request_page(shell, "/index.html"); });
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(support::as_text(page.body), "<h1>local</h1>");
    EXPECT_EQ(header(page, "content-type"), "text/html");
    EXPECT_EQ(run.on_main([&] { return request_page(shell, "/missing.js").status; }), 404);

    // The watchdog waits on the program's clock.
    ASSERT_TRUE(wait_for_timer(shell.platform.clock));
    auto confirmed = run.invoke("desktop_confirm_resource_ready", Json::object());
    EXPECT_TRUE(confirmed.settled && confirmed.resolved) << confirmed.value.dump();
    auto state = shell.resource_state();
    ASSERT_TRUE(state.good);
    EXPECT_EQ(state.good->sha256, pack.sha256);
    EXPECT_FALSE(state.testing || state.pending || state.rejected);

    // The watchdog wakes once its time has passed (it no longer sleeps on the clock); what it would
    // show goes through the main thread, which answers the look below only after it.
    shell.platform.clock.advance(boot::kBootWatchdogLimit + std::chrono::seconds(1));
    ASSERT_TRUE(wait_for_no_timer(shell.platform.clock));
    EXPECT_EQ(run.on_main([&] { return shell.platform.messages.size(); }), 0u);
    EXPECT_TRUE(service.journal().empty());
    EXPECT_EQ(run.on_main([&] { return shell.platform.fake_window("main")->visible; }), true);
}

// Without the confirmation the armed watchdog fails the start and offers the recovery.
TEST(ShellStart, UnconfirmedLocalPackMeetsTheWatchdog) {
    ShellFixture shell;
    FakeService service(1);
    shell.stage_pack(testing::runnable_pack("3.1.0", "<h1>local</h1>"));

    ProgramRun run(shell, shell.options_for(service));
    ASSERT_TRUE(run.wait_until([&] { return main_webview_attached(shell); }));
    ASSERT_TRUE(wait_for_timer(shell.platform.clock));
    shell.platform.clock.advance(boot::kBootWatchdogLimit);
    ASSERT_TRUE(run.wait_until([&] { return !shell.platform.messages.empty(); }));
    auto dialog = *run.on_main([&] { return shell.platform.messages[0].dialog; });
    EXPECT_EQ(dialog.title, "Quillo界面恢复");
    EXPECT_EQ(dialog.parent, "main");
    // "退出" ends the program with code 0.
    (void)run.on_main([&] { shell.platform.answer_message(0, {platform::MessageAnswer::Kind::Cancel, ""}); });
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_TRUE(service.journal().empty());
}

// The first start asks the service for its configuration, stages the pack it names and opens it.
TEST(ShellStart, WithoutAPackTheServiceConfigurationLeadsToTheStagedPack) {
    ShellFixture shell;
    auto pack = testing::runnable_pack("4.0.0", "<h1>from the service</h1>");
    PackService service(pack);

    ProgramRun run(shell, shell.options_for(service.api));
    ASSERT_TRUE(run.wait_until([&] { return main_webview_attached(shell); }));
    EXPECT_EQ(run.on_main([&] { return shell.platform.fake_webview("main")->options.url; }), kMainPage);
    EXPECT_EQ(support::as_text(run.on_main([&] { return request_page(shell, "/"); })->body),
              "<h1>from the service</h1>");

    EXPECT_EQ(api_actions(service.api), std::vector<std::string>{"app_config"});
    ASSERT_EQ(service.packs.request_count(), 1u);
    EXPECT_EQ(service.packs.journal()[0].path, "/packs/app.pak");
    // Staged and taken at once: under test until the page confirms.
    auto state = shell.resource_state();
    ASSERT_TRUE(state.testing);
    EXPECT_EQ(state.testing->sha256, pack.sha256);
    EXPECT_TRUE(fs::exists(shell.local_root() / "desktop-resources" / pack.sha256 / "resource.pak"));
    EXPECT_EQ(run.on_main([&] { return shell.platform.messages.size(); }), 0u);
}

// A failed first start asks; "重试" makes a new attempt that reaches the service again.
TEST(ShellStart, NetworkFailureAsksAndRetryFetchesAgain) {
    ShellFixture shell;
    auto pack = testing::runnable_pack("4.0.0", "<h1>second try</h1>");
    PackService service(pack);
    service.api.set_entry_reply(0, FakeReply::closed());

    ProgramRun run(shell, shell.options_for(service.api));
    ASSERT_TRUE(run.wait_until([&] { return shell.platform.messages.size() == 1; }));
    auto dialog = *run.on_main([&] { return shell.platform.messages[0].dialog; });
    EXPECT_EQ(dialog.title, "Quillo启动未完成");
    EXPECT_EQ(dialog.message,
              "无法获取启动配置，请检查网络后重试\n\n首次使用需要联网下载界面资源；完成后可从本地启动。");
    EXPECT_EQ(dialog.kind, platform::MessageKind::Warning);
    EXPECT_EQ(dialog.ok_label, "重试");
    EXPECT_EQ(dialog.cancel_label, "退出");
    // Over the main window, which still shows the launch splash.
    EXPECT_EQ(dialog.parent, "main");
    EXPECT_EQ(run.on_main([&] { return shell.platform.fake_window("main")->splash.has_value(); }), true);
    EXPECT_FALSE(*run.on_main([&] { return main_webview_attached(shell); }));
    EXPECT_TRUE(service.api.api_journal().empty());

    service.api.set_entry_reply(0, service.api.node_configuration({0}));
    (void)run.on_main([&] { shell.platform.answer_message(0, {platform::MessageAnswer::Kind::Ok, ""}); });
    ASSERT_TRUE(run.wait_until([&] { return main_webview_attached(shell); }));
    EXPECT_EQ(api_actions(service.api), std::vector<std::string>{"app_config"});
    EXPECT_EQ(support::as_text(run.on_main([&] { return request_page(shell, "/index.html"); })->body),
              "<h1>second try</h1>");
    EXPECT_EQ(run.on_main([&] { return shell.platform.messages.size(); }), 1u);
}

// "退出" ends the whole program with code 0 through the loop's exit, which saves the layouts.
TEST(ShellStart, NetworkFailureQuitEndsWithZero) {
    ShellFixture shell;
    FakeService service(1);
    service.set_entry_reply(0, FakeReply::closed());

    ProgramRun run(shell, shell.options_for(service));
    ASSERT_TRUE(run.wait_until([&] { return shell.platform.messages.size() == 1; }));
    (void)run.on_main([&] {
        shell.platform.answer_message(0, {platform::MessageAnswer::Kind::Custom, "退出"});
    });
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_FALSE(main_webview_attached(shell));
    EXPECT_TRUE(fs::exists(shell.data_root() / "desktop-preferences.json"));
}

// The page's plugin calls change the playback user agent for the calling web view and for the
// program's own later requests.
TEST(ShellStart, PlaybackUserAgentReachesTheWebViewAndTheService) {
    ShellFixture shell;
    auto pack = testing::runnable_pack("4.0.0", "<h1>app</h1>");
    PackService service(pack);

    ProgramRun run(shell, shell.options_for(service.api));
    ASSERT_TRUE(run.wait_until([&] { return main_webview_attached(shell); }));
    auto plugin_call = [&](const std::string& plugin, const std::string& method, Json options) {
        return run.invoke("desktop_plugin_call",
                          {{"plugin", plugin}, {"method", method}, {"options", options}});
    };

    auto set = plugin_call("Navigation", "setPlaybackUserAgent", {{"userAgent", "  Custom/1.0 (X11)  "}});
    EXPECT_TRUE(set.resolved) << set.value.dump();
    EXPECT_EQ(set.value, Json::object());
    EXPECT_TRUE(run.wait_until(
        [&] { return shell.platform.fake_webview("main")->options.user_agent == "Custom/1.0 (X11)"; }));

    auto request = plugin_call("NativeNetwork", "request",
                               {{"action", "user_info"}, {"method", "GET"}, {"params", Json::object()}});
    EXPECT_TRUE(request.resolved) << request.value.dump();
    auto journal = service.api.api_journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].header("User-Agent"), std::string(user_agent::kDefaultPlaybackUserAgent));
    EXPECT_EQ(journal[1].action, "user_info");
    EXPECT_EQ(journal[1].header("User-Agent"), "Custom/1.0 (X11)");

    // A control character is refused and changes nothing.
    auto refused = plugin_call("Navigation", "setPlaybackUserAgent", {{"userAgent", "bad\nagent"}});
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value,
              (Json{{"code", "OPERATION_FAILED"},
                    {"message", "invalid playback user agent: failed to parse header value"}}));
    EXPECT_EQ(run.on_main([&] { return shell.platform.fake_webview("main")->options.user_agent; }),
              "Custom/1.0 (X11)");
}

}  // namespace
}  // namespace zephra_desktop
