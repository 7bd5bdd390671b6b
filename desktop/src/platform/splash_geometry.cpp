/*
 * Scales the splash's 96-dpi design values to the given dpi and places the logo and the footer
 * band in the client area.
 */
#include "platform/splash_geometry.h"

#include <algorithm>
#include <climits>

namespace zephra_desktop::platform {

SplashGeometry splash_geometry(int client_width, int client_height, unsigned dpi,
                               const SplashContent& content) {
    // A dpi below 96 counts as 96, so the splash never shrinks.
    const long long d = std::max(dpi, 96u);
    auto scaled = [&](long long value, long long per) {
        return static_cast<int>(std::clamp<long long>(value * d / per, INT_MIN, INT_MAX));
    };
    SplashGeometry g;
    g.icon_side = scaled(std::clamp(content.logo_size, 0, 128), 96);
    g.icon_x = (client_width - g.icon_side) / 2;
    g.icon_y = (client_height - g.icon_side) / 2;
    // Converts points to pixels and negates the result; 16 pt at 96 dpi gives -21.
    g.font_height = -scaled(std::max(content.font_points, 0), 72);
    const int margin = scaled(24, 96);
    g.text_left = margin;
    g.text_right = client_width - margin;
    g.text_top = client_height - scaled(80, 96);
    g.text_bottom = client_height - scaled(48, 96);
    return g;
}

}  // namespace zephra_desktop::platform
