#pragma once
// PNG files of 8-bit RGBA images: the tray icon at run time and the icon files at build time.
#include <cstdint>

#include "support/bytes.h"

namespace zephra_desktop::support {

// A PNG file of an RGBA image: `rgba` holds `height` rows from the top, each `width` pixels of four
// bytes. Every row has filter type 0 and the image is not interlaced; `level` is the compression
// level (0 to 12).
Bytes encode_png(ByteView rgba, std::uint32_t width, std::uint32_t height, int level = 6);

}  // namespace zephra_desktop::support
