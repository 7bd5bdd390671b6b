/*
 * Tests for `splash_geometry`, which places the splash icon and its text box in a 900×700 area at
 * a given dpi. The expected values put the icon at the centre, for example (900 − 128) / 2 = 386
 * and (700 − 128) / 2 = 286. They scale the margins by dpi / 96, for example 24 at 96 dpi and 36
 * at 144 dpi.
 */
#include "platform/splash_geometry.h"

#include <gtest/gtest.h>

#include <string>

namespace zephra_desktop::platform {
namespace {

TEST(SplashGeometry, At96And144Dpi) {
    struct Case {
        unsigned dpi;
        int logo;
        SplashGeometry expected;
    };
    // At 96 dpi the side is at most 128, and at 144 dpi 192, the same limit times 1.5. The 150
    // logo is held to 128 and the 480 logo to 192. A dpi of 72 lays out like 96.
    const Case cases[] = {
        {96, 150, {128, 386, 286, -21, 24, 620, 876, 652}},
        {72, 100, {100, 400, 300, -21, 24, 620, 876, 652}},  // below 96 counts as 96
        {144, 128, {192, 354, 254, -32, 36, 580, 864, 628}},
        {144, 480, {192, 354, 254, -32, 36, 580, 864, 628}},  // the drawn logo is capped
    };
    for (const auto& c : cases) {
        SplashContent content{"text", c.logo, 16};
        auto g = splash_geometry(900, 700, c.dpi, content);
        const std::string name = std::to_string(c.dpi) + "/" + std::to_string(c.logo);
        EXPECT_EQ(g.icon_side, c.expected.icon_side) << name;
        EXPECT_EQ(g.icon_x, c.expected.icon_x) << name;
        EXPECT_EQ(g.icon_y, c.expected.icon_y) << name;
        EXPECT_EQ(g.font_height, c.expected.font_height) << name;
        EXPECT_EQ(g.text_left, c.expected.text_left) << name;
        EXPECT_EQ(g.text_top, c.expected.text_top) << name;
        EXPECT_EQ(g.text_right, c.expected.text_right) << name;
        EXPECT_EQ(g.text_bottom, c.expected.text_bottom) << name;
    }
}

// An extreme dpi or negative sizes must still give a positive icon and a negative font height, or
// zero for both when the content sizes are negative.
TEST(SplashGeometry, HugeDensityOrNegativeSizesStayInRange) {
    auto huge = splash_geometry(100, 100, 2'000'000'000u, SplashContent{"", 128, 18});
    EXPECT_GT(huge.icon_side, 0);
    EXPECT_LT(huge.font_height, 0);
    auto negative = splash_geometry(100, 100, 96, SplashContent{"", -5, -3});
    EXPECT_EQ(negative.icon_side, 0);
    EXPECT_EQ(negative.font_height, 0);
}

}  // namespace
}  // namespace zephra_desktop::platform
