#pragma once
// Hexadecimal text of bytes.
#include <expected>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::support {

std::string hex_lower(ByteView bytes);
// The same digits appended to `out`.
void append_hex_lower(std::string& out, ByteView bytes);
// Accepts upper and lower case; an odd length or another character is an error.
std::expected<Bytes, std::string> hex_decode(std::string_view text);
// The value of one hexadecimal digit (either case), or -1.
int hex_digit_value(char c);

}  // namespace zephra_desktop::support
