// The validation of header lines before they are sent, and the reading of a response's head.
#include <array>
#include <charconv>
#include <cstring>
#include <string>

#include "support/http_client.h"
#include "support/utf8.h"

namespace zephra_desktop::support::http {

namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

// No control character but tab. Signed tokens make long values, so they are looked at in blocks of
// fixed size without an early exit, which the compiler turns into vector code; a short end is looked
// at as a block padded with a harmless letter, or as the last whole block again.
constexpr std::size_t kValueBlock = 32;

bool is_clean_block(const char* block) {
    unsigned char bad = 0;
    for (std::size_t j = 0; j < kValueBlock; ++j) {
        const auto c = static_cast<unsigned char>(block[j]);
        bad |= static_cast<unsigned char>((c < 0x20 && c != '\t') | (c == 0x7f));
    }
    return bad == 0;
}

bool is_clean_value(std::string_view value) {
    std::size_t i = 0;
    for (; i + kValueBlock <= value.size(); i += kValueBlock)
        if (!is_clean_block(value.data() + i))
            return false;
    if (i == value.size())
        return true;
    if (value.size() >= kValueBlock)
        return is_clean_block(value.data() + value.size() - kValueBlock);
    std::array<char, kValueBlock> padded;
    padded.fill('a');
    std::memcpy(padded.data(), value.data(), value.size());
    return is_clean_block(padded.data());
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!kTokenChars[c])
            return false;
    return true;
}

std::expected<void, std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name))
        return std::unexpected("invalid header name");
    if (!is_clean_value(value))
        return std::unexpected("invalid header value");
    return {};
}

bool is_connection_header(std::string_view name) {
    if (name.empty())
        return false;
    switch (name.front() | 0x20) {  // ASCII lower case
        case 'c':
            return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Connection");
        case 'e':
            return ascii_iequals(name, "Expect");
        case 'h':
            return ascii_iequals(name, "Host");
        case 'k':
            return ascii_iequals(name, "Keep-Alive");
        case 'p':
            return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "Proxy-");
        case 't':
            return ascii_iequals(name, "Transfer-Encoding") || ascii_iequals(name, "TE") ||
                   ascii_iequals(name, "Trailer");
        case 'u':
            return ascii_iequals(name, "Upgrade");
        default:
            return false;
    }
}

}  // namespace zephra_desktop::support::http
