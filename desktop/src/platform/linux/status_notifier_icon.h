#pragma once
// The tray icon's pixels as the StatusNotifier item carries them (status_notifier_icon.cpp).
#include <vector>

#include "support/bytes.h"

namespace zephra_desktop::platform {

// One icon image as the item protocol carries it: ARGB32 pixels in network byte order.
struct IconPixmap {
    int width = 0;
    int height = 0;
    support::Bytes argb;
};

// The icon images of a PNG file (its own size); empty when it is not a usable image.
std::vector<IconPixmap> icon_pixmaps_from_png(support::ByteView png);
// Non-premultiplied RGBA rows (from the top) as an item pixmap.
IconPixmap icon_pixmap_from_rgba(support::ByteView rgba, int width, int height);

}  // namespace zephra_desktop::platform
