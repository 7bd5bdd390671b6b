// Geometry of the launch splash at different densities.
#include "platform/gtk/splash_layout.h"

#include <gtest/gtest.h>

namespace zephra_desktop::platform::gtk {
namespace {

TEST(SplashLayout, ScalesWithDensityAndCapsTheLogo) {
    struct Case {
        int width, height, dpi, logo, points;
        SplashLayout expected;
    };
    const Case cases[] = {
        // The default logo (150) is drawn at 128 pixels at 96 dpi.
        {800, 600, 96, 150, 16, {{336, 236, 464, 364}, {24, 520, 776, 552}, 21}},
        // 144 dpi: logo side 192; the text box ends 72 pixels above the bottom edge.
        {1200, 900, 144, 480, 10, {{504, 354, 696, 546}, {36, 780, 1164, 828}, 20}},
        {1200, 900, 144, 56, 18, {{558, 408, 642, 492}, {36, 780, 1164, 828}, 36}},
        // A density below 96 counts as 96.
        {801, 601, 72, 128, 16, {{336, 236, 464, 364}, {24, 521, 777, 553}, 21}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " @" << c.dpi << " logo " << c.logo);
        EXPECT_EQ(splash_layout(c.width, c.height, c.dpi, SplashContent{"text", c.logo, c.points}),
                  c.expected);
    }
}

TEST(SplashLayout, HugeDensitySaturatesInsteadOfOverflowing) {
    const auto layout = splash_layout(100, 100, 2'000'000'000, SplashContent{"", 128, 18});
    EXPECT_GT(layout.logo.right - layout.logo.left, 0);
    EXPECT_GT(layout.font_pixels, 0);
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
