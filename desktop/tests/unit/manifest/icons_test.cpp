/*
 * Checks the icon files the build drew. Each standalone PNG is decoded and checked for its side
 * and a few sample pixels, and so is each PNG stored inside the ICO and ICNS containers; any
 * 32-pixel image must match the window icon's pixel table byte for byte. decode_png walks the PNG
 * chunks, checks each CRC with libdeflate, joins the IDAT bodies, inflates the zlib stream and
 * strips the per-row filter byte. It reports through gtest ASSERTs inside a void function, so a
 * fatal failure only returns from decode_png, and every caller checks HasFatalFailure before
 * reading the Image.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <vector>

#include "manifest/application_context.h"
#include "support/source_dir.h"

namespace zephra_desktop::manifest {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The icons the build drew.
std::filesystem::path icon_dir() {
    return testing::manifest_icon_dir();
}

// A file that cannot be opened gives an empty vector rather than an exception, so the later size
// assertions are what report it.
Bytes read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Big-endian, as PNG and ICNS store lengths: bytes 00 00 01 0D give 269.
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
// Little-endian, as the ICO directory stores its fields; le32 joins two le16 halves, so bytes 10
// 00 00 00 give 16.
std::uint32_t le16(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8;
}
std::uint32_t le32(const std::uint8_t* p) {
    return le16(p) | le16(p + 2) << 16;
}

// A decoded image, with rgba holding width*height*4 bytes in row-major order and the filter bytes
// already removed.
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Bytes rgba;
};

// Reads an 8-bit RGBA, non-interlaced PNG, checking every chunk's CRC; fails the test on anything else.
void decode_png(const std::uint8_t* data, std::size_t size, Image& image) {
    static const std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    // The 8-byte PNG signature must come first; chunk parsing starts right after it.
    ASSERT_GE(size, 8u);
    ASSERT_TRUE(std::equal(kSignature, kSignature + 8, data));
    Bytes idat;
    bool ended = false;
    std::size_t at = 8;
    bool first = true;
    // Each chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, which is where the
    // 12 bytes of overhead in the bounds checks come from.
    while (at < size && !ended) {
        ASSERT_LE(at + 12, size);
        const std::uint32_t length = be32(data + at);
        ASSERT_LE(at + 12 + length, size);
        const std::string type(reinterpret_cast<const char*>(data + at + 4), 4);
        const std::uint8_t* body = data + at + 8;
        // The CRC covers the type and the body but not the length. This is an EXPECT, so a bad CRC
        // is reported and decoding still goes on.
        EXPECT_EQ(be32(body + length), libdeflate_crc32(0, data + at + 4, length + 4)) << type;
        // The first chunk must be a 13-byte IHDR, which gives width and height at body offsets 0
        // and 4.
        if (first) {
            ASSERT_EQ(type, "IHDR");
            ASSERT_EQ(length, 13u);
            image.width = be32(body);
            image.height = be32(body + 4);
            EXPECT_EQ(body[8], 8);   // depth
            EXPECT_EQ(body[9], 6);   // RGBA
            EXPECT_EQ(body[12], 0);  // not interlaced
            first = false;
        } else if (type == "IDAT") {
            // Image data may be split over several IDAT chunks, and the zlib stream runs across
            // them, so the bodies are joined before inflating.
            idat.insert(idat.end(), body, body + length);
        } else if (type == "IEND") {
            // Other chunk types are skipped. IEND stops the loop, and the check after the loop
            // then rejects any bytes left after it.
            ended = true;
        }
        at += 12 + length;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(at, size);

    // Each scanline is one filter byte plus width*4 bytes: a 32-pixel image gives 129 bytes per
    // row and 4128 bytes in all.
    const std::size_t stride = static_cast<std::size_t>(image.width) * 4;
    Bytes raw((stride + 1) * image.height);
    libdeflate_decompressor* d = libdeflate_alloc_decompressor();
    std::size_t produced = 0;
    const auto result =
        libdeflate_zlib_decompress(d, idat.data(), idat.size(), raw.data(), raw.size(), &produced);
    libdeflate_free_decompressor(d);
    ASSERT_EQ(result, LIBDEFLATE_SUCCESS);
    // The inflated size must fill the buffer exactly, so a short stream fails here.
    ASSERT_EQ(produced, raw.size());
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // Only filter type 0 is accepted because nothing here undoes PNG filters, so each row can
        // be copied straight into rgba.
        ASSERT_EQ(raw[y * (stride + 1)], 0) << "row " << y << " uses a filter";
        const auto row = raw.begin() + static_cast<std::ptrdiff_t>(y * (stride + 1) + 1);
        image.rgba.insert(image.rgba.end(), row, row + static_cast<std::ptrdiff_t>(stride));
    }
}

// Copied into Bytes so it can be compared with Image::rgba by EXPECT_EQ.
Bytes window_icon() {
    return Bytes(window_icon_pixels().begin(), window_icon_pixels().end());
}

TEST(IconFiles, PngsHaveTheirSizesAndThe32PixelOneIsTheWindowIcon) {
    struct Case {
        std::string_view name;
        std::uint32_t side;
    };
    // The bundle's files, then the icon theme's (installed under share/icons/hicolor).
    for (const Case& c :
         {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256},
          Case{"theme/16x16.png", 16}, Case{"theme/32x32.png", 32}, Case{"theme/48x48.png", 48},
          Case{"theme/64x64.png", 64}, Case{"theme/128x128.png", 128}, Case{"theme/256x256.png", 256}}) {
        SCOPED_TRACE(c.name);
        const Bytes file = read_file(icon_dir() / c.name);
        Image image;
        decode_png(file.data(), file.size(), image);
        // decode_png's ASSERTs only returned from that helper, so the test stops here instead of
        // reading a partial Image.
        if (HasFatalFailure())
            return;
        EXPECT_EQ(image.width, c.side);
        EXPECT_EQ(image.height, c.side);
        if (c.side == 32) {
            EXPECT_EQ(image.rgba, window_icon());
        }
        // Same drawing at every size: transparent corners, cyan beside the mark, a white centre.
        auto pixel = [&](std::uint32_t x, std::uint32_t y) {
            const auto at = image.rgba.begin() + static_cast<std::ptrdiff_t>((y * image.width + x) * 4);
            return Bytes(at, at + 4);
        };
        EXPECT_EQ(pixel(0, 0), (Bytes{0, 0, 0, 0}));
        EXPECT_EQ(pixel(c.side - 1, c.side - 1), (Bytes{0, 0, 0, 0}));
        // The cyan sample sits at one eighth across on the middle row: for a side of 16 that is
        // (2, 8), and for 256 it is (32, 128).
        EXPECT_EQ(pixel(c.side / 8, c.side / 2), (Bytes{0, 209, 250, 255}));
        EXPECT_EQ(pixel(c.side / 2, c.side / 2), (Bytes{255, 255, 255, 255}));
    }
}

TEST(IconFiles, IcoDirectoryPointsAtPngImagesOfItsSizes) {
    const Bytes file = read_file(icon_dir() / "icon.ico");
    // The 6-byte ICO header holds a reserved zero, type 1 and the entry count, followed by one
    // 16-byte directory entry per image.
    ASSERT_GE(file.size(), 6u);
    EXPECT_EQ(le16(file.data()), 0u);
    EXPECT_EQ(le16(file.data() + 2), 1u);  // icon
    const std::uint32_t count = le16(file.data() + 4);
    ASSERT_GE(count, 2u);
    ASSERT_GE(file.size(), 6 + 16 * count);
    std::vector<std::uint32_t> sides;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* entry = file.data() + 6 + 16 * i;
        // A width byte of 0 means 256 pixels, so a 256-pixel entry stores 0 and this maps it back.
        const std::uint32_t side = entry[0] == 0 ? 256 : entry[0];
        // Height must equal width, with 1 colour plane and 32 bits per pixel.
        EXPECT_EQ(entry[1], entry[0]);
        EXPECT_EQ(le16(entry + 4), 1u);
        EXPECT_EQ(le16(entry + 6), 32u);
        const std::uint32_t length = le32(entry + 8);
        const std::uint32_t offset = le32(entry + 12);
        // The sum is taken in 64 bits so that a large offset plus length cannot wrap past the file
        // size.
        ASSERT_LE(std::uint64_t{offset} + length, file.size());
        Image image;
        decode_png(file.data() + offset, length, image);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(image.width, side);
        EXPECT_EQ(image.height, side);
        if (side == 32) {
            EXPECT_EQ(image.rgba, window_icon());
        }
        sides.push_back(side);
    }
    // Any entry count of two or more passes, as long as the 32- and 256-pixel images are among the
    // entries.
    EXPECT_NE(std::find(sides.begin(), sides.end(), 32u), sides.end());
    EXPECT_NE(std::find(sides.begin(), sides.end(), 256u), sides.end());
}

TEST(IconFiles, IcnsHeaderCoversItsPngMembers) {
    const Bytes file = read_file(icon_dir() / "icon.icns");
    ASSERT_GE(file.size(), 8u);
    // An ICNS file starts with the magic "icns" and a big-endian total length that covers the
    // whole file, header included.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "icns");
    EXPECT_EQ(be32(file.data() + 4), file.size());
    // Maps each expected member type to its side; any type not listed fails the test.
    const std::map<std::string, std::uint32_t> kSides = {{"ic07", 128}, {"ic08", 256}, {"ic09", 512},
                                                         {"ic11", 32},  {"ic12", 64},  {"ic13", 256},
                                                         {"ic14", 512}};
    std::size_t at = 8;
    std::set<std::string> seen;
    while (at < file.size()) {
        ASSERT_LE(at + 8, file.size());
        const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at),
                               file.begin() + static_cast<std::ptrdiff_t>(at + 4));
        const std::uint32_t length = be32(file.data() + at + 4);
        // Each member's length includes its own 8-byte header, so the PNG body is length - 8 bytes
        // starting at at + 8.
        ASSERT_GE(length, 8u);
        ASSERT_LE(at + length, file.size());
        ASSERT_TRUE(kSides.contains(type)) << type;
        Image image;
        decode_png(file.data() + at + 8, length - 8, image);
        if (HasFatalFailure())
            return;
        EXPECT_EQ(image.width, kSides.at(type)) << type;
        if (image.width == 32) {
            EXPECT_EQ(image.rgba, window_icon());
        }
        seen.insert(type);
        at += length;
    }
    EXPECT_EQ(at, file.size());
    // The set drops repeated types, so equal sizes mean every one of the seven listed types
    // appeared at least once.
    EXPECT_EQ(seen.size(), kSides.size());
}

}  // namespace
}  // namespace zephra_desktop::manifest
