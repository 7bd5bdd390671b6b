#pragma once
// Web addresses read the way browsers read them, for every place that takes an http(s) address
// from a page, the service or a setting (the HTTP plugin, node endpoints, pack addresses, the
// website link, the HTTP client itself).
//
// parse_web_url follows the URL Standard's parser for the two special schemes http and https:
// surrounding C0 controls and spaces are trimmed and tabs and line breaks dropped, "\" counts as
// "/", spaces and non-ASCII characters are percent-encoded per component, "." and ".." segments are
// resolved, an international host becomes its ASCII (punycode) form through libidn2, IPv4 numbers
// in any of the forms browsers accept become dotted decimal, IPv6 literals are compressed, a default
// port is dropped and the fragment is kept. The answer is the normalised serialisation (the `href`).
// Anything else (another scheme, no host, a forbidden host character, a bad port) is refused.
//
// The command authority's origin reader (manifest/url.h) stays strict on purpose: it compares the
// origins the web engine reports, not addresses people write.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::support::url {

struct WebUrl {
    std::string href;                     // the whole normalised address
    std::string scheme;                   // "http" or "https"
    std::string host;                     // ASCII; "[...]" for IPv6
    std::optional<std::uint16_t> port;    // absent when default or not given
    std::string path;                     // starts with "/"
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"
};

// With `check_with_client`, the result must also be an address libcurl's URL API accepts (hosts
// with characters no DNS name has are refused); the HTTP client, which hands the address to libcurl
// at once, skips that second parse.
std::expected<WebUrl, std::string> parse_web_url(std::string_view text, bool check_with_client = true);

// The normalised serialisation alone.
std::expected<std::string, std::string> normalize_web_url(std::string_view text);

}  // namespace zephra_desktop::support::url
