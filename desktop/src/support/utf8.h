#pragma once
// UTF-8 checks, white-space trimming and percent coding.
#include <charconv>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::support {

bool is_utf8(std::string_view text);
// Length of the well-formed UTF-8 sequence that starts `text` (1 to 4), or 0 when there is none
// (empty text, a stray continuation byte, an overlong form, a surrogate, beyond U+10FFFF, cut short).
std::size_t utf8_sequence_length(std::string_view text);
inline bool is_utf8(ByteView bytes) {
    return is_utf8(as_text(bytes));
}

// Appends the UTF-8 bytes of one code point (no check that it is a scalar value).
void append_utf8(std::string& out, char32_t code_point);
// Trims Unicode White_Space (U+0009-000D, U+0020, U+0085, U+00A0, U+1680, U+2000-200A, U+2028,
// U+2029, U+202F, U+205F, U+3000) at both ends of valid UTF-8 text.
std::string_view trim_unicode(std::string_view text);
// True when nothing but Unicode White_Space (as trim_unicode trims) is left: the one blank check of
// every option that is trimmed.
inline bool is_blank(std::string_view text) {
    return trim_unicode(text).empty();
}
// Trims ASCII space, tab, line feed, form feed and carriage return at both ends.
std::string_view trim_ascii(std::string_view text);
// 0-9.
constexpr bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}
// The decimal digits of `value` appended to `out`.
inline void append_decimal(std::string& out, std::uint64_t value) {
    char digits[20];
    out.append(digits, std::to_chars(std::begin(digits), std::end(digits), value).ptr);
}
std::string ascii_lower(std::string_view text);
// Equal when the texts differ at most in the case of ASCII letters.
bool ascii_iequals(std::string_view a, std::string_view b);

// Every "%" followed by two hexadecimal digits becomes that byte; anything else is kept as it is
// ("+" included). The result may not be UTF-8.
std::string percent_decode(std::string_view text);
// Encodes every byte outside the unreserved set (A-Z a-z 0-9 - . _ ~) as %XX (upper case): the
// set percent_sets::kComponent of support/percent_encoding.h, which has the other sets.
std::string percent_encode(std::string_view text);
// The same, appended to `out`.
void append_percent_encoded(std::string& out, std::string_view text);

}  // namespace zephra_desktop::support
