#pragma once
// Where the launch splash draws its logo and footer line, in physical pixels of the client area.
#include <cstdint>

#include "platform/window.h"

namespace zephra_desktop::platform::gtk {

struct SplashRect {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    bool operator==(const SplashRect&) const = default;
};

struct SplashLayout {
    SplashRect logo;  // a square; never more than 128 pixels at 96 dpi
    SplashRect text;  // the footer line's box: the text is centred in it and cut with an ellipsis
    int font_pixels = 0;
    bool operator==(const SplashLayout&) const = default;
};

inline constexpr Rgba kSplashBackground{20, 20, 20, 255};
inline constexpr Rgba kSplashText{161, 161, 161, 255};

// `dpi` below 96 counts as 96.
SplashLayout splash_layout(int client_width, int client_height, int dpi, const SplashContent& content);

}  // namespace zephra_desktop::platform::gtk
