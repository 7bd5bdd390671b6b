// The keep-awake state machine and its worker thread.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "support/plugins_fixture.h"

namespace zephra_desktop {
namespace {

using shell_plugins::set_keep_awake;
using testing::LogCapture;
using testing::PluginFixture;

// The names of this process's threads.
std::vector<std::string> thread_names() {
    // Reads the first line of each entry's comm file under /proc/self/task, which holds one entry
    // per thread of the process on Linux; an entry whose comm file cannot be read adds no name.
    std::vector<std::string> names;
    DIR* dir = opendir("/proc/self/task");
    // Without /proc the list is empty, so keep_awake_threads reports zero threads and checks
    // against a count taken earlier still hold.
    if (dir == nullptr)
        return names;
    while (auto* entry = readdir(dir)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        if (std::getline(comm, name))
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

// Counts the threads that carry the worker's name. Tests compare this with a count taken at their
// start rather than with zero, so threads of other origin do not affect the result.
std::size_t keep_awake_threads() {
    std::size_t n = 0;
    for (const auto& name : thread_names())
        n += name == shell_plugins::kKeepAwakeThreadName ? 1 : 0;
    return n;
}

// Polls up to 500 times, 10 ms apart, which is about five seconds. It returns true as soon as
// done() holds and false on timeout, so a stuck worker fails the assertion instead of hanging the
// test.
bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The platform's keep-awake calls in order, as "on"/"off".
std::vector<std::string> power_calls(testing::FakePlatform& fake) {
    // Recorded calls other than the two keep-awake forms are dropped, so the result shows only the
    // order of requests and releases.
    std::vector<std::string> out;
    for (const auto& call : fake.calls()) {
        if (call == "set_keep_awake true")
            out.push_back("on");
        else if (call == "set_keep_awake false")
            out.push_back("off");
    }
    return out;
}

TEST(KeepAwake, OnOffOnOffBalancesThePlatformCallsAndLeavesNoWorker) {
    PluginFixture f;
    const std::size_t before = keep_awake_threads();
    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake));
        EXPECT_TRUE(f.keep_awake.enabled && f.keep_awake.worker);
        // The platform call is made by the worker thread, not by set_keep_awake, so the test waits
        // for the round-th request to be recorded. In round 2 that is the second "set_keep_awake
        // true".
        ASSERT_TRUE(f.wait_calls("set_keep_awake true", round));
        // The worker is a named thread of its own while keep-awake is on.
        EXPECT_EQ(keep_awake_threads(), before + 1);

        ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake));
        EXPECT_FALSE(f.keep_awake.enabled || f.keep_awake.worker);
        ASSERT_TRUE(f.wait_calls("set_keep_awake false", round));
        // The worker exits on its own after the release, so the thread count is polled back to the
        // starting value rather than checked once.
        EXPECT_TRUE(wait_for([&] { return keep_awake_threads() == before; }));
    }
    EXPECT_EQ(power_calls(f.fake), (std::vector<std::string>{"on", "off", "on", "off"}));
}

TEST(KeepAwake, RepeatedValuesChangeNothing) {
    PluginFixture f;
    int started = 0;
    // Wraps the real thread starter and counts each worker that set_keep_awake asks it to start.
    auto counting = [&](std::function<void()> body) {
        ++started;
        return shell_plugins::start_keep_awake_thread(std::move(body));
    };
    // Switching off while already off starts no worker and still succeeds.
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake, counting));
    EXPECT_EQ(started, 0);
    ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake, counting));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake, counting));
    // The second true while on starts nothing, so only one worker was started.
    EXPECT_EQ(started, 1);
    ASSERT_TRUE(f.wait_calls("set_keep_awake true", 1));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake, counting));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake, counting));
    // After two offs, switching on starts the second worker: started goes from 1 to 2.
    ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake, counting));
    EXPECT_EQ(started, 2);
    ASSERT_TRUE(f.wait_calls("set_keep_awake true", 2));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake, counting));
    ASSERT_TRUE(f.wait_calls("set_keep_awake false", 2));
    EXPECT_EQ(power_calls(f.fake), (std::vector<std::string>{"on", "off", "on", "off"}));
}

TEST(KeepAwake, AWorkerThatCannotStartLeavesKeepAwakeOff) {
    PluginFixture f;
    // A starter that always fails stands in for thread creation that the system refuses.
    auto refuse = [](std::function<void()>) -> std::expected<void, std::string> {
        return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    };
    auto set = set_keep_awake(f.keep_awake, true, f.fake, refuse);
    ASSERT_FALSE(set);
    // The starter's message is kept whole after the "failed to start keep-awake worker: " prefix.
    EXPECT_EQ(set.error(),
              "failed to start keep-awake worker: Resource temporarily unavailable (os error 11)");
    // The state is left off with no worker, as if the request had never been made.
    EXPECT_FALSE(f.keep_awake.enabled || f.keep_awake.worker);
    // Through the plugin the text becomes the call's error.
    auto deps = shell_plugins::SystemControlDeps{f.keep_awake, f.fake, f.launch_state, f.splash(), refuse};
    auto answer = shell_plugins::system_control_call(deps, testing::plugin_call(), "setKeepAwake",
                                                     shell_plugins::Json{{"enabled", true}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), set.error());
    // No worker ran, so the platform was never asked to keep the system awake.
    EXPECT_TRUE(power_calls(f.fake).empty());
}

TEST(KeepAwake, APlatformRefusalIsAWarningAndTheWorkerStillEnds) {
    PluginFixture f;
    LogCapture log("zephra_desktop");
    // The fake platform's set_keep_awake now fails with "no session bus". The worker turns each
    // failure into one warning, and set_keep_awake itself still succeeds.
    f.fake.failures.set("set_keep_awake", "no session bus");
    ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake));
    ASSERT_TRUE(
        wait_for([&] { return log.count("warning: failed to keep the system awake: no session bus") == 1; }));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake));
    ASSERT_TRUE(wait_for(
        [&] { return log.count("warning: failed to release the keep-awake request: no session bus") == 1; }));
}

// A platform whose release takes a while, as a bus round trip can.
class SlowRelease final : public platform::KeepAwake {
  public:
    // The release sleeps 200 ms before it is recorded. An end of the state that did not wait for
    // the worker would therefore see only the request {true}.
    platform::Result<void> set_keep_awake(bool on) override {
        if (!on)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::lock_guard lock(mutex_);
        calls_.push_back(on);
        return {};
    }
    std::vector<bool> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    // Guards calls_, which the worker thread writes and the test thread reads through calls().
    std::mutex mutex_;
    std::vector<bool> calls_;
};

// Keep-awake may still be on when the program ends: the state's end must not leave a worker that
// calls the platform after it is gone.
TEST(KeepAwake, EndingTheStateReleasesTheRequestBeforeItReturns) {
    SlowRelease power;
    {
        shell_plugins::KeepAwakeState state;
        ASSERT_TRUE(set_keep_awake(state, true, power));
        // The request must have landed before the state ends, so that the release is the only
        // thing left for the state's end to do.
        ASSERT_TRUE(wait_for([&] { return power.calls().size() == 1; }));
    }
    // The slow release is already recorded when the scope closes, so ending the state waited for
    // it.
    EXPECT_EQ(power.calls(), (std::vector<bool>{true, false}));

    // A worker that had not started when the state ended makes no call at all.
    std::thread late;
    std::promise<void> state_ended;
    {
        shell_plugins::KeepAwakeState state;
        // This starter runs the worker's body on a thread that blocks until state_ended is set, so
        // the body runs only after the state is gone.
        auto delayed = [&late, ended = state_ended.get_future().share()](
                           std::function<void()> body) -> std::expected<void, std::string> {
            late = std::thread([body = std::move(body), ended] {
                ended.wait();
                body();
            });
            return {};
        };
        ASSERT_TRUE(set_keep_awake(state, true, power, delayed));
    }
    // The late worker runs now, after its state ended. The calls stay {true, false} from the first
    // part, which shows it made no call.
    state_ended.set_value();
    late.join();
    EXPECT_EQ(power.calls(), (std::vector<bool>{true, false}));
}

TEST(KeepAwake, ConcurrentSwitchingKeepsThePlatformCallsAlternating) {
    PluginFixture f;
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Six threads each switch 40 times. Adding t to i shifts the starting value, so the
        // threads ask for opposite values at the same moment.
        threads.emplace_back([&f, t] {
            for (int i = 0; i < 40; ++i)
                (void)set_keep_awake(f.keep_awake, (i + t) % 2 == 0, f.fake);
        });
    }
    for (auto& thread : threads)
        thread.join();
    // Whatever the threads left behind, a final off leaves no enabled state and no worker.
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake));
    EXPECT_FALSE(f.keep_awake.enabled || f.keep_awake.worker);
    ASSERT_TRUE(wait_for([&] { return keep_awake_threads() == 0; }));
    // Every worker above may have been switched off before it ran (then it makes no call), so end
    // with one request that certainly reaches the platform.
    ASSERT_TRUE(set_keep_awake(f.keep_awake, true, f.fake));
    ASSERT_TRUE(wait_for([&] {
        const auto so_far = power_calls(f.fake);
        return !so_far.empty() && so_far.back() == "on";
    }));
    ASSERT_TRUE(set_keep_awake(f.keep_awake, false, f.fake));
    ASSERT_TRUE(wait_for([&] { return keep_awake_threads() == 0; }));
    // The request is process-wide: a release never lands after the next request.
    const auto calls = power_calls(f.fake);
    ASSERT_FALSE(calls.empty());
    // With N calls, even positions must be "on" and odd ones "off"; any two requests or two
    // releases in a row break the pattern.
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], i % 2 == 0 ? "on" : "off") << "call " << i;
}

}  // namespace
}  // namespace zephra_desktop
