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
#include <vector>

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

// Whether the text is an http(s) address already in the form parse_web_url writes, so that the parser
// would give it back unchanged; a quick scan that says no to some such addresses (upper case, IPv6,
// user names, ...). The HTTP client sends these as they are and reads any other through the parser.
bool is_normalized_web_url(std::string_view text);

// The normalised serialisation alone.
std::expected<std::string, std::string> normalize_web_url(std::string_view text);

// The scheme of an absolute URL, lower-cased: the text before the first ":" when it is a letter
// followed by letters, digits, "+", "-" or "."; none for a relative reference. Surrounding C0
// controls and spaces and every tab and line break are ignored, as the parser ignores them.
std::optional<std::string> url_scheme(std::string_view text);

// A URL reference resolved against an http(s) base URL as the URL Standard's parser does with a base
// (relative paths with "." and "..", "/path", "//host", "?query", "#fragment", a "http:path" in the
// base's scheme, absolute http(s) addresses), answered as the normalised serialisation. Refused when
// the base is no http(s) address, the reference names another scheme, or the result is not a valid
// address (see parse_web_url).
std::expected<std::string, std::string> resolve_web_url(std::string_view base, std::string_view reference);
// The same against a base parsed once (parse_web_url), for many references against one base.
std::expected<std::string, std::string> resolve_web_url(const WebUrl& base, std::string_view reference);

// A file: URL as the URL Standard reads it: the host ("" for none and for "localhost") and the
// path's segments, percent-encoded, with "." and ".." resolved ("C|" becomes "C:"; ".." never removes
// a drive letter). Query and fragment are dropped.
struct FileUrl {
    std::string host;
    std::vector<std::string> segments;
};
std::expected<FileUrl, std::string> parse_file_url(std::string_view text);

// Whether the text is an absolute URL of any scheme by the URL Standard: a scheme, and for the special
// schemes (http, https, ws, wss, ftp, file) a valid host and port. The parser's description of the
// problem otherwise, "relative URL without a base" when there is no scheme.
std::expected<void, std::string> check_absolute_url(std::string_view text);

}  // namespace zephra_desktop::support::url
