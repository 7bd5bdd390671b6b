/*
 * Tests the boot guard: how failure reports from windows, the startup watchdog and the ready
 * confirmation move a shared BootGuard between pending, ready and failed, and that all of them
 * together queue the recovery dialog once. DialogCounter builds the queue callback, counts its
 * calls and returns loop_alive to the caller as the queueing result. The watchdog tests drive a
 * ManualClock and wait until the watchdog sleeps on it before advancing, so no timing depends on
 * real time. AnswerLog records which recovery action each dialog answer leads to.
 */
#include "shell/boot.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace zephra_desktop::boot {
namespace {

using namespace std::chrono_literals;

// queued is atomic because the concurrent test calls the callback from eight reporter threads and
// the watchdog at once.
struct DialogCounter {
    std::atomic<int> queued{0};
    bool loop_alive = true;
    QueueDialog queue() {
        // The lambda captures this, so the counter has to outlive every callback made from it.
        return [this] {
            ++queued;
            return loop_alive;
        };
    }
};

TEST(BootReport, TransitionsForEveryStateAndFlag) {
    struct Case {
        std::uint8_t before;
        std::string label;
        std::optional<bool> startup_only;
        bool ok;
        std::uint8_t after;
        int dialogs;
    };
    // Each row gives state before, window label, startup_only, whether the call succeeds, state
    // after and dialogs queued. Read from the rows: a pending start fails on any report from
    // "main" or "player"; a ready start fails only when startup_only is false or absent; any other
    // label, including "Main" or "", is refused and changes nothing.
    const Case cases[] = {
        {kBootPending, "main", true, true, kBootFailed, 1},
        {kBootPending, "player", std::nullopt, true, kBootFailed, 1},
        {kBootReady, "main", true, true, kBootReady, 0},  // late script error after confirmation
        {kBootReady, "player", true, true, kBootReady, 0},
        {kBootReady, "main", false, true, kBootFailed, 1},
        {kBootReady, "main", std::nullopt, true, kBootFailed, 1},  // absent counts as false
        {kBootFailed, "main", true, true, kBootFailed, 1},
        {kBootPending, "other", false, false, kBootPending, 0},
        {kBootPending, "Main", std::nullopt, false, kBootPending, 0},
        {kBootReady, "", false, false, kBootReady, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label + " before=" + std::to_string(c.before));
        BootGuard guard;
        // Only boot_state is preset; recovery_shown starts clear on each fresh guard, which is why
        // the already-failed row still expects one dialog.
        guard.boot_state = c.before;
        DialogCounter dialogs;
        auto result = desktop_report_boot_failure(guard, c.label, c.startup_only, dialogs.queue());
        EXPECT_EQ(result.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(result.error(), "unsupported recovery window");
        }
        EXPECT_EQ(guard.boot_state.load(), c.after);
        EXPECT_EQ(dialogs.queued.load(), c.dialogs);
        // recovery_shown must be set exactly when a dialog was queued, and stay clear on refused
        // or ignored reports.
        EXPECT_EQ(guard.recovery_shown.load(), c.dialogs == 1);
    }
}

// The first report queues while loop_alive is false; the shown flag is still set, so neither the
// later player report nor the watchdog expiry queues again and the count stays 1.
TEST(BootReport, DialogIsQueuedOnceEvenWhenQueueingFailed) {
    BootGuard guard;
    DialogCounter dialogs;
    dialogs.loop_alive = false;
    ASSERT_TRUE(desktop_report_boot_failure(guard, "main", true, dialogs.queue()).has_value());
    dialogs.loop_alive = true;
    ASSERT_TRUE(desktop_report_boot_failure(guard, "player", false, dialogs.queue()).has_value());
    // An expiry on an already failed start returns false and queues nothing.
    EXPECT_FALSE(boot_watchdog_expired(guard, dialogs.queue()));
    EXPECT_EQ(dialogs.queued.load(), 1);
    EXPECT_FALSE(mark_boot_ready(guard)) << "a failed start cannot be confirmed";
}

TEST(BootWatchdog, FiresOnlyAfterTheLimitAndOnlyOnAPendingStart) {
    support::ManualClock clock;
    {
        BootGuard guard;
        DialogCounter dialogs;
        auto watchdog = spawn_boot_watchdog(guard, clock, kBootWatchdogLimit, dialogs.queue());
        // wait_for_sleepers(1) blocks until the watchdog is waiting on the clock, so the advances
        // below are seen by a watchdog that is already asleep.
        clock.wait_for_sleepers(1);
        clock.advance(29s);
        EXPECT_EQ(guard.boot_state.load(), kBootPending);
        clock.advance(1s);
        // Assigning an empty timer destroys the running one, so the checks below run after the
        // watchdog callback has finished.
        watchdog = support::Timer();  // waits for the callback
        EXPECT_EQ(guard.boot_state.load(), kBootFailed);
        EXPECT_EQ(dialogs.queued.load(), 1);
    }
    {
        BootGuard guard;
        DialogCounter dialogs;
        auto watchdog = spawn_boot_watchdog(guard, clock, kBootWatchdogLimit, dialogs.queue());
        clock.wait_for_sleepers(1);
        clock.advance(10s);
        // Confirming at 10 s wins: the expiry at 40 s later leaves the ready state alone and
        // queues nothing.
        EXPECT_TRUE(mark_boot_ready(guard));
        EXPECT_TRUE(mark_boot_ready(guard)) << "a second confirmation is fine";
        clock.advance(30s);
        watchdog = support::Timer();
        EXPECT_EQ(guard.boot_state.load(), kBootReady);
        EXPECT_EQ(dialogs.queued.load(), 0);
    }
}

// Repeating twenty rounds gives the race between reporters and expiry many chances to queue a
// second dialog.
TEST(BootWatchdog, ManyReportsAndTheWatchdogQueueExactlyOneDialog) {
    for (int round = 0; round < 20; ++round) {
        support::ManualClock clock;
        BootGuard guard;
        DialogCounter dialogs;
        auto watchdog = spawn_boot_watchdog(guard, clock, kBootWatchdogLimit, dialogs.queue());
        clock.wait_for_sleepers(1);
        // Nine arrivals: eight reporters plus this thread, so the clock advance is released
        // together with the reports and races them.
        std::latch start(9);
        std::vector<std::jthread> reporters;
        // Odd i reports "main", even i "player"; i = 0, 3 and 6 pass startup_only true, which
        // still fails a pending start.
        for (int i = 0; i < 8; ++i) {
            reporters.emplace_back([&, i] {
                start.arrive_and_wait();
                (void)desktop_report_boot_failure(guard, i % 2 ? "main" : "player", i % 3 == 0,
                                                  dialogs.queue());
            });
        }
        start.arrive_and_wait();
        clock.advance(kBootWatchdogLimit);
        // Clearing the jthread vector joins every reporter before the checks.
        reporters.clear();
        watchdog = support::Timer();
        EXPECT_EQ(guard.boot_state.load(), kBootFailed);
        ASSERT_EQ(dialogs.queued.load(), 1) << "round " << round;
    }
}

// Records each action as a string, in the order RecoveryActions takes them: exit with a code,
// restart, and showing a save failure whose close callback is kept so the test decides when the
// dialog closes.
struct AnswerLog {
    std::vector<std::string> events;
    std::function<void()> close_save_failure;
    RecoveryActions actions() {
        return RecoveryActions{
            [this](int code) { events.push_back("exit " + std::to_string(code)); },
            [this] { events.push_back("restart"); },
            [this](std::function<void()> on_closed) {
                events.push_back("save failure shown");
                close_save_failure = std::move(on_closed);
            },
        };
    }
};

TEST(RecoveryAnswer, DeclinedAcceptedAndUnsaved) {
    using Kind = platform::MessageAnswer::Kind;
    // Cancel, Closed and one custom label count as declined: the save callback never runs and the
    // only event is exit with code 0.
    for (auto declined :
         {platform::MessageAnswer{Kind::Cancel, ""}, platform::MessageAnswer{Kind::Closed, ""},
          platform::MessageAnswer{Kind::Custom, "退出"}}) {
        AnswerLog log;
        bool applied = false;
        handle_recovery_answer(
            declined,
            [&]() -> std::expected<void, std::string> {
                applied = true;
                return {};
            },
            log.actions());
        EXPECT_FALSE(applied);
        EXPECT_EQ(log.events, std::vector<std::string>{"exit 0"});
    }
    // Ok, Yes and another custom label accept: the save runs and its success leads to restart
    // alone.
    for (auto accepted : {platform::MessageAnswer{Kind::Ok, ""}, platform::MessageAnswer{Kind::Yes, ""},
                          platform::MessageAnswer{Kind::Custom, "恢复并重启"}}) {
        AnswerLog log;
        handle_recovery_answer(
            accepted, [] { return std::expected<void, std::string>(); }, log.actions());
        EXPECT_EQ(log.events, std::vector<std::string>{"restart"});
    }

    // A 16-entry ring buffer logger registered as zephra_desktop::boot captures what the handler
    // logs; it is dropped before the asserts so a failed assert can't leave it registered for
    // other tests.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    auto logger = std::make_shared<spdlog::logger>("zephra_desktop::boot", sink);
    spdlog::register_logger(logger);
    AnswerLog log;
    handle_recovery_answer(
        {Kind::Ok, ""}, [] { return std::expected<void, std::string>(std::unexpect, "disk full"); },
        log.actions());
    // A failed save shows the failure dialog first; exit with code 1 follows only when that
    // dialog's close callback runs.
    EXPECT_EQ(log.events, std::vector<std::string>{"save failure shown"}) << "exit waits for the dialog";
    ASSERT_TRUE(log.close_save_failure);
    log.close_save_failure();
    EXPECT_EQ(log.events, (std::vector<std::string>{"save failure shown", "exit 1"}));
    auto records = sink->last_formatted();
    spdlog::drop("zephra_desktop::boot");
    // Exactly one record: the error line carrying the save's message.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("[error] resource recovery failed: disk full"), std::string::npos)
        << records[0];
}

}  // namespace
}  // namespace zephra_desktop::boot
