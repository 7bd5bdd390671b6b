/*
 * Tests for the platform's main-thread rule, the fake event loop, how message answers count as
 * yes, and the fake's dialogs. `run_on_main` runs its task at once when called on the main thread,
 * queues it when called from another thread until `run_posted` runs it, and returns false once the
 * loop has ended. `run` reports `Ready` and then `Exit` to its callback and returns the code given
 * to `exit`. `is_affirmative` counts `Ok`, `Yes` and a custom answer equal to the given label.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/dialogs.h"
#include "support/fake_platform.h"

namespace zephra_desktop::platform {
namespace {

using testing::FakePlatform;

TEST(MainThreadRule, RunsAtOnceOnMainPostsFromOthersAndFailsAfterTheLoop) {
    FakePlatform fake;
    std::vector<std::string> order;
    ASSERT_TRUE(fake.run_on_main([&] { order.push_back("main"); }));
    EXPECT_EQ(order, std::vector<std::string>{"main"});

    // The worker's call succeeds because it only queues the task, so `order` is touched on the
    // main thread alone, when `run_posted` runs it.
    std::thread([&] { ASSERT_TRUE(fake.run_on_main([&] { order.push_back("worker"); })); }).join();
    EXPECT_EQ(order.size(), 1u);  // queued, not run on the worker
    // `run_posted` returns how many queued tasks it ran: here the single task from the worker.
    EXPECT_EQ(fake.run_posted(), 1);
    EXPECT_EQ(order.back(), "worker");

    fake.end_loop();
    // After `end_loop` the task is refused and dropped, not queued, so `order` stays at 2.
    EXPECT_FALSE(fake.run_on_main([&] { order.push_back("late"); }));
    EXPECT_EQ(order.size(), 2u);
}

TEST(FakeLoop, RunEndsWithTheRequestedCodeAfterPostedWork) {
    FakePlatform fake;
    std::vector<RunEvent> events;
    std::thread worker;
    // At `Ready` the callback starts a worker that asks the main thread to call `exit(3)`; that
    // posted task ends `run`, which returns 3 after reporting `Exit`.
    int code = fake.run([&](RunEvent e) {
        events.push_back(e);
        if (e == RunEvent::Ready) {
            worker = std::thread([&] { (void)fake.run_on_main([&] { fake.exit(3); }); });
        }
    });
    // `worker` is assigned inside the callback, so it can be joined only after `run` has returned.
    worker.join();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::Exit}));
    // Once `run` has returned, posting fails just as it does after `end_loop`.
    EXPECT_FALSE(fake.run_on_main([] {}));
}

TEST(MessageAnswers, OnlyOkYesOrTheOkLabelAreAffirmative) {
    struct Case {
        MessageAnswer answer;
        bool yes;
    };
    // The label a `Custom` answer must equal to count as yes; any other custom label counts as no.
    const std::string ok = "重试";
    const Case cases[] = {
        {{MessageAnswer::Kind::Ok, ""}, true},         {{MessageAnswer::Kind::Yes, ""}, true},
        {{MessageAnswer::Kind::Custom, "重试"}, true}, {{MessageAnswer::Kind::Custom, "退出"}, false},
        {{MessageAnswer::Kind::Cancel, ""}, false},    {{MessageAnswer::Kind::No, ""}, false},
        {{MessageAnswer::Kind::Closed, ""}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_affirmative(c.answer, ok), c.yes)
            << static_cast<int>(c.answer.kind) << " " << c.answer.custom;
    }
}

TEST(FakeDialogs, AnswersArriveOffTheMainThread) {
    FakePlatform fake;
    fake.script_message_answer({MessageAnswer::Kind::Ok, ""});
    bool off_main = false;
    MessageDialog dialog;
    dialog.title = "t";
    // `off_main` is read as soon as `show_message` returns, so the fake has delivered the scripted
    // answer by then, on a thread other than the main one.
    fake.show_message(dialog, [&](MessageAnswer) { off_main = !fake.is_main_thread(); });
    EXPECT_TRUE(off_main);
    ASSERT_EQ(fake.messages.size(), 1u);
}

}  // namespace
}  // namespace zephra_desktop::platform
