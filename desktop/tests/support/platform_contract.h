/*
 * Defines a gtest typed suite, parameterised on a backend driver, whose tests pin down how
 * platform::Platform behaves for cross-thread posting, loop exit, dialog answers, window-state
 * requests, the window-work queue, window lookup and thread refusal. The fixture owns one Driver
 * per test and reaches the platform and the event loop only through it. Each test runs on the
 * thread that built the driver, which the tests treat as the main thread. Waiting always goes
 * through the driver's spin_until, so a backend that never delivers fails the test instead of
 * hanging it.
 */
#pragma once
// What every backend of the platform layer promises, stated once and run on each backend: the fake
// (unit) and GTK on a display (integration), so that the fake the program's tests run on behaves as
// the real backend does.
//
// A driver gives the test its platform and does what only the backend's own test can do:
//   Driver()                          builds the platform on the calling (main) thread
//   platform::Platform& platform()
//   bool spin_until(std::function<bool()> done)
//                                     lets the main thread handle posted work until `done` holds
//                                     (false when it does not within a few seconds)
//   bool answer_message_ok()          presses the OK button of the message dialog on show
//   bool cancel_pick()                cancels the folder or save dialog on show
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

namespace zephra_desktop::testing {

// Fixture for every contract test. Driver is a member, so each test gets a freshly built platform,
// constructed on the thread gtest runs the test on.
template <class Driver>
class PlatformContract : public ::testing::Test {
  protected:
    platform::Platform& platform() { return driver_.platform(); }

    // Makes a hidden 320x240 window with the given label, then shows it. A failed create records a
    // non-fatal failure and returns null, so callers must assert the pointer. Showing is not
    // waited on: callers settle the window themselves.
    std::shared_ptr<platform::Window> visible_window(const std::string& label) {
        platform::WindowOptions options;
        options.label = label;
        options.title = "contract " + label;
        options.inner_size = {320, 240};
        // Created hidden and then shown explicitly, so show() itself is among the calls each test
        // exercises.
        options.visible = false;
        auto created = platform().create_window(options);
        EXPECT_TRUE(created) << created.error();
        if (!created)
            return nullptr;
        EXPECT_TRUE((*created)->show());
        return *created;
    }

    // Lets the loop run until the window has settled.
    bool settle(platform::Window& window) {
        // Owned through a shared_ptr so the callback stays valid if it fires after settle has
        // returned, for example after spin_until gave up.
        auto settled = std::make_shared<bool>(false);
        window.when_settled([settled] { *settled = true; });
        // False when the window has not settled within the driver's limit.
        return driver_.spin_until([&] { return *settled; });
    }

    Driver driver_;
};

// Declares the parameterised suite. The tests below attach to it and are named again in the
// registration at the end.
TYPED_TEST_SUITE_P(PlatformContract);

TYPED_TEST_P(PlatformContract, RunOnMainRunsATaskFromTheMainThreadAtOnce) {
    auto& platform = this->platform();
    // Precondition for the rest: the fixture's thread is the platform's main thread, so
    // run_on_main must take its inline path.
    ASSERT_TRUE(platform.is_main_thread());
    bool ran = false;
    bool on_main = false;
    ASSERT_TRUE(platform.run_on_main([&] {
        ran = true;
        on_main = platform.is_main_thread();
    }));
    EXPECT_TRUE(ran) << "the task ran before run_on_main returned";
    EXPECT_TRUE(on_main);
}

TYPED_TEST_P(PlatformContract, RunOnMainPostsFromOtherThreadsAndFailsOnceTheLoopHasEnded) {
    auto& platform = this->platform();
    std::vector<std::string> events;
    std::atomic<bool> ran{false};
    std::atomic<bool> ran_on_main{false};
    // Starts true so that, if the Ready callback never ran, the EXPECT_FALSE below still fails.
    bool ran_before_the_loop_took_it = true;
    // run blocks this thread inside the loop. The callback sees Ready and then the exit event, and
    // run returns the code given to exit.
    const int code = platform.run([&](platform::RunEvent event) {
        events.push_back(event == platform::RunEvent::Ready ? "ready" : "exit");
        if (event != platform::RunEvent::Ready)
            return;
        // The main thread is busy here, so a posted task cannot have run when the worker is done.
        std::thread worker([&] {
            EXPECT_FALSE(platform.is_main_thread());
            auto posted = platform.run_on_main([&] {
                ran = true;
                ran_on_main = platform.is_main_thread();
                // exit is called from inside the posted task, so the loop can only end after the
                // task ran; that ties the expected code 7 to the task.
                platform.exit(7);
            });
            EXPECT_TRUE(posted) << posted.error();
        });
        // While the main thread waits in join it cannot run the loop, so `ran` read now tells
        // whether run_on_main ran the task inline on the worker.
        worker.join();
        ran_before_the_loop_took_it = ran.load();
    });
    EXPECT_EQ(code, 7);
    EXPECT_FALSE(ran_before_the_loop_took_it) << "a task from another thread runs on the loop, not inline";
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));

    // After run has returned, posting must be refused from any thread and the task dropped.
    bool late_ran = false;
    std::thread late([&] {
        auto posted = platform.run_on_main([&] { late_ran = true; });
        // An ASSERT inside the worker only leaves this lambda; late_ran is still checked below.
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error(), "the event loop is no longer running");
    });
    late.join();
    auto from_main = platform.run_on_main([&] { late_ran = true; });
    ASSERT_FALSE(from_main) << "the main thread too";
    EXPECT_EQ(from_main.error(), "the event loop is no longer running");
    EXPECT_FALSE(late_ran);
}

// Also while the main thread is not inside the loop at that moment: the task waits for it.
TYPED_TEST_P(PlatformContract, ATaskPostedFromAnotherThreadRunsOnlyOnTheMainThread) {
    auto& platform = this->platform();
    std::atomic<int> runs{0};
    std::atomic<bool> ran_on_main{false};
    // The worker posts while the main thread is blocked in join, outside any loop.
    std::thread worker([&] {
        auto posted = platform.run_on_main([&] {
            ran_on_main = platform.is_main_thread();
            ++runs;
        });
        EXPECT_TRUE(posted) << posted.error();
    });
    worker.join();
    // Checked before any spinning: the main thread has not yet handled posted work, so a count
    // above zero means the task ran on the worker.
    EXPECT_EQ(runs.load(), 0) << "the task ran on the thread that posted it";
    // Once the task shows up, runs must be exactly 1, so it was neither lost nor run twice.
    ASSERT_TRUE(this->driver_.spin_until([&] { return runs.load() > 0; }));
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(runs.load(), 1);
}

TYPED_TEST_P(PlatformContract, ExitFromAnotherThreadEndsTheLoopWithItsCode) {
    auto& platform = this->platform();
    std::vector<std::string> events;
    std::thread worker;
    const int code = platform.run([&](platform::RunEvent event) {
        events.push_back(event == platform::RunEvent::Ready ? "ready" : "exit");
        // The worker is started inside the Ready callback and joined only after run returns, so
        // exit arrives from a non-main thread while the loop is running.
        if (event == platform::RunEvent::Ready)
            worker = std::thread([&] { platform.exit(3); });
    });
    worker.join();
    EXPECT_EQ(code, 3);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));
}

TYPED_TEST_P(PlatformContract, MessageDialogAnswersOnAnotherThreadAfterTheRequestReturned) {
    auto& platform = this->platform();
    // The answer callback runs on another thread, so every read and write of answer and
    // answered_on is under mutex.
    std::mutex mutex;
    std::optional<platform::MessageAnswer> answer;
    std::thread::id answered_on;
    platform.show_message(platform::MessageDialog{"title", "message", platform::MessageKind::Info, "",
                                                  std::nullopt, std::nullopt},
                          [&](platform::MessageAnswer given) {
                              std::lock_guard lock(mutex);
                              answer = given;
                              answered_on = std::this_thread::get_id();
                          });
    {
        std::lock_guard lock(mutex);
        EXPECT_FALSE(answer) << "the request returns before the user answers";
    }
    // The driver presses OK on the dialog now on show; it gives false when it cannot.
    ASSERT_TRUE(this->driver_.answer_message_ok());
    ASSERT_TRUE(this->driver_.spin_until([&] {
        std::lock_guard lock(mutex);
        return answer.has_value();
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(answer->kind, platform::MessageAnswer::Kind::Ok);
    // is_affirmative is asked with an empty second argument; an Ok answer must count as
    // affirmative with it.
    EXPECT_TRUE(platform::is_affirmative(*answer, ""));
    // The test thread is the main thread here, so differing ids show the answer came from
    // elsewhere.
    EXPECT_NE(answered_on, std::this_thread::get_id()) << "answers never run on the main thread";
}

TYPED_TEST_P(PlatformContract, PickDialogsAnswerOnAnotherThread) {
    auto& platform = this->platform();
    // The same steps run for the folder dialog and then the save dialog, each with fresh state in
    // its own scope.
    for (const bool save : {false, true}) {
        SCOPED_TRACE(save ? "save" : "folder");
        std::mutex mutex;
        bool answered = false;
        // Starts holding a location, so the EXPECT_FALSE below passes only if the cancelled dialog
        // actively answered with nullopt.
        std::optional<platform::PickedLocation> picked{platform::PickedLocation{"unset", std::nullopt}};
        std::thread::id answered_on;
        auto on_answer = [&](std::optional<platform::PickedLocation> location) {
            std::lock_guard lock(mutex);
            answered = true;
            picked = std::move(location);
            answered_on = std::this_thread::get_id();
        };
        if (save) {
            platform.save_file(platform::SaveDialog{"save", "name.json", {}, std::nullopt, std::nullopt},
                               on_answer);
        } else {
            platform.pick_folder(platform::FolderDialog{"folder", std::nullopt, std::nullopt}, on_answer);
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(answered) << "the request returns before the user answers";
        }
        // Cancels whichever of the two dialogs is on show.
        ASSERT_TRUE(this->driver_.cancel_pick());
        ASSERT_TRUE(this->driver_.spin_until([&] {
            std::lock_guard lock(mutex);
            return answered;
        }));
        std::lock_guard lock(mutex);
        EXPECT_FALSE(picked) << "a cancelled dialog gives nothing";
        EXPECT_NE(answered_on, std::this_thread::get_id());
    }
}

// A state request returns once asked; the window manager applies it later. The query made once the
// window has settled answers the state reached. Each fullscreen change is reported once, by then.
TYPED_TEST_P(PlatformContract, StateRequestsAnswerWithTheStateReachedOnceSettled) {
    auto window = this->visible_window("main");
    ASSERT_TRUE(window);
    ASSERT_TRUE(this->settle(*window));
    EXPECT_EQ(window->is_visible(), true);
    // Reports are stored with an empty name. After each case settles, every still-unnamed report
    // takes that case's name, which ties each fullscreen report to the request that caused it.
    auto reported = std::make_shared<std::vector<std::pair<std::string, bool>>>();
    // The listener owns a share of `reported`, so it stays valid for as long as it is attached.
    window->add_listener([reported](platform::Window&, platform::WindowEvent& event) {
        if (event.kind == platform::WindowEvent::Kind::FullscreenChanged)
            reported->emplace_back("", event.fullscreen);
    });
    using Request = std::function<platform::Result<void>()>;
    using Query = std::function<platform::Result<bool>()>;
    // A request, the query asked once the window has settled, and the value that query must give.
    struct Case {
        const char* name;
        Request request;
        Query query;
        bool reached;
    };
    // The cases share one window and run in order, each starting from the state the previous one
    // reached: "maximize a minimised window" relies on the minimize before it, and the final hide
    // leaves the window hidden.
    const std::vector<Case> cases = {
        {"maximize", [&] { return window->send_system_command(platform::SystemCommand::Maximize); },
         [&] { return window->is_maximized(); }, true},
        {"restore", [&] { return window->send_system_command(platform::SystemCommand::Restore); },
         [&] { return window->is_maximized(); }, false},
        {"fullscreen", [&] { return window->set_fullscreen(true); }, [&] { return window->is_fullscreen(); },
         true},
        {"leave fullscreen", [&] { return window->set_fullscreen(false); },
         [&] { return window->is_fullscreen(); }, false},
        {"minimize", [&] { return window->minimize(); }, [&] { return window->is_minimized(); }, true},
        {"unminimize", [&] { return window->unminimize(); }, [&] { return window->is_minimized(); }, false},
        {"minimize again", [&] { return window->minimize(); }, [&] { return window->is_minimized(); }, true},
        // The system menu's maximize shows a minimised window too.
        {"maximize a minimised window",
         [&] { return window->send_system_command(platform::SystemCommand::Maximize); },
         [&] { return window->is_minimized(); }, false},
        {"restore", [&] { return window->send_system_command(platform::SystemCommand::Restore); },
         [&] { return window->is_maximized(); }, false},
        {"hide", [&] { return window->hide(); }, [&] { return window->is_visible(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A request only has to be accepted; its effect is checked after settle.
        ASSERT_TRUE(c.request());
        ASSERT_TRUE(this->settle(*window));
        EXPECT_EQ(c.query(), c.reached);
        // For example, a FullscreenChanged(true) that arrives while "fullscreen" settles is named
        // "fullscreen"; one arriving during a later case would take that case's name and break the
        // final check.
        for (auto& report : *reported) {
            if (report.first.empty())
                report.first = c.name;
        }
    }
    // Only the two fullscreen cases may report, once each; a duplicate, or a report from maximize,
    // minimize or hide, changes the vector.
    EXPECT_EQ(*reported,
              (std::vector<std::pair<std::string, bool>>{{"fullscreen", true}, {"leave fullscreen", false}}));
}

// Window work runs one piece at a time in arrival order: a piece that arrives (from the loop, as a
// page's command does) while another waits for the window manager runs after it, and sees the state
// the first one reached.
TYPED_TEST_P(PlatformContract, WindowWorkArrivingDuringAStateWaitRunsAfterIt) {
    auto& platform = this->platform();
    auto window = this->visible_window("player");
    ASSERT_TRUE(window);
    ASSERT_TRUE(this->settle(*window));
    // Shared with the continuations, which may outlive a failed case.
    auto order = std::make_shared<std::vector<std::string>>();
    // Appends the label with the fullscreen state read at that moment: " fullscreen", " windowed",
    // or " gone" when the query gives an error.
    auto record = [order, window](const std::string& what) {
        auto fullscreen = window->is_fullscreen();
        order->push_back(what + (fullscreen ? (*fullscreen ? " fullscreen" : " windowed") : " gone"));
    };
    using Done = platform::WindowSystem::WorkDone;
    // Arrival queues a piece behind all pending pieces; Next is exercised in the third part below.
    constexpr auto kArrival = platform::WindowSystem::WorkOrder::Arrival;
    constexpr auto kNext = platform::WindowSystem::WorkOrder::Next;
    // First piece: asks for fullscreen, gets a second piece queued from the loop while that
    // request is pending, and finishes only once the window has settled.
    platform.queue_window_work(
        [&platform, window, order, record](Done done) {
            order->push_back("first starts");
            EXPECT_TRUE(window->set_fullscreen(true));
            // The second piece arrives through the loop while this one waits.
            std::thread sender([&platform, window, order, record] {
                EXPECT_TRUE(platform.run_on_main([&platform, window, order, record] {
                    order->push_back("second arrives");
                    platform.queue_window_work(
                        [window, record](Done second_done) {
                            record("second starts");
                            EXPECT_TRUE(window->set_fullscreen(false));
                            window->when_settled([record, second_done] {
                                record("second settled");
                                second_done();
                            });
                        },
                        kArrival);
                }));
            });
            // join waits only for the post, not for the posted task: the main thread is inside
            // this piece, so the loop runs that task later.
            sender.join();
            // done is called only from the settled callback, so the queue holds the second piece
            // until the fullscreen request has settled.
            window->when_settled([record, done] {
                record("first settled");
                done();
            });
        },
        kArrival);
    // Five entries: two plain marks and three records. The list is printed on failure.
    ASSERT_TRUE(this->driver_.spin_until([&] { return order->size() >= 5; }))
        << ::testing::PrintToString(*order);
    // "second arrives" before "first settled" shows the second piece was queued during the wait;
    // "second starts fullscreen" shows it ran after the first finished and saw its state.
    EXPECT_EQ(*order, (std::vector<std::string>{"first starts", "second arrives", "first settled fullscreen",
                                                "second starts fullscreen", "second settled windowed"}));

    // A piece that finishes at once still holds the next one until the window has settled.
    order->clear();
    // This piece calls done straight after its fullscreen request, with no settle callback.
    platform.queue_window_work(
        [window](Done done) {
            EXPECT_TRUE(window->set_fullscreen(true));
            done();
        },
        kArrival);
    // The window is windowed at this point, so "third starts windowed" would mean the queue did
    // not wait for the fullscreen request to settle.
    platform.queue_window_work(
        [record](Done done) {
            record("third starts");
            done();
        },
        kArrival);
    // Stops at the first entry; only the third piece records anything.
    ASSERT_TRUE(this->driver_.spin_until([&] { return !order->empty(); }));
    EXPECT_EQ(*order, (std::vector<std::string>{"third starts fullscreen"}));

    // A piece queued Next waits only for the piece that runs: it goes ahead of the waiting pieces,
    // behind those queued Next before it.
    order->clear();
    // Builds a piece that only appends its name and finishes at once.
    auto piece = [order](std::string name) {
        return [order, name = std::move(name)](Done done) {
            order->push_back(name);
            done();
        };
    };
    // Queues four pieces while it runs, in the order waiting, next, waiting, next, and finishes
    // only when its windowed request has settled.
    platform.queue_window_work(
        [&platform, window, order, piece](Done done) {
            order->push_back("running");
            EXPECT_TRUE(window->set_fullscreen(false));
            platform.queue_window_work(piece("first waiting"), kArrival);
            platform.queue_window_work(piece("first next"), kNext);
            platform.queue_window_work(piece("second waiting"), kArrival);
            platform.queue_window_work(piece("second next"), kNext);
            window->when_settled(done);
        },
        kArrival);
    ASSERT_TRUE(this->driver_.spin_until([&] { return order->size() >= 5; }))
        << ::testing::PrintToString(*order);
    // Queued as first waiting, first next, second waiting, second next; they must run as first
    // next, second next, first waiting, second waiting.
    EXPECT_EQ(*order, (std::vector<std::string>{"running", "first next", "second next", "first waiting",
                                                "second waiting"}));
}

TYPED_TEST_P(PlatformContract, WindowsAreFoundByLabelAndLabelsAreUnique) {
    auto& platform = this->platform();
    auto window = this->visible_window("main");
    ASSERT_TRUE(window);
    // window() gives back the same shared_ptr that creation returned, and null for an unknown
    // label.
    EXPECT_EQ(platform.window("main"), window);
    EXPECT_EQ(platform.window("player"), nullptr);
    ASSERT_EQ(platform.windows().size(), 1u);
    platform::WindowOptions again;
    again.label = "main";
    // All options but the label are left default, so the duplicate label alone must make creation
    // fail, with the label quoted in the error.
    auto second = platform.create_window(again);
    ASSERT_FALSE(second) << "a second window with the same label";
    EXPECT_EQ(second.error(), "a window with the label `main` already exists");
}

TYPED_TEST_P(PlatformContract, WindowCallsFromAnotherThreadAreRefused) {
    auto& platform = this->platform();
    auto window = this->visible_window("main");
    ASSERT_TRUE(window);
    // Every refusal must carry exactly this message.
    const std::string refused = "window calls must be made on the main thread";
    // From a worker thread, a creation, a query and four state requests must each be refused.
    std::thread worker([&] {
        auto created = platform.create_window(platform::WindowOptions{});
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), refused);
        auto visible = window->is_visible();
        ASSERT_FALSE(visible);
        EXPECT_EQ(visible.error(), refused);
        using Request = std::function<platform::Result<void>()>;
        const std::vector<Request> requests = {
            [&] { return window->hide(); },
            [&] { return window->set_fullscreen(true); },
            [&] { return window->send_system_command(platform::SystemCommand::Maximize); },
            [&] {
                return window->set_inner_size({200, 100});
            },
        };
        for (const auto& request : requests) {
            auto done = request();
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error(), refused);
        }
    });
    worker.join();
    // Back on the main thread the window is still shown, not fullscreen and not maximised, so none
    // of the refused requests took effect.
    EXPECT_EQ(window->is_visible(), true) << "nothing changed";
    EXPECT_EQ(window->is_fullscreen(), false);
    EXPECT_EQ(window->is_maximized(), false);
}

// Names all ten tests of the suite; instantiating the suite with a Driver type runs them on that
// backend.
REGISTER_TYPED_TEST_SUITE_P(PlatformContract, RunOnMainRunsATaskFromTheMainThreadAtOnce,
                            RunOnMainPostsFromOtherThreadsAndFailsOnceTheLoopHasEnded,
                            ATaskPostedFromAnotherThreadRunsOnlyOnTheMainThread,
                            ExitFromAnotherThreadEndsTheLoopWithItsCode,
                            MessageDialogAnswersOnAnotherThreadAfterTheRequestReturned,
                            PickDialogsAnswerOnAnotherThread,
                            StateRequestsAnswerWithTheStateReachedOnceSettled,
                            WindowWorkArrivingDuringAStateWaitRunsAfterIt,
                            WindowsAreFoundByLabelAndLabelsAreUnique, WindowCallsFromAnotherThreadAreRefused);

}  // namespace zephra_desktop::testing
