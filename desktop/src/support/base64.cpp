/*
 * Converts bytes to base64 text and back, with the standard alphabet and "=" padding or the
 * URL-safe alphabet without padding. Encoding turns each 3-byte group into four symbols and
 * finishes with a shorter group for what remains. Decoding first checks the whole text against
 * strict rules and only then converts it. Reverse tables, built at compile time from each
 * alphabet, map a character to its 6-bit value or -1. Each public function only picks the alphabet
 * and the padding rule.
 */
#include "support/base64.h"

#include <array>

namespace zephra_desktop::support {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Every entry starts at -1 so that any character outside the alphabet reads as foreign; the 64
// alphabet characters then get their index.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table)
        entry = -1;
    for (int i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto kStandardValues = reverse(kStandard);
constexpr auto kUrlSafeValues = reverse(kUrlSafe);

std::string encode(ByteView bytes, const char* alphabet, bool pad) {
    const std::size_t whole = bytes.size() / 3;
    const std::size_t rest = bytes.size() - whole * 3;
    // The size is computed ahead of the loop, e.g. 5 bytes give whole 1 and rest 2: 8 characters
    // padded, 4 + 3 = 7 unpadded. The string is pre-filled with '=', so padding never has to be
    // written.
    std::string out(whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1), '=');
    char* to = out.data();
    const std::uint8_t* from = bytes.data();
    for (std::size_t n = 0; n < whole; ++n, from += 3, to += 4) {
        std::uint32_t group = std::uint32_t{from[0]} << 16 | std::uint32_t{from[1]} << 8 | from[2];
        to[0] = alphabet[group >> 18];
        to[1] = alphabet[(group >> 12) & 63];
        to[2] = alphabet[(group >> 6) & 63];
        to[3] = alphabet[group & 63];
    }
    if (rest > 0) {
        // Missing bytes count as zero, which leaves the unused low bits of the last symbol zero,
        // as decode demands.
        std::uint32_t group = std::uint32_t{from[0]} << 16 | (rest == 2 ? std::uint32_t{from[1]} << 8 : 0);
        to[0] = alphabet[group >> 18];
        to[1] = alphabet[(group >> 12) & 63];
        if (rest == 2) {
            to[2] = alphabet[(group >> 6) & 63];
        }
    }
    return out;
}

std::string invalid_symbol(std::string_view what, unsigned char symbol, std::size_t offset) {
    return "Invalid " + std::string(what) + " " + std::to_string(symbol) + ", offset " +
           std::to_string(offset) + ".";
}

// Decodes strictly: every character from the alphabet, padding only at the end and exactly as
// much as the encoder writes (`padded`) or none at all, and zero unused bits in the last symbol.
std::expected<Bytes, std::string> decode(std::string_view text, const std::array<std::int8_t, 256>& values,
                                         bool padded) {
    // The leading run of alphabet characters; everything after it may only be '='.
    std::size_t symbols = 0;
    while (symbols < text.size() && values[static_cast<unsigned char>(text[symbols])] >= 0)
        ++symbols;
    for (std::size_t i = symbols; i < text.size(); ++i) {
        if (text[i] != '=') {
            // A symbol after "=" makes that "=" the fault; any other character is foreign itself.
            bool symbol = values[static_cast<unsigned char>(text[i])] >= 0;
            std::size_t at = symbol ? symbols : i;
            return std::unexpected(invalid_symbol("symbol", static_cast<unsigned char>(text[at]), at));
        }
    }
    const std::size_t padding = text.size() - symbols;
    const std::size_t leftover = symbols % 4;
    // One symbol left over carries only 6 bits, too few for a byte, so no encoder produces it.
    if (leftover == 1)
        return std::unexpected("Invalid input length.");
    // "=" after a complete group of four is misplaced and is reported at the first '='.
    if (padding > 0 && leftover == 0) {
        return std::unexpected(invalid_symbol("symbol", '=', symbols));
    }
    // The padded form needs exactly 4 - leftover '=' (2 symbols left: "=="); the URL-safe form
    // takes none.
    const std::size_t wanted = padded && leftover != 0 ? 4 - leftover : 0;
    if (padding != wanted)
        return std::unexpected("Invalid padding");
    if (leftover != 0) {
        std::size_t last = symbols - 1;
        // Two symbols hold 12 bits for 1 byte, leaving 4 unused; three hold 18 bits for 2 bytes,
        // leaving 2.
        int unused_bits = leftover == 2 ? 0x0F : 0x03;
        if ((values[static_cast<unsigned char>(text[last])] & unused_bits) != 0) {
            return std::unexpected(
                invalid_symbol("last symbol", static_cast<unsigned char>(text[last]), last));
        }
    }

    // E.g. 7 symbols give 1 * 3 + (3 - 1) = 5 bytes.
    Bytes out(symbols / 4 * 3 + (leftover == 0 ? 0 : leftover - 1));
    auto value = [&](std::size_t i) {
        return static_cast<std::uint32_t>(values[static_cast<unsigned char>(text[i])]);
    };
    std::size_t o = 0;
    std::size_t i = 0;
    for (; i + 4 <= symbols; i += 4) {
        std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | value(i + 2) << 6 | value(i + 3);
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        out[o++] = static_cast<std::uint8_t>(group >> 8);
        out[o++] = static_cast<std::uint8_t>(group);
    }
    if (leftover != 0) {
        // The final partial group yields leftover - 1 bytes, the third symbol only when three are
        // left.
        std::uint32_t group = value(i) << 18 | value(i + 1) << 12 | (leftover == 3 ? value(i + 2) << 6 : 0);
        out[o++] = static_cast<std::uint8_t>(group >> 16);
        if (leftover == 3)
            out[o++] = static_cast<std::uint8_t>(group >> 8);
    }
    return out;
}

}  // namespace

std::string base64_encode(ByteView bytes) {
    return encode(bytes, kStandard, true);
}
std::expected<Bytes, std::string> base64_decode(std::string_view text) {
    return decode(text, kStandardValues, true);
}
std::string base64url_encode(ByteView bytes) {
    return encode(bytes, kUrlSafe, false);
}
std::expected<Bytes, std::string> base64url_decode(std::string_view text) {
    return decode(text, kUrlSafeValues, false);
}

}  // namespace zephra_desktop::support
