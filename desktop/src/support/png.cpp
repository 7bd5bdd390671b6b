/*
 * Builds a complete PNG in memory. It writes the signature, an IHDR chunk for 8-bit RGBA, one IDAT
 * chunk and an empty IEND chunk. The IDAT chunk holds every row, each prefixed with filter byte 0,
 * compressed as a single zlib stream by libdeflate.
 */
#include "support/png.h"

#include <libdeflate.h>

#include <memory>
#include <new>
#include <string_view>

namespace zephra_desktop::support {

namespace {

// Writes big-endian, as PNG stores every integer.
void put_u32(Bytes& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void put_chunk(Bytes& out, std::string_view type, ByteView data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the chunk type and data but not the length field, hence the start just after
    // it.
    const std::size_t start = out.size();
    out.insert(out.end(), type.begin(), type.end());
    out.insert(out.end(), data.begin(), data.end());
    put_u32(out, libdeflate_crc32(0, out.data() + start, out.size() - start));
}

// The image data stream: the filtered rows as one zlib stream.
Bytes compress_rows(ByteView raw, int level) {
    // Owns the compressor so that it is freed on return or when an exception leaves this function.
    std::unique_ptr<libdeflate_compressor, decltype(&libdeflate_free_compressor)> compressor(
        libdeflate_alloc_compressor(level), &libdeflate_free_compressor);
    if (!compressor)
        throw std::bad_alloc();
    Bytes stream(libdeflate_zlib_compress_bound(compressor.get(), raw.size()));
    // The bound always suffices, so the call cannot fail.
    stream.resize(
        libdeflate_zlib_compress(compressor.get(), raw.data(), raw.size(), stream.data(), stream.size()));
    return stream;
}

}  // namespace

Bytes encode_png(ByteView rgba, std::uint32_t width, std::uint32_t height, int level) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes header;
    put_u32(header, width);
    put_u32(header, height);
    header.insert(header.end(), {8, 6, 0, 0, 0});  // 8-bit RGBA, deflate, filter method 0, no interlace
    put_chunk(out, "IHDR", header);

    const std::size_t row = std::size_t{width} * 4;
    Bytes raw;
    // Each row gains one filter byte: a 2-pixel-wide, 3-row image has rows of 8 bytes and 27 raw
    // bytes in all.
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);  // filter type 0: the row as it is
        const auto begin = rgba.begin() + static_cast<std::ptrdiff_t>(y * row);
        raw.insert(raw.end(), begin, begin + static_cast<std::ptrdiff_t>(row));
    }
    put_chunk(out, "IDAT", compress_rows(raw, level));
    put_chunk(out, "IEND", {});
    return out;
}

}  // namespace zephra_desktop::support
