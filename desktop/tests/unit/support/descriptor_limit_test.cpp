#include "support/descriptor_limit.h"

#include <gtest/gtest.h>

namespace zephra_desktop::support {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOneWithinTheCap) {
    struct Case {
        rlim_t soft;
        rlim_t hard;
        rlim_t raised;
    };
    for (const Case& c : {
             Case{1024, 4096, 4096},                          // the usual desktop pair, small hard limit
             Case{1024, 524288, kDescriptorLimitCap},         // systemd's hard limit
             Case{1024, RLIM_INFINITY, kDescriptorLimitCap},  // no hard limit
             Case{1024, 1024, 1024},                          // nothing to raise
             Case{4096, kDescriptorLimitCap, kDescriptorLimitCap},
             Case{100000, 200000, 100000},  // already past the cap: never lowered
             Case{100000, RLIM_INFINITY, 100000},
             Case{RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
             Case{0, 0, 0},
         }) {
        EXPECT_EQ(raised_descriptor_limit(c.soft, c.hard), c.raised) << c.soft << " / " << c.hard;
    }
}

// The process's own limit: lowered, then raised at "start" to what the pure rule gives, which is
// what descriptor_limit() then reports.
TEST(DescriptorLimit, RaisingSetsTheProcesssSoftLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptor_limit(), 256u);

    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error();
    EXPECT_EQ(*raised, raised_descriptor_limit(256, before.rlim_max));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, *raised);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(descriptor_limit(), *raised);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
}  // namespace zephra_desktop::support
