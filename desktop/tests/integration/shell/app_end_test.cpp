// The end of the assembled program with calls in flight, on the fake platform with real HTTP over
// loopback: transfers and dialogs still open do not keep it alive, and a start made while it is
// ending never goes to it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_service.h"
#include "support/http_server.h"
#include "support/shell_fixture.h"

namespace zephra_desktop {
namespace {

using support::json::Json;
using testing::FakeReply;
using testing::HttpServer;
using testing::PackService;
using testing::ProgramRun;
using testing::RecordedRequest;
using testing::Responder;
using testing::ShellFixture;
using Outcome = std::shared_ptr<testing::FakePlatform::CommandOutcome>;
using namespace std::chrono_literals;

bool settled(const Outcome& outcome) {
    return std::atomic_ref<bool>(outcome->settled).load();
}

Json plugin_payload(const std::string& plugin, const std::string& method, Json options) {
    return {{"plugin", plugin}, {"method", method}, {"options", std::move(options)}};
}

TEST(ShellEnd, EndsWithinSecondsWithTransfersAndDialogsOpen) {
    ShellFixture shell;
    auto pack = testing::runnable_pack("1.0.0", "<h1>app</h1>");
    shell.stage_pack(pack);
    PackService service(pack);
    // A server that never answers (until the test ends), and a page that allows it all the time in
    // the world.
    std::atomic<bool> test_over{false};
    HttpServer server;
    server.route("/hang", [&](const RecordedRequest&, Responder& out) {
        while (!test_over && out.connected())
            out.pause(10ms);
    });
    struct EndOfTest {
        std::atomic<bool>& over;
        ~EndOfTest() { over = true; }
    } end_of_test{test_over};
    auto options = shell.options_for(service.api);
    options.workers = 2;
    ProgramRun run(shell, std::move(options));
    ASSERT_TRUE(run.wait_until([&] { return shell.platform.fake_webview("main") != nullptr; }));

    std::vector<Outcome> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(*run.on_main([&] {
            return shell.platform.invoke(
                "main", "desktop_plugin_call",
                plugin_payload("CapacitorHttp", "get",
                               {{"url", server.url("/hang")}, {"readTimeout", 3'600'000}}));
        }));
    }
    // One save dialog: a command keeps one dialog open at a time.
    calls.push_back(*run.on_main(
        [&] { return shell.platform.invoke("main", "desktop_export_diagnostics", Json::object()); }));
    ASSERT_TRUE(
        run.wait_until([&] { return server.request_count() == 4 && shell.platform.picks.size() == 1; }));

    const auto asked = std::chrono::steady_clock::now();
    shell.platform.exit(0);
    EXPECT_EQ(run.exit_code(), 0);
    // Generous: the bound only tells "ended by itself" from "waited for the transfers".
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    // Everything ended when asked; nothing had to be abandoned.
    EXPECT_FALSE(shell.terminated);
    for (const auto& call : calls) {
        ASSERT_TRUE(settled(call));
        EXPECT_FALSE(call->resolved) << call->value.dump();
    }
    EXPECT_EQ(calls.back()->value, Json("channel closed"));
    EXPECT_EQ(calls.front()->value["code"], "OPERATION_FAILED");
}

// The single-instance key is given up when the loop ends, before the calls still in flight are
// ended: a start in that window is a program of its own and never goes to the one that is ending.
// The API call in flight is then cancelled by the end instead of being waited for.
TEST(ShellEnd, TheInstanceKeyIsFreeWhileTheProgramFinishes) {
    auto registry = std::make_shared<testing::FakeInstanceRegistry>();
    ShellFixture shell;
    shell.platform.instance_registry = registry;
    auto pack = testing::runnable_pack("1.0.0", "<h1>app</h1>");
    shell.stage_pack(pack);
    PackService service(pack);
    service.api.set_action_reply(
        0, "user_info", FakeReply::json({{"code", 200}, {"data", Json::object()}, {"msg", "ok"}}).after(30s));
    auto options = shell.options_for(service.api);
    // Long enough that only a cancellation ends the call within the test's bound.
    options.shutdown_grace = 30s;
    ProgramRun run(shell, std::move(options));
    ASSERT_TRUE(run.wait_until([&] { return shell.platform.fake_webview("main") != nullptr; }));

    auto request = *run.on_main([&] {
        return shell.platform.invoke(
            "main", "desktop_plugin_call",
            plugin_payload("NativeNetwork", "request",
                           {{"action", "user_info"}, {"method", "GET"}, {"params", Json::object()}}));
    });
    ASSERT_TRUE(run.wait_until([&] {
        for (const auto& entry : service.api.api_journal())
            if (entry.action == "user_info")
                return true;
        return false;
    }));

    // The registry is held while the program reaches the release, so the program cannot get past
    // it: the call must still be running when the key is given up.
    const auto asked = std::chrono::steady_clock::now();
    {
        std::unique_lock held(registry->mutex);
        shell.platform.exit(0);
        auto reached_release = [&] {
            for (const auto& call : shell.platform.calls())
                if (call == "release_single_instance")
                    return true;
            return false;
        };
        while (!reached_release())
            std::this_thread::sleep_for(5ms);
        EXPECT_FALSE(settled(request)) << "the call ended before the key was given up";
    }
    EXPECT_EQ(run.exit_code(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s);
    {
        std::lock_guard lock(registry->mutex);
        EXPECT_TRUE(registry->holders.empty());
    }

    // A start now holds the key itself.
    testing::FakePlatform next;
    next.instance_registry = registry;
    auto first = next.acquire_single_instance(shell.data_root(), {});
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(*first);
    next.release_single_instance();

    // The API call the program was finishing was cancelled, not waited for.
    ASSERT_TRUE(settled(request));
    EXPECT_FALSE(request->resolved) << request->value.dump();
    EXPECT_EQ(request->value["code"], "OPERATION_FAILED");
    EXPECT_EQ(request->value["message"], "API request failed: cancelled");
}

}  // namespace
}  // namespace zephra_desktop
