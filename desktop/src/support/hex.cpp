/*
 * Turns bytes into lowercase hexadecimal text, two digits per byte with the high half first, and
 * decodes such text back from either case.
 */
#include "support/hex.h"

namespace zephra_desktop::support {

namespace {
constexpr char kDigits[] = "0123456789abcdef";
}  // namespace

void append_hex_lower(std::string& out, ByteView bytes) {
    const std::size_t at = out.size();
    // The string grows once to its final size and is then filled through a pointer: appending
    // three bytes to "ab" makes it eight characters long.
    out.resize(at + bytes.size() * 2);
    char* to = out.data() + at;
    for (std::uint8_t b : bytes) {
        *to++ = kDigits[b >> 4];
        *to++ = kDigits[b & 0x0f];
    }
}

std::string hex_lower(ByteView bytes) {
    std::string out;
    append_hex_lower(out, bytes);
    return out;
}

std::expected<Bytes, std::string> hex_decode(std::string_view text) {
    if (text.size() % 2 != 0) {
        return std::unexpected("odd number of hexadecimal digits");
    }
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int high = hex_digit_value(text[2 * i]);
        int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) {
            // The offset is that of the first bad character in the pair: "0g" reports 1, "g0"
            // reports 0.
            std::size_t at = high < 0 ? 2 * i : 2 * i + 1;
            return std::unexpected("invalid hexadecimal character at offset " + std::to_string(at));
        }
        // For "a5", high is 10 and low is 5, giving 10 << 4 | 5 = 165.
        out[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return out;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace zephra_desktop::support
