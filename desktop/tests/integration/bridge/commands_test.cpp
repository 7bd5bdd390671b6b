// The task commands on the application's pools, with real HTTP over loopback: calls that wait (on
// the network, on a dialog) never hold up another call, whatever the size of the worker pool, and the
// end of the program drops what has not started and cancels what runs.
#include "shell/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::commands {
namespace {

using nlohmann::json;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Responder;
using testing::ShellFixture;
using Outcome = std::shared_ptr<testing::FakePlatform::CommandOutcome>;
using namespace std::chrono_literals;

// Fewer workers than slow calls: a call that waited on a worker would hold up the rest.
constexpr std::size_t kWorkers = 2;
constexpr int kSlowCalls = 4;

class TaskCommands : public ::testing::Test {
  protected:
    explicit TaskCommands(std::size_t blocking_limit = support::kBlockingLimit) {
        auto options = shell.options();
        options.workers = kWorkers;
        options.blocking_limit = blocking_limit;
        shell.make_app(std::move(options));
        shell.open_window("main");
        shell.open_window("player");
        server.serve("/ok", 200, "quick", {{"Content-Type", "text/plain"}});
        // Answers once the test lets it, or never when the client goes away first.
        server.route("/slow", [this](const RecordedRequest&, Responder& out) {
            while (!released && out.connected())
                out.pause(10ms);
            if (out.connected())
                out.send(200, {{"Content-Type", "text/plain"}}, "slow");
        });
    }
    ~TaskCommands() override {
        released = true;
        server.stop();
    }

    Outcome invoke(const std::string& command, json payload) {
        return shell.platform.invoke("main", command, std::move(payload));
    }
    Outcome plugin(const std::string& plugin, const std::string& method, json options) {
        return invoke("desktop_plugin_call", {{"plugin", plugin}, {"method", method}, {"options", options}});
    }
    Outcome http_get(const std::string& path) {
        return plugin("CapacitorHttp", "get", {{"url", server.url(path)}, {"readTimeout", 600'000}});
    }
    static bool settled(const Outcome& outcome) { return std::atomic_ref<bool>(outcome->settled).load(); }

    // Runs what tasks post to the main thread until `done` holds (ten seconds at most).
    bool wait_until(const std::function<bool()>& done) {
        for (int i = 0; i < 1000; ++i) {
            shell.platform.run_posted();
            if (done())
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // A call that waits and one that never does both settle while the slow ones are still open.
    void expect_quick_calls_settle(const std::vector<Outcome>& slow) {
        auto quick = http_get("/ok");
        ASSERT_TRUE(shell.settled(quick));
        EXPECT_TRUE(quick->resolved) << quick->value.dump();
        EXPECT_EQ(quick->value["data"], "quick");
        auto volume = plugin("SystemControl", "getVolume", nullptr);
        ASSERT_TRUE(shell.settled(volume));
        EXPECT_TRUE(volume->resolved);
        for (const auto& call : slow)
            EXPECT_FALSE(settled(call));
    }

    ShellFixture shell;
    HttpServer server;
    std::atomic<bool> released{false};
};

TEST_F(TaskCommands, SlowCallsBeyondTheWorkerCountAreAllInFlightAndAQuickCallSettlesAtOnce) {
    std::vector<Outcome> slow;
    for (int i = 0; i < kSlowCalls; ++i)
        slow.push_back(http_get("/slow"));
    // Every slow call reached the server: none waits for a thread.
    ASSERT_TRUE(wait_until([&] { return server.request_count() == kSlowCalls; }));
    expect_quick_calls_settle(slow);

    released = true;
    for (const auto& call : slow) {
        ASSERT_TRUE(shell.settled(call));
        EXPECT_TRUE(call->resolved) << call->value.dump();
        EXPECT_EQ(call->value["data"], "slow");
    }
}

// An open dialog holds up no other call. Each dialog command has one dialog at a time: while it is
// open, further calls of that command are refused at once, and the next call after the answer opens
// a dialog again.
TEST_F(TaskCommands, OpenDialogsHoldUpNoOtherCallAndNeverStack) {
    auto first_export = invoke("desktop_export_diagnostics", json::object());
    auto first_choice = invoke("desktop_choose_download_directory", json::object());
    ASSERT_TRUE(wait_until([&] { return shell.platform.picks.size() == 2; }));
    expect_quick_calls_settle({first_export, first_choice});

    for (const std::string command : {"desktop_export_diagnostics", "desktop_choose_download_directory"}) {
        for (int i = 0; i < kSlowCalls; ++i) {
            auto again = invoke(command, json::object());
            ASSERT_TRUE(shell.settled(again)) << command;
            EXPECT_FALSE(again->resolved) << command;
            EXPECT_EQ(again->value, json("`" + command + "` already has its dialog open"));
        }
    }
    EXPECT_EQ(shell.platform.picks.size(), 2u) << "no dialog was stacked";
    EXPECT_FALSE(settled(first_export));

    for (std::size_t i = 0; i < 2; ++i)
        shell.platform.answer_pick(i, std::nullopt);
    ASSERT_TRUE(shell.settled(first_export));
    EXPECT_EQ(first_export->value, json(false));
    ASSERT_TRUE(shell.settled(first_choice));
    EXPECT_TRUE(first_choice->resolved) << first_choice->value.dump();

    auto next_export = invoke("desktop_export_diagnostics", json::object());
    ASSERT_TRUE(wait_until([&] { return shell.platform.picks.size() == 3; }));
    shell.platform.answer_pick(2, std::nullopt);
    ASSERT_TRUE(shell.settled(next_export));
    EXPECT_EQ(next_export->value, json(false));
}

// Of dialog calls made one after the other, the first gets the dialog and the later ones are refused,
// whichever of their threads runs first: a page that awaits its first call gets that call's answer.
TEST_F(TaskCommands, TheFirstOfDialogCallsInARowGetsTheDialog) {
    constexpr int kRounds = 20;
    for (int round = 0; round < kRounds; ++round) {
        std::vector<Outcome> calls;
        for (int i = 0; i < 5; ++i)
            calls.push_back(invoke("desktop_choose_download_directory", json::object()));
        for (std::size_t i = 1; i < calls.size(); ++i) {
            ASSERT_TRUE(shell.settled(calls[i])) << "round " << round << ", call " << i;
            EXPECT_EQ(calls[i]->value,
                      json("`desktop_choose_download_directory` already has its dialog open"))
                << "round " << round << ", call " << i;
        }
        ASSERT_TRUE(
            wait_until([&] { return shell.platform.picks.size() == static_cast<std::size_t>(round) + 1; }));
        EXPECT_FALSE(settled(calls[0])) << "round " << round;
        shell.platform.answer_pick(static_cast<std::size_t>(round), std::nullopt);
        ASSERT_TRUE(shell.settled(calls[0])) << "round " << round;
        EXPECT_TRUE(calls[0]->resolved) << calls[0]->value.dump();
    }
}

// One blocking thread: the first slow call takes it, the others queue.
class TaskCommandsAtTheBlockingLimit : public TaskCommands {
  protected:
    TaskCommandsAtTheBlockingLimit() : TaskCommands(1) {}
};

TEST_F(TaskCommandsAtTheBlockingLimit, TheEndDropsQueuedCallsWithAnErrorAndCancelsTheRunningOne) {
    auto running = http_get("/slow");
    ASSERT_TRUE(wait_until([&] { return server.request_count() == 1; }));
    auto queued_call = http_get("/slow");
    auto queued_export = invoke("desktop_export_diagnostics", json::object());
    // A plugin that never waits still runs meanwhile.
    auto volume = plugin("SystemControl", "getVolume", nullptr);
    ASSERT_TRUE(shell.settled(volume));
    EXPECT_FALSE(settled(queued_call));

    EXPECT_TRUE(shell.app->shut_down());
    // Settled by the end itself, in the order the end reached them: the queued ones were never run.
    ASSERT_TRUE(settled(queued_call) && settled(queued_export) && settled(running));
    EXPECT_FALSE(queued_call->resolved);
    EXPECT_EQ(queued_call->value, (json{{"code", "OPERATION_FAILED"}, {"message", kProgramEnding}}));
    EXPECT_FALSE(queued_export->resolved);
    EXPECT_EQ(queued_export->value, json(kProgramEnding));
    EXPECT_TRUE(shell.platform.picks.empty());
    EXPECT_EQ(server.request_count(), 1u);
    // The transfer in flight was cancelled rather than waited for.
    EXPECT_FALSE(running->resolved);
    EXPECT_EQ(running->value["code"], "OPERATION_FAILED");
    EXPECT_TRUE(running->value["message"].get<std::string>().starts_with("HTTP request failed: "))
        << running->value.dump();

    // Calls after the end are refused the same way.
    auto late = plugin("SystemControl", "getVolume", nullptr);
    ASSERT_TRUE(settled(late));
    EXPECT_EQ(late->value, (json{{"code", "OPERATION_FAILED"}, {"message", kProgramEnding}}));
}

}  // namespace
}  // namespace zephra_desktop::commands
