#pragma once
// Compiled patterns of the grants: wildcard patterns over window labels and scope values, and the URL
// pattern of a remote origin. Everything is compiled once, when the authority is built.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "manifest/url.h"

namespace zephra_desktop::manifest {

// A wildcard pattern: "*" matches any run of characters, "?" one character, "[a-z]" / "[!a-z]" one
// character of (or not of) a class, and "\" takes the next character literally. Anything else matches
// itself, case-sensitively.
class Glob {
  public:
    static std::expected<Glob, std::string> compile(std::string_view text);

    bool matches(std::string_view subject) const;
    const std::string& text() const { return text_; }

  private:
    struct Token {
        enum class Kind { Literal, AnyOne, AnyRun, Class } kind = Kind::Literal;
        char literal = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;
    };
    bool token_matches(const Token& token, char c) const;

    std::string text_;
    std::vector<Token> tokens_;
};

// The label pattern of a grant (window or web view).
using LabelPattern = Glob;

// A URL pattern in the constructor-string form "scheme://host[:port]/path[?search][#hash]".
// Scheme, host and port are literal and compared exactly (after lower-casing and dropping a default
// port); the path, search and hash may use "*". An absent or empty search or hash, and an absent or
// empty path or the path "/", match anything. URLs carrying user information never match.
class UrlPattern {
  public:
    static std::expected<UrlPattern, std::string> compile(std::string_view text);

    bool matches(const Url& url) const;
    bool matches(std::string_view url) const;
    const std::string& text() const { return text_; }

  private:
    std::string text_;
    std::string scheme_;
    std::string host_;
    std::optional<std::uint16_t> port_;
    std::vector<Glob> parts_;  // path, search, hash
};

}  // namespace zephra_desktop::manifest
