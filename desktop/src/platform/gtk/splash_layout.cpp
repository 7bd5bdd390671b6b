/*
 * Computes the splash's logo square and footer box from the client size and dpi: lengths meant for
 * 96 dpi are scaled by dpi/96, the font size in points by dpi/72, and the logo is centred in the
 * client area.
 */
#include "platform/gtk/splash_layout.h"

#include <algorithm>
#include <limits>

namespace zephra_desktop::platform::gtk {
namespace {

// a * b / c in whole pixels; the product saturates instead of overflowing.
int scaled(int a, int b, int c) {
    const std::int64_t product = static_cast<std::int64_t>(a) * b;
    const std::int64_t limit = std::numeric_limits<int>::max();
    // The product is capped at INT_MAX before dividing, so the result never wraps. For example,
    // 128 at 192 dpi gives 128*192/96 = 256.
    return static_cast<int>(std::min(product, limit) / c);
}

}  // namespace

SplashLayout splash_layout(int client_width, int client_height, int dpi, const SplashContent& content) {
    dpi = std::max(dpi, 96);
    const int side = scaled(std::clamp(content.logo_size, 0, 128), dpi, 96);
    SplashLayout layout;
    layout.logo.left = (client_width - side) / 2;
    layout.logo.top = (client_height - side) / 2;
    layout.logo.right = layout.logo.left + side;
    layout.logo.bottom = layout.logo.top + side;
    layout.text.left = scaled(24, dpi, 96);
    layout.text.right = client_width - scaled(24, dpi, 96);
    layout.text.top = client_height - scaled(80, dpi, 96);
    layout.text.bottom = client_height - scaled(48, dpi, 96);
    layout.font_pixels = scaled(std::max(content.font_points, 0), dpi, 72);
    return layout;
}

}  // namespace zephra_desktop::platform::gtk
