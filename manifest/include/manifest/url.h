#pragma once
// A small strict URL reader for the origins the shell compares: scheme, host and port exactly.
//
// It accepts absolute URLs in the form engines report them (ASCII, no white space), lower-cases the
// scheme and the host, drops a port that equals the scheme's default, and refuses anything it cannot
// read unambiguously (a back slash or other stray character in the authority, a port above 65535).
// User information is kept apart from the host, so "zephra://localhost@evil/" has the host "evil".
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::manifest {

struct Url {
    std::string scheme;                   // lower case
    bool has_authority = false;           // "scheme://..."
    std::optional<std::string> userinfo;  // the part before the last "@" of the authority
    std::string host;                     // lower case; "[...]" for an IPv6 literal; may be empty
    std::optional<std::uint16_t> port;    // absent when not given or equal to the scheme's default
    std::string path;
    std::optional<std::string> query;     // without the "?"
    std::optional<std::string> fragment;  // without the "#"

    std::string to_string() const;
};

std::expected<Url, std::string> parse_url(std::string_view text);

// The default port of the schemes that have one (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace zephra_desktop::manifest
