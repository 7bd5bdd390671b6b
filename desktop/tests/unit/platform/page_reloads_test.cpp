#include "platform/page_reloads.h"

#include <gtest/gtest.h>

namespace zephra_desktop::platform {
namespace {

using namespace std::chrono_literals;
using Clock = PageReloads::Clock;

// A page whose process ends at every load is loaded again kPageReloadLimit times, then no more while
// those reloads lie within the span; once the oldest has left the span, one more is allowed.
TEST(PageReloads, APageThatEndsAtEveryLoadIsLoadedAgainOnlyUpToTheLimitWithinTheSpan) {
    PageReloads reloads;
    const Clock::time_point start{1h};
    for (int i = 0; i < kPageReloadLimit; ++i)
        EXPECT_TRUE(reloads.allow(start + i * 1s)) << "reload " << i + 1;
    EXPECT_FALSE(reloads.allow(start + 5s));
    // Refusals do not count: the span still runs from the first reload.
    EXPECT_FALSE(reloads.allow(start + kPageReloadSpan - 1ms));
    EXPECT_TRUE(reloads.allow(start + kPageReloadSpan));
    EXPECT_FALSE(reloads.allow(start + kPageReloadSpan + 500ms));
}

// A page whose process ends no more often than the limit allows within a span (a page that runs for a
// while between its ends) is loaded again every time.
TEST(PageReloads, EndsSpreadOverTheSpanAreLoadedAgainEveryTime) {
    PageReloads reloads;
    const Clock::time_point start{1h};
    for (int i = 0; i < 4 * kPageReloadLimit; ++i)
        EXPECT_TRUE(reloads.allow(start + i * (kPageReloadSpan / kPageReloadLimit))) << "crash " << i + 1;
}

}  // namespace
}  // namespace zephra_desktop::platform
