#pragma once
// Base64: the standard alphabet with "=" padding, and the URL-safe alphabet without padding.
// Decoding is strict: canonical padding, no white space anywhere, unused bits of the last
// character zero. Error texts name the fault, e.g. "Invalid padding", "Invalid symbol 32, offset 3.",
// "Invalid last symbol 66, offset 23.", "Invalid input length."
#include <expected>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::support {

std::string base64_encode(ByteView bytes);
std::expected<Bytes, std::string> base64_decode(std::string_view text);
std::string base64url_encode(ByteView bytes);                               // no padding
std::expected<Bytes, std::string> base64url_decode(std::string_view text);  // padding refused

}  // namespace zephra_desktop::support
