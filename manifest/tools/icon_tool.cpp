// Writes the program's icon files (PNG, ICO, ICNS) into a folder, from the same drawing as the window
// icon table; given sizes, writes one PNG of each size ("<size>x<size>.png", the icon theme's files)
// instead. Run by the build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/icon_drawing.h"
#include "support/png.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace icon = zephra_desktop::manifest::icon;

// Writes the most significant byte first, as ICNS lengths need; put_u16_le and put_u32_le write
// the least significant byte first for the ICO header.
void put_u32_be(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
void put_u16_le(Bytes& out, std::uint16_t value) {
    out.push_back(static_cast<std::uint8_t>(value));
    out.push_back(static_cast<std::uint8_t>(value >> 8));
}
void put_u32_le(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}
// Copies exactly four bytes, so tag must point to at least four characters; the terminator of a
// literal such as "icns" is not written.
void put_tag(Bytes& out, const char* tag) {
    out.insert(out.end(), tag, tag + 4);
}

// An 8-bit RGBA PNG at the highest compression level: the files ship with the program.
Bytes icon_png(std::uint32_t size) {
    // Four bytes per pixel, so a side of 256 needs 262,144 bytes, which icon::draw fills before
    // encoding.
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(size) * size * 4);
    icon::draw(size, pixels.data());
    const auto file = zephra_desktop::support::encode_png(pixels, size, size, 12);
    return Bytes(file.begin(), file.end());
}

// An ICO whose images are PNG-encoded (read by Windows since Vista).
Bytes encode_ico() {
    Bytes ico;
    const std::uint32_t sizes[] = {16, 24, 32, 48, 64, 256};
    constexpr std::size_t kCount = std::size(sizes);
    std::vector<Bytes> images(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
        images[i] = icon_png(sizes[i]);
    // Six-byte header: a reserved zero word, the type, then the image count.
    put_u16_le(ico, 0);
    put_u16_le(ico, 1);  // icon
    put_u16_le(ico, static_cast<std::uint16_t>(kCount));
    // Image data starts after the header and one 16-byte directory entry per image: 6 + 16 × 6 =
    // 102 for the first PNG.
    std::uint32_t offset = 6 + 16 * kCount;
    for (std::size_t i = 0; i < kCount; ++i) {
        // Width and height are one byte each, so 256 is stored as 0; every other size fits
        // unchanged.
        const auto side = static_cast<std::uint8_t>(sizes[i] >= 256 ? 0 : sizes[i]);
        ico.insert(ico.end(), {side, side, 0, 0});
        put_u16_le(ico, 1);   // planes
        put_u16_le(ico, 32);  // bits per pixel
        put_u32_le(ico, static_cast<std::uint32_t>(images[i].size()));
        put_u32_le(ico, offset);
        // Each image follows the one before it, so entry i points at 102 plus the sizes of images
        // 0 to i-1; the loop below appends them in the same order.
        offset += static_cast<std::uint32_t>(images[i].size());
    }
    for (const Bytes& image : images)
        ico.insert(ico.end(), image.begin(), image.end());
    return ico;
}

// An ICNS of PNG members.
Bytes encode_icns() {
    Bytes icns;
    struct Member {
        const char* type;
        std::uint32_t size;
    };
    const Member members[] = {{"ic11", 32},  {"ic12", 64},  {"ic07", 128}, {"ic13", 256},
                              {"ic08", 256}, {"ic14", 512}, {"ic09", 512}};
    Bytes body;
    // Each member is its four-byte type, a big-endian length that counts those 8 header bytes,
    // then the PNG; the 256 and 512 images are each drawn twice for two types.
    for (const Member& member : members) {
        const Bytes png = icon_png(member.size);
        put_tag(body, member.type);
        put_u32_be(body, static_cast<std::uint32_t>(png.size() + 8));
        body.insert(body.end(), png.begin(), png.end());
    }
    put_tag(icns, "icns");
    // The file length counts the 8 bytes of the "icns" header as well as every member.
    put_u32_be(icns, static_cast<std::uint32_t>(body.size() + 8));
    icns.insert(icns.end(), body.begin(), body.end());
    return icns;
}

bool write_file(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // close flushes and sets failbit if that fails, so the returned state covers open, write and
    // close.
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s <output folder> [<size>...]\n", argv[0]);
        return 2;
    }
    std::vector<std::uint32_t> sizes;
    for (int i = 2; i < argc; ++i) {
        const std::string text = argv[i];
        // Short-circuit order keeps std::stoul off empty or non-digit text, so it cannot throw;
        // the four-digit limit allows sizes 1 through 9999.
        if (text.empty() || text.size() > 4 || text.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(text) == 0) {
            std::fprintf(stderr, "not an icon size: %s\n", argv[i]);
            return 2;
        }
        sizes.push_back(static_cast<std::uint32_t>(std::stoul(text)));
    }
    const std::filesystem::path folder = argv[1];
    std::error_code error;
    // An existing folder is no error; a failure to create one ends the run with code 1, while bad
    // arguments give code 2.
    std::filesystem::create_directories(folder, error);
    if (error) {
        std::fprintf(stderr, "cannot create %s: %s\n", folder.c_str(), error.message().c_str());
        return 1;
    }
    // With sizes given, only those PNGs are written and the ICO and ICNS are skipped.
    if (!sizes.empty()) {
        for (std::uint32_t size : sizes) {
            const auto path = folder / (std::to_string(size) + "x" + std::to_string(size) + ".png");
            if (!write_file(path, icon_png(size))) {
                std::fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
        }
        return 0;
    }
    // The 256 image is written as the double-density 128 file.
    const Bytes png32 = icon_png(32), png128 = icon_png(128), png256 = icon_png(256);
    const Bytes ico = encode_ico(), icns = encode_icns();
    const std::pair<const char*, const Bytes*> files[] = {{"32x32.png", &png32},
                                                          {"128x128.png", &png128},
                                                          {"128x128@2x.png", &png256},
                                                          {"icon.ico", &ico},
                                                          {"icon.icns", &icns}};
    for (const auto& [name, bytes] : files) {
        if (!write_file(folder / name, *bytes)) {
            std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
