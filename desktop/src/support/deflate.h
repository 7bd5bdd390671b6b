#pragma once
// Raw DEFLATE (RFC 1951, no zlib or gzip wrapper) through libdeflate.
#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "support/bytes.h"

namespace zephra_desktop::support {

struct InflateError {
    bool insufficient_space = false;  // the stream would produce more than the output holds
    std::string text;                 // the decompressor's description
};

// Inflates `input` into `output`; gives the number of bytes written. A stream that needs more room
// than `output` has reports insufficient_space without producing more.
std::expected<std::size_t, InflateError> inflate_raw(ByteView input, std::span<std::uint8_t> output);

// Compresses with the given level (0 to 12).
Bytes deflate_raw(ByteView input, int level = 6);

}  // namespace zephra_desktop::support
