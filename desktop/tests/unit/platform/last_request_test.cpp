#include "platform/last_request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

namespace zephra_desktop::platform {
namespace {

using namespace std::chrono_literals;

// What the backend does (asks, and reports from the window manager) and what the rule answers to
// each report: the state to ask for again, if any.
struct Step {
    enum class Kind { Ask, Report, Wait } kind;
    bool state;
    std::optional<bool> again;  // for a report
    std::chrono::seconds wait{};
};

Step ask(bool state) {
    return {Step::Kind::Ask, state, std::nullopt};
}
Step report(bool state, std::optional<bool> again = std::nullopt) {
    return {Step::Kind::Report, state, again};
}
Step wait(std::chrono::seconds span) {
    return {Step::Kind::Wait, false, std::nullopt, span};
}

// A report of a state that an earlier request asked for, while a later one asked otherwise, is asked
// back; a report in step with the requests, or that no request explains, is left as it is.
TEST(LastRequest, ALateGrantThatALaterRequestContradictedIsAskedBack) {
    constexpr bool on = true;
    constexpr bool off = false;
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"granted in time", {ask(on), report(on), ask(off), report(off)}},
        {"granted late after a later request asked otherwise, which the window manager takes too",
         {ask(on), ask(off), report(on, off), report(off)}},
        {"granted late, the later request dropped: asked again and granted",
         {ask(off), ask(on), report(off, on), report(on)}},
        {"a request for the state asked just before counts once",
         {ask(on), ask(on), ask(off), report(on, off)}},
        // Each report passes the requests ahead of it: a grant of any request but the last is asked
        // back, one that ends where the last asked does is not.
        {"a stream of requests",
         {ask(on), ask(off), ask(on), ask(off), report(on, off), report(off), report(on, off), report(off)}},
        {"the window manager's own changes stand", {report(on), report(off), report(on)}},
        // A change no request explains is the window manager's own; what was asked before it is behind
        // it, so a report of it later is the window manager's own too.
        {"a change of its own while a request waits", {ask(on), report(off), report(on), report(off)}},
        {"a long stream the window manager does not answer",
         [] {
             std::vector<Step> steps;
             for (std::size_t i = 0; i < 3 * LastRequest::kKept; ++i)
                 steps.push_back(ask(i % 2 == 0));
             steps.push_back(report(true, false));
             return steps;
         }()},
        // Two opposite requests the window manager took together change nothing it reports; its own
        // change to the first one's state, well after, stands.
        {"requests long unreported are forgotten", {ask(on), ask(off), wait(11s), report(on), report(off)}},
        {"a grant within the patience is still late", {ask(on), ask(off), wait(9s), report(on, off)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LastRequest requests;
        LastRequest::Clock::time_point now{};
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.kind == Step::Kind::Wait) {
                now += step.wait;
                continue;
            }
            if (step.kind == Step::Kind::Ask) {
                requests.asked(step.state, now);
                continue;
            }
            EXPECT_EQ(requests.reported(step.state, now), step.again) << "step " << i;
        }
    }
}

}  // namespace
}  // namespace zephra_desktop::platform
