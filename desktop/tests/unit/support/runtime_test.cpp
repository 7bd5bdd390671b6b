/*
 * Exercises the concurrency helpers: oneshot channels that can wait under a stop token or a clock
 * deadline, a ManualClock that tests advance by hand, Timer, fixed and growing ThreadPools, a
 * Runtime with two pools, a one-slot Permit and a FairMutex. Before advancing time, tests call
 * wait_for_sleepers so the sleeper has registered its deadline first. Where pool threads change
 * state on their own, tests poll with eventually. A Job pairs a stop-aware task with a callback
 * that runs when the task is refused or dropped.
 */
#include "support/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zephra_desktop::support {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversValueAcrossThreads) {
    auto [sender, receiver] = make_oneshot<std::string>();
    // The sender is moved into the thread, so send runs there while recv blocks here until the
    // value arrives.
    std::jthread producer([s = std::move(sender)]() mutable { EXPECT_TRUE(s.send("answer")); });
    auto value = receiver.recv();
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, "answer");
}

TEST(Oneshot, DroppedSenderReportsClosed) {
    auto [sender, receiver] = make_oneshot<bool>();
    // Moving the sender into a local that dies at the end of the lambda destroys it unsent, which
    // closes the channel.
    std::jthread dropper([s = std::move(sender)]() mutable { auto gone = std::move(s); });
    auto value = receiver.recv();
    ASSERT_FALSE(value.has_value());
    EXPECT_EQ(value.error(), RecvError::Closed);
}

TEST(Oneshot, SendToDroppedReceiverFails) {
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(sender.receiver_gone());
    EXPECT_FALSE(sender.send(1));
}

TEST(Oneshot, RecvCanBeCancelledAndTimedOut) {
    auto [sender, receiver] = make_oneshot<int>();
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    // Nothing is ever sent, so only the stop requested after 20ms ends this wait, with the
    // Cancelled error.
    auto cancelled = receiver.recv(stop.get_token());
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), RecvError::Cancelled);

    ManualClock clock;
    std::jthread advancer([&] {
        // The advance must come after the receiver sleeps: the deadline is read from clock.now()
        // on the main thread, and an earlier advance would push it to 10s and the wait would never
        // end.
        clock.wait_for_sleepers(1);
        clock.advance(5s);
    });
    auto timed_out = receiver.recv_until(clock, clock.now() + 5s);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error(), RecvError::Cancelled);

    // The channel still works after both waits gave up.
    EXPECT_TRUE(sender.send(7));
    EXPECT_EQ(receiver.try_recv().value(), 7);
}

TEST(ManualClockTest, SleepEndsOnlyWhenAdvancedPastDeadline) {
    ManualClock clock;
    std::atomic<bool> woke{false};
    std::jthread sleeper([&] {
        EXPECT_TRUE(sleep_for(clock, 30s));
        woke = true;
    });
    clock.wait_for_sleepers(1);
    // 29s leaves the 30s deadline unreached, and the short real sleep gives a wrongly woken
    // sleeper time to set woke before the check.
    clock.advance(29s);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(woke.load());
    clock.advance(1s);
    sleeper.join();
    EXPECT_TRUE(woke.load());
}

TEST(ManualClockTest, SleepIsCancelledByStopToken) {
    ManualClock clock;
    std::jthread sleeper([&](std::stop_token stop) { EXPECT_FALSE(sleep_for(clock, 1h, stop)); });
    clock.wait_for_sleepers(1);
    sleeper.request_stop();
    sleeper.join();
    EXPECT_EQ(clock.sleepers(), 0u);
}

TEST(SystemClockTest, CancelledSleepReturnsEarly) {
    std::stop_source stop;
    std::jthread canceller([&] {
        std::this_thread::sleep_for(20ms);
        stop.request_stop();
    });
    EXPECT_FALSE(sleep_for(system_clock(), 1h, stop.get_token()));
    EXPECT_TRUE(sleep_for(system_clock(), 1ms));
}

TEST(TimerTest, FiresOnceAfterDelayAndNotWhenCancelled) {
    ManualClock clock;
    std::atomic<int> fired{0};
    Timer timer(clock, 30s, [&] { ++fired; });
    Timer cancelled(clock, 30s, [&] { fired += 100; });
    // Both timers must be sleeping on the clock before the cancel and the advance, so that the
    // cancel meets a waiting timer and the advance reaches both deadlines.
    clock.wait_for_sleepers(2);
    cancelled.cancel();
    // Assigning an empty Timer destroys the cancelled one; had the cancel not held, fired would
    // end at 101 instead of 1.
    cancelled = Timer();
    clock.advance(30s);
    timer = Timer();  // joins the fired timer
    EXPECT_EQ(fired.load(), 1);
}

TEST(ThreadPoolTest, SpawnGivesResultsAndRunsEverything) {
    ThreadPool pool(3);
    std::vector<Receiver<int>> results;
    for (int i = 0; i < 50; ++i)
        results.push_back(pool.spawn([i] { return i * i; }));
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(results[i].recv().value(), i * i);

    std::atomic<int> count{0};
    auto done = pool.spawn([&] { ++count; });
    EXPECT_TRUE(done.recv().has_value());
    EXPECT_EQ(count.load(), 1);
}

TEST(ThreadPoolTest, DestructionFinishesQueuedTasks) {
    std::atomic<int> count{0};
    {
        // The pool is destroyed right after posting, while most tasks are still queued; the count
        // shows that its destructor runs all of them.
        ThreadPool pool(2);
        for (int i = 0; i < 100; ++i)
            pool.post([&] { ++count; });
    }
    EXPECT_EQ(count.load(), 100);
}

// Waits (ten seconds at most) until `done` holds.
bool eventually(const std::function<bool()>& done) {
    // 1000 checks 10ms apart give the ten seconds, and the check after the loop catches a
    // condition that became true during the last sleep.
    for (int i = 0; i < 1000; ++i) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// A task that waits until `gate` opens (or the pool stops) and counts itself in and out.
struct Gate {
    std::mutex mutex;
    std::condition_variable_any opened;
    bool open = false;
    std::atomic<int> waiting{0};
    std::atomic<int> done{0};

    std::function<void(std::stop_token)> task() {
        return [this](std::stop_token stop) {
            // Counted before the wait, so tests can tell when every task is running and blocked.
            ++waiting;
            std::unique_lock lock(mutex);
            // The stop_token overload of condition_variable_any wakes on open or on a stop
            // request, and done counts the task either way.
            opened.wait(lock, stop, [&] { return open; });
            ++done;
        };
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            // Set under the mutex so that a task between its check and its wait cannot miss the
            // notify.
            open = true;
        }
        opened.notify_all();
    }
};

TEST(BlockingPoolTest, GrowsForEveryWaitingTaskSoAQuickOneRunsAtOnce) {
    // A growing pool starts with no threads and holds at most 64 of them.
    auto pool = ThreadPool::growing(64, 10s);
    EXPECT_EQ(pool.size(), 0u);
    Gate gate;
    for (int i = 0; i < 12; ++i)
        ASSERT_TRUE(pool.post(Job{gate.task(), {}}));
    ASSERT_TRUE(eventually([&] { return gate.waiting == 12; }));
    // Each blocked task got its own thread rather than waiting in a queue.
    EXPECT_EQ(pool.size(), 12u);
    // Twelve tasks wait; one more still gets a thread of its own.
    EXPECT_EQ(pool.spawn([] { return 7; }).recv().value(), 7);
    EXPECT_EQ(gate.done.load(), 0);
    gate.release();
    ASSERT_TRUE(eventually([&] { return gate.done == 12; }));
    // Idle threads take the next tasks instead of new ones starting.
    ASSERT_TRUE(eventually([&] { return pool.idle() == pool.size(); }));
    const auto threads = pool.size();
    for (int i = 0; i < 5; ++i)
        EXPECT_TRUE(pool.spawn([] {}).recv().has_value());
    EXPECT_EQ(pool.size(), threads);
}

TEST(BlockingPoolTest, BeyondTheLimitTasksQueueAndIdleThreadsEnd) {
    auto pool = ThreadPool::growing(3, 50ms);
    Gate gate;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(pool.post(Job{gate.task(), {}}));
    ASSERT_TRUE(eventually([&] { return gate.waiting == 3; }));
    // Two of the five tasks wait in the queue, because the pool stops growing at three.
    EXPECT_EQ(pool.size(), 3u);
    gate.release();
    ASSERT_TRUE(eventually([&] { return gate.done == 5; }));
    // With nothing to do, every thread ends after the idle time.
    EXPECT_TRUE(eventually([&] { return pool.size() == 0; }));
    EXPECT_EQ(pool.spawn([] { return 1; }).recv().value(), 1);
}

// Shutdown: queued tasks are dropped (their `dropped` runs, `run` never does), running ones see the
// stop, later posts are refused; both pool shapes.
TEST(BlockingPoolTest, ShutdownDropsQueuedTasksAndStopsRunningOnes) {
    for (bool growing : {true, false}) {
        SCOPED_TRACE(growing ? "growing" : "fixed");
        // One thread in each shape, so the gated task holds it and the next three posts can only
        // queue.
        auto pool = growing ? ThreadPool::growing(1, 10s) : ThreadPool(1);
        Gate gate;  // never opened: only the stop ends the running task
        std::atomic<int> ran{0};
        std::atomic<int> dropped{0};
        ASSERT_TRUE(pool.post(Job{gate.task(), [&] { ++dropped; }}));
        ASSERT_TRUE(eventually([&] { return gate.waiting == 1; }));
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(pool.post(Job{[&](std::stop_token) { ++ran; }, [&] { ++dropped; }}));

        // shutdown returns true when every thread ended within the timeout; the gated task ends
        // only because its wait sees the stop.
        EXPECT_TRUE(pool.shutdown(10s));
        EXPECT_EQ(gate.done.load(), 1);
        EXPECT_EQ(ran.load(), 0);
        EXPECT_EQ(dropped.load(), 3);
        EXPECT_EQ(pool.size(), 0u);
        EXPECT_TRUE(pool.stop_token().stop_requested());

        EXPECT_FALSE(pool.post(Job{[&](std::stop_token) { ++ran; }, [&] { ++dropped; }}));
        EXPECT_EQ(dropped.load(), 4);
        auto refused = pool.spawn([] { return 1; });
        // A spawn after shutdown gives a Receiver that reports Closed instead of a result.
        EXPECT_EQ(refused.recv().error(), RecvError::Closed);
    }
}

TEST(BlockingPoolTest, ShutdownReportsATaskThatIgnoresTheStop) {
    auto pool = ThreadPool::growing(4, 10s);
    std::latch started(1);
    std::latch release(1);
    // A plain callable without a stop_token is accepted too; this one blocks on the latch and
    // never looks at the stop.
    ASSERT_TRUE(pool.post([&] {
        started.count_down();
        release.wait();
    }));
    started.wait();
    // The 20ms timeout passes while the task still runs, so shutdown returns false and its thread
    // is still counted.
    EXPECT_FALSE(pool.shutdown(20ms));
    EXPECT_EQ(pool.size(), 1u);
    release.count_down();
    EXPECT_TRUE(pool.shutdown(10s));
}

TEST(RuntimeTest, ShutdownCoversBothPools) {
    Runtime runtime(2, 8, 10s);
    Gate gate;
    std::atomic<int> dropped{0};
    // There is one gated task in each pool, so shutdown must stop both before done reaches two.
    ASSERT_TRUE(runtime.pool(Pool::Blocking).post(Job{gate.task(), {}}));
    ASSERT_TRUE(runtime.pool(Pool::Worker).post(Job{gate.task(), {}}));
    ASSERT_TRUE(eventually([&] { return gate.waiting == 2; }));
    EXPECT_TRUE(runtime.shutdown(10s));
    EXPECT_EQ(gate.done.load(), 2);
    EXPECT_FALSE(runtime.workers().post(Job{[](std::stop_token) {}, [&] { ++dropped; }}));
    EXPECT_FALSE(runtime.blocking().post(Job{[](std::stop_token) {}, [&] { ++dropped; }}));
    EXPECT_EQ(dropped.load(), 2);
}

TEST(PermitTest, SecondTryFailsUntilGuardReleased) {
    Permit permit;
    {
        auto first = permit.try_acquire();
        ASSERT_TRUE(first.has_value());
        EXPECT_FALSE(permit.try_acquire().has_value());
        auto moved = std::move(*first);
        first.reset();  // a moved-from guard gives nothing back
        // The slot is still held by moved, which gives it back at the end of the block.
        EXPECT_FALSE(permit.try_acquire().has_value());
    }
    EXPECT_TRUE(permit.try_acquire().has_value());
    EXPECT_EQ(permit.available(), 1u);
}

TEST(PermitTest, ExactlyOneOfManyRacersWins) {
    Permit permit;
    std::atomic<int> winners{0};
    std::latch start(16);
    std::latch tried(16);
    std::latch release(1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
        // The start latch releases all sixteen threads together so they race, and the winner keeps
        // its guard until every thread has tried, so no loser can succeed after an early release.
        threads.emplace_back([&] {
            start.arrive_and_wait();
            auto guard = permit.try_acquire();
            if (guard)
                ++winners;
            tried.count_down();
            if (guard)
                release.wait();
        });
    }
    tried.wait();
    release.count_down();
    threads.clear();
    EXPECT_EQ(winners.load(), 1);
    EXPECT_EQ(permit.available(), 1u);
}

TEST(FairMutexTest, WaitersAreServedInArrivalOrder) {
    FairMutex mutex;
    mutex.lock();
    std::vector<int> order;
    std::mutex order_mutex;
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 5; ++i) {
        waiters.emplace_back([&, i] {
            mutex.lock();
            {
                std::lock_guard lock(order_mutex);
                order.push_back(i);
            }
            mutex.unlock();
        });
        // Waiter i is queued before the next one arrives.
        while (mutex.waiting() != static_cast<std::size_t>(i + 1))
            std::this_thread::yield();
    }
    EXPECT_FALSE(mutex.try_lock());
    // Unlocking passes the lock to the waiters in queue order; clearing the vector joins them
    // before the order is checked.
    mutex.unlock();
    waiters.clear();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

TEST(FairMutexTest, CancelledWaiterLeavesTheQueue) {
    FairMutex mutex;
    mutex.lock();
    std::jthread quitter([&](std::stop_token stop) { EXPECT_FALSE(mutex.lock(stop)); });
    while (mutex.waiting() != 1)
        std::this_thread::yield();
    std::atomic<bool> got{false};
    std::jthread next([&] {
        mutex.lock();
        got = true;
        mutex.unlock();
    });
    while (mutex.waiting() != 2)
        std::this_thread::yield();
    quitter.request_stop();
    quitter.join();
    // The stopped waiter has left the queue, so the unlock goes to next rather than to a thread
    // that has gone.
    EXPECT_EQ(mutex.waiting(), 1u);
    mutex.unlock();
    next.join();
    EXPECT_TRUE(got.load());
    EXPECT_TRUE(mutex.try_lock());
    mutex.unlock();
}

}  // namespace
}  // namespace zephra_desktop::support
