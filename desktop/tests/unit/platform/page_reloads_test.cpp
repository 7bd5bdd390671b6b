#include "platform/page_reloads.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace zephra_desktop::platform {

void PrintTo(PageReloads::Next next, std::ostream* out) {
    *out << (next == PageReloads::Next::LoadAgain ? "LoadAgain" : "Stop");
}

namespace {

using namespace std::chrono_literals;
using Clock = PageReloads::Clock;
using Next = PageReloads::Next;

const Clock::time_point kStart{1h};

// A page whose process ends at every load is loaded again 3 times, then stops; once stopped, every
// end keeps it so and starts its minute anew.
TEST(PageReloads, APageThatEndsAtEveryLoadIsLoadedAgainThreeTimesThenStops) {
    PageReloads reloads;
    EXPECT_EQ(reloads.span(), 60s);
    EXPECT_EQ(reloads.due(), std::nullopt);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(reloads.ended(kStart + i * 1s), Next::LoadAgain) << "end " << i + 1;
    EXPECT_FALSE(reloads.stopped());
    EXPECT_EQ(reloads.ended(kStart + 3s), Next::Stop);
    EXPECT_TRUE(reloads.stopped());
    EXPECT_EQ(reloads.due(), kStart + 63s);
    // Even once the reloads have left the span: a stopped page comes back by load_again only.
    EXPECT_EQ(reloads.ended(kStart + 70s), Next::Stop);
    EXPECT_EQ(reloads.due(), kStart + 130s);
}

// Ends no closer than the bound allows (a page that runs for a while between them) are loaded
// again every time.
TEST(PageReloads, EndsSpreadOverTheSpanAreLoadedAgainEveryTime) {
    PageReloads reloads;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(reloads.ended(kStart + i * 20s), Next::LoadAgain) << "end " << i + 1;
    EXPECT_FALSE(reloads.stopped());
}

// A page that stopped and is loaded again (it was due, its button, a new start) counts that load: if
// it ends again within the span of its last reloads it stops at once; after a calm span it is loaded
// again as before.
TEST(PageReloads, ALoadAfterTheStopCountsAsAReload) {
    PageReloads reloads;
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reloads.ended(kStart + i * 1s), Next::LoadAgain);
    ASSERT_EQ(reloads.ended(kStart + 3s), Next::Stop);
    reloads.load_again(kStart + 5s);  // asked for long before it was due
    EXPECT_FALSE(reloads.stopped());
    EXPECT_EQ(reloads.due(), std::nullopt);
    EXPECT_EQ(reloads.ended(kStart + 6s), Next::Stop);

    reloads.load_again(kStart + 100s);
    EXPECT_EQ(reloads.ended(kStart + 101s), Next::LoadAgain);
    EXPECT_EQ(reloads.ended(kStart + 102s), Next::LoadAgain);
    EXPECT_EQ(reloads.ended(kStart + 103s), Next::Stop);
    // A page that is not stopped has nothing to load again.
    PageReloads running;
    running.load_again(kStart);
    EXPECT_EQ(running.ended(kStart + 1s), Next::LoadAgain);
}

// A page whose process ends 2 s after every load, left to the rule for an hour: it is loaded again
// by itself whenever it is due, and no 60 s hold more than 3 loads after the first.
TEST(PageReloads, APageThatAlwaysEndsCostsAtMostThreeLoadsAMinuteForAsLongAsItLasts) {
    PageReloads reloads;
    std::vector<Clock::time_point> loads;  // every load after the first
    auto now = kStart;
    while (now < kStart + 1h) {
        now += 2s;
        if (reloads.ended(now) == Next::LoadAgain) {
            loads.push_back(now);
            continue;
        }
        ASSERT_TRUE(reloads.due());
        now = *reloads.due();
        reloads.load_again(now);
        loads.push_back(now);
    }
    for (std::size_t i = 0; i + 3 < loads.size(); ++i)
        EXPECT_GE(loads[i + 3] - loads[i], 60s) << "load " << i + 1;
    // About 3 loads every 66 s: it keeps coming back.
    EXPECT_GE(loads.size(), 160u);
}

// A shorter span given to the program holds for both the bound and the wait.
TEST(PageReloads, AGivenSpanRulesTheBoundAndTheWait) {
    PageReloads reloads(2500ms);
    EXPECT_EQ(reloads.span(), 2500ms);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(reloads.ended(kStart + i * 500ms), Next::LoadAgain);
    EXPECT_EQ(reloads.ended(kStart + 1500ms), Next::Stop);
    EXPECT_EQ(reloads.due(), kStart + 4s);
    reloads.load_again(kStart + 4s);
    // The reloads before the stop have left the span: the load that was due is the only one in it.
    EXPECT_EQ(reloads.ended(kStart + 4500ms), Next::LoadAgain);
    EXPECT_EQ(reloads.ended(kStart + 5s), Next::LoadAgain);
    EXPECT_EQ(reloads.ended(kStart + 5500ms), Next::Stop);
}

TEST(PageReloads, ASpanIsAWholePositiveNumberOfMillisecondsUpToADay) {
    struct Case {
        std::string text;
        std::optional<std::chrono::milliseconds> span;
    };
    const std::vector<Case> cases = {
        {"2500", 2500ms},
        {"1", 1ms},
        {"86400000", 24h},
        {"86400001", std::nullopt},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"", std::nullopt},
        {"5s", std::nullopt},
        {" 5", std::nullopt},
        {"1.5", std::nullopt},
        {"99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(page_reload_span_from(c.text), c.span) << '"' << c.text << '"';
    EXPECT_EQ(describe_span(60s), "60 s");
    EXPECT_EQ(describe_span(2500ms), "2500 ms");
}

// The local page shows its texts as text, whatever they hold, and reloads with a plain button.
TEST(StoppedPage, TheTextsAreEscapedAndTheButtonReloads) {
    const StoppedPageText text{"页面已停止响应 <b>", "Q & \"A\" 'x' </p><script>alert(1)</script>",
                               "重新加载</button>"};
    const std::string html = stopped_page_html(text);
    EXPECT_NE(html.find("<title>页面已停止响应 &lt;b&gt;</title>"), std::string::npos) << html;
    EXPECT_NE(html.find("<h1>页面已停止响应 &lt;b&gt;</h1>"), std::string::npos) << html;
    EXPECT_NE(
        html.find("<p>Q &amp; &quot;A&quot; &#39;x&#39; &lt;/p&gt;&lt;script&gt;alert(1)&lt;/script&gt;</p>"),
        std::string::npos)
        << html;
    EXPECT_NE(
        html.find("<button type=\"button\" autofocus onclick=\"location.reload()\">重新加载&lt;/button&gt;"
                  "</button>"),
        std::string::npos)
        << html;
    EXPECT_EQ(html.find("<script"), std::string::npos) << html;
    EXPECT_EQ(html.find("<b>"), std::string::npos) << html;
}

}  // namespace
}  // namespace zephra_desktop::platform
