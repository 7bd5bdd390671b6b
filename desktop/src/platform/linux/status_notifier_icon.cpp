/*
 * Turns the tray icon's PNG bytes into the pixmaps the item protocol carries. The PNG is decoded
 * with gdk-pixbuf and given an alpha channel. Its rows are then packed without their stride
 * padding, and each pixel's RGBA bytes are reordered to ARGB. A failed decode yields an empty list
 * and a warning; a successful 8-bit decode yields one image at the PNG's own size.
 */
#include "platform/linux/status_notifier_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>

#include "support/log.h"

namespace zephra_desktop::platform {

IconPixmap icon_pixmap_from_rgba(support::ByteView rgba, int width, int height) {
    IconPixmap pixmap{width, height, {}};
    const std::size_t pixels = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
    // Too few bytes or a non-positive size gives an empty pixmap (0×0, no pixels) rather than a
    // partial one.
    if (width <= 0 || height <= 0 || rgba.size() < pixels * 4)
        return IconPixmap{};
    pixmap.argb.resize(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
        const std::uint8_t* in = rgba.data() + i * 4;
        std::uint8_t* out = pixmap.argb.data() + i * 4;
        // Per pixel RGBA becomes ARGB: bytes {0x10, 0x20, 0x30, 0xFF} become {0xFF, 0x10, 0x20,
        // 0x30}.
        out[0] = in[3];
        out[1] = in[0];
        out[2] = in[1];
        out[3] = in[2];
    }
    return pixmap;
}

std::vector<IconPixmap> icon_pixmaps_from_png(support::ByteView png) {
    if (png.empty())
        return {};
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr)
        return {};
    std::vector<IconPixmap> out;
    GError* error = nullptr;
    const bool loaded = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                        gdk_pixbuf_loader_close(loader, &error);
    if (!loaded) {
        support::logger()->warn(
            "the tray icon is not a usable image: {}",
            error != nullptr && error->message != nullptr ? error->message : "unknown error");
        // With an error set, the loader is only unreferenced below; without one, it is closed
        // first, ignoring any further error.
        if (error != nullptr)
            g_error_free(error);
        else
            gdk_pixbuf_loader_close(loader, nullptr);
    } else if (GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader)) {
        // FALSE adds an alpha channel without keying any colour to transparent, so the copy always
        // has four channels.
        GdkPixbuf* rgba = gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0);
        // The byte-per-channel copy below needs 8 bits per sample; other depths yield no pixmap.
        if (rgba != nullptr && gdk_pixbuf_get_bits_per_sample(rgba) == 8) {
            const int width = gdk_pixbuf_get_width(rgba);
            const int height = gdk_pixbuf_get_height(rgba);
            const int stride = gdk_pixbuf_get_rowstride(rgba);
            const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
            support::Bytes packed;
            packed.reserve(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4);
            for (int y = 0; y < height; ++y) {
                // Rows are rowstride bytes apart but only width × 4 of them are pixels, so each
                // row is copied separately to drop the padding.
                const guint8* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
                packed.insert(packed.end(), row, row + static_cast<std::ptrdiff_t>(width) * 4);
            }
            out.push_back(icon_pixmap_from_rgba(packed, width, height));
        }
        if (rgba != nullptr)
            g_object_unref(rgba);
    }
    g_object_unref(loader);
    return out;
}

}  // namespace zephra_desktop::platform
