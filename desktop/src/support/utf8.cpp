/*
 * Implements the UTF-8 and ASCII text helpers declared in support/utf8.h: validation, encoding of
 * one code point, white-space trimming, ASCII case folding and comparison, and percent coding.
 * utf8_sequence_length is the single well-formedness check that is_utf8 and trim_unicode build on,
 * and decode does no checks of its own, so it is only handed sequences that check has already
 * accepted. The two percent-encoding wrappers pass percent_sets::kComponent to the overloads of
 * support/percent_encoding.h.
 */
#include "support/utf8.h"
#include "support/hex.h"
#include "support/percent_encoding.h"

namespace zephra_desktop::support {

namespace {

// Matches the White_Space list documented in utf8.h; 0x85 and 0xA0 can only match after decoding a
// two-byte sequence, because a lone byte 0x85 or 0xA0 is no valid sequence.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Masks off the lead byte's marker bits and adds six bits per continuation byte; for example C3 A9
// gives (0x03 << 6) | 0x29 = 0xE9.
std::uint32_t decode(std::string_view sequence) {
    auto byte = [&](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(sequence[i]));
    };
    switch (sequence.size()) {
        case 1:
            return byte(0);
        case 2:
            return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
    }
}

bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

}  // namespace

// The lead byte fixes the length and a narrowed range for the second byte; the remaining bytes
// need only be continuations. For example E0 80 80 is refused because after E0 the second byte
// must be at least A0. C0, C1, F5 to FF and any stray continuation byte at the start reach the
// final else.
std::size_t utf8_sequence_length(std::string_view text) {
    if (text.empty())
        return 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char b0 = byte(0);
    if (b0 < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0)
            low = 0xA0;  // overlong below U+0800
        if (b0 == 0xED)
            high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0)
            low = 0x90;  // overlong below U+10000
        if (b0 == 0xF4)
            high = 0x8F;  // beyond U+10FFFF
    } else {
        return 0;
    }
    // The size check comes first, so a sequence cut short by the end of the text is refused before
    // any byte past the end is read.
    if (text.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF)
            return 0;
    }
    return length;
}

// Stops at the first ill-formed sequence, so one bad byte anywhere makes the whole text fail;
// empty text passes.
bool is_utf8(std::string_view text) {
    while (!text.empty()) {
        // Runs of ASCII are the common case.
        std::size_t ascii = 0;
        while (ascii < text.size() && static_cast<unsigned char>(text[ascii]) < 0x80)
            ++ascii;
        text.remove_prefix(ascii);
        if (text.empty())
            break;
        std::size_t length = utf8_sequence_length(text);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

void append_utf8(std::string& out, char32_t code_point) {
    const auto cp = static_cast<std::uint32_t>(code_point);
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Trimming at each end stops at the first sequence that is not well-formed or is not white space,
// so invalid bytes are kept and stop the trim.
std::string_view trim_unicode(std::string_view text) {
    while (!text.empty()) {
        std::size_t length = utf8_sequence_length(text);
        if (length == 0 || !is_unicode_space(decode(text.substr(0, length))))
            break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        std::size_t start = text.size() - 1;
        // Steps back over at most three continuation bytes to find the last lead byte. For a text
        // ending E3 80 80 (U+3000), start moves back two places to E3, the three bytes form one
        // valid sequence, and they are removed.
        while (start > 0 && text.size() - start < 4 &&
               (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
            --start;
        }
        std::string_view last = text.substr(start);
        // The candidate must be exactly one well-formed sequence; a stray continuation byte or a
        // truncated tail ends the trim.
        if (utf8_sequence_length(last) != last.size() || !is_unicode_space(decode(last)))
            break;
        text.remove_suffix(last.size());
    }
    return text;
}

// Unlike trim_unicode, this leaves vertical tab (0x0B) and all non-ASCII white space in place.
std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && is_ascii_space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back()))
        text.remove_suffix(1);
    return text;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Needs two more characters after the "%": "%41" becomes "A", while "%4" at the end or
        // "%zz" is copied through unchanged.
        if (text[i] == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
            hex_digit_value(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char>(hex_digit_value(text[i + 1]) << 4 | hex_digit_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void append_percent_encoded(std::string& out, std::string_view text) {
    append_percent_encoded(out, text, percent_sets::kComponent);
}

std::string percent_encode(std::string_view text) {
    return percent_encode(text, percent_sets::kComponent);
}

// Only A to Z are folded, so bytes from 0x80 up must match exactly; texts of different lengths are
// unequal at once.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace zephra_desktop::support
