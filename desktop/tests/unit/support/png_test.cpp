// The PNG writer's files, read back by libpng: the writer is not its own reference.
#include "support/png.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <png.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/deflate.h"

namespace zephra_desktop::support {
namespace {

struct Decoded {
    bool ok = false;
    std::string message;  // libpng's warning or error, if any
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t format = 0;  // as stored in the file
    std::vector<std::uint8_t> rgba;
};

// libpng's simplified reader: it checks every chunk's CRC and inflates the image data through zlib,
// and reports a warning (a damaged Adler-32 among them) as well as an error.
Decoded read_with_libpng(const Bytes& file) {
    Decoded decoded;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
        decoded.message = image.message;
        return decoded;
    }
    decoded.width = image.width;
    decoded.height = image.height;
    decoded.format = image.format;
    image.format = PNG_FORMAT_RGBA;
    decoded.rgba.resize(PNG_IMAGE_SIZE(image));
    decoded.ok = png_image_finish_read(&image, nullptr, decoded.rgba.data(), 0, nullptr) != 0 &&
                 image.warning_or_error == 0;
    decoded.message = image.message;
    png_image_free(&image);
    return decoded;
}

std::vector<std::uint8_t> random_pixels(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> pixels(count * 4);
    for (auto& byte : pixels)
        byte = static_cast<std::uint8_t>(random() & 0xFF);
    return pixels;
}

TEST(Png, LibpngReadsBackEveryPixel) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        int level;
    };
    const Case cases[] = {{1, 1, 6}, {3, 2, 6}, {37, 19, 0}, {37, 19, 6}, {37, 19, 12}, {256, 256, 12}};
    for (const Case& c : cases) {
        const auto pixels = random_pixels(std::size_t{c.width} * c.height, c.width * 31 + c.level);
        const Decoded decoded = read_with_libpng(encode_png(pixels, c.width, c.height, c.level));
        ASSERT_TRUE(decoded.ok) << c.width << "x" << c.height << " level " << c.level << ": "
                                << decoded.message;
        EXPECT_EQ(decoded.width, c.width);
        EXPECT_EQ(decoded.height, c.height);
        EXPECT_EQ(decoded.format, PNG_FORMAT_RGBA);  // 8-bit RGBA as written, nothing converted
        EXPECT_EQ(decoded.rgba, pixels) << c.width << "x" << c.height << " level " << c.level;
    }
}

TEST(Png, TheReaderNoticesADamagedChecksum) {
    const auto pixels = random_pixels(16 * 8, 7);
    const Bytes file = encode_png(pixels, 16, 8);
    ASSERT_TRUE(read_with_libpng(file).ok);

    // The last byte of the IHDR chunk's CRC-32 (signature 8, length and type 8, data 13, CRC 4).
    Bytes bad_crc = file;
    bad_crc[8 + 8 + 13 + 3] ^= 1;
    EXPECT_FALSE(read_with_libpng(bad_crc).ok);

    // The last byte of the zlib stream's Adler-32, with the IDAT chunk's CRC-32 made right again, so
    // that only the Adler-32 is wrong. IDAT follows IHDR; IEND (12 bytes) ends the file.
    Bytes bad_adler = file;
    const std::size_t idat = 8 + 25;
    const std::size_t length = std::size_t{bad_adler[idat]} << 24 | std::size_t{bad_adler[idat + 1]} << 16 |
                               std::size_t{bad_adler[idat + 2]} << 8 | bad_adler[idat + 3];
    ASSERT_EQ(idat + 12 + length + 12, bad_adler.size());
    bad_adler[idat + 8 + length - 1] ^= 1;
    const std::uint32_t crc = libdeflate_crc32(0, bad_adler.data() + idat + 4, length + 4);
    for (int i = 0; i < 4; ++i)
        bad_adler[idat + 8 + length + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
    EXPECT_FALSE(read_with_libpng(bad_adler).ok);
}

TEST(Png, PngEncodingRoundTrips) {
    const std::uint8_t pixels[2 * 2 * 4] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto png = encode_png(pixels, 2, 2);
    // IHDR: 2 x 2, 8-bit RGBA.
    ASSERT_GE(png.size(), 33u);
    EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
    EXPECT_EQ(png[19], 2);
    EXPECT_EQ(png[23], 2);
    EXPECT_EQ(png[24], 8);
    EXPECT_EQ(png[25], 6);
    // IDAT holds a zlib stream of the filtered rows.
    const std::size_t idat = 33;
    EXPECT_EQ(std::string(png.begin() + idat + 4, png.begin() + idat + 8), "IDAT");
    const std::size_t length =
        (std::size_t{png[idat]} << 24) | (png[idat + 1] << 16) | (png[idat + 2] << 8) | png[idat + 3];
    support::ByteView stream(png.data() + idat + 8, length);
    std::uint8_t rows[18];
    auto inflated = support::inflate_raw(stream.subspan(2, stream.size() - 6), rows);
    ASSERT_TRUE(inflated);
    ASSERT_EQ(*inflated, 18u);
    EXPECT_EQ(rows[0], 0);
    EXPECT_EQ(rows[1], 1);
    EXPECT_EQ(rows[9], 0);
    EXPECT_EQ(rows[17], 16);
    EXPECT_EQ(std::string(png.end() - 8, png.end() - 4), "IEND");
}

}  // namespace
}  // namespace zephra_desktop::support
