#pragma once
// The launch splash's look: where its logo and footer line go in a client area, and its colours.
// The splash module decides when the splash shows; a backend paints it with this geometry.
#include "platform/types.h"
#include "platform/window.h"

namespace zephra_desktop::platform {

// Where the splash's parts go in a client area of the given physical size at `dpi`.
struct SplashGeometry {
    int icon_side = 0;
    int icon_x = 0;
    int icon_y = 0;
    int font_height = 0;  // negative: a character height in pixels
    int text_left = 0;
    int text_top = 0;
    int text_right = 0;
    int text_bottom = 0;
};
inline constexpr Rgba kSplashBackground{20, 20, 20, 255};
inline constexpr Rgba kSplashText{161, 161, 161, 255};
inline constexpr int kSplashFontWeight = 500;
SplashGeometry splash_geometry(int client_width, int client_height, unsigned dpi,
                               const SplashContent& content);

}  // namespace zephra_desktop::platform
