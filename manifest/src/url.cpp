/*
 * Parses absolute URL text into a Url and prints it back. parse_url rejects empty text and any
 * space, control or non-ASCII byte, then reads the scheme up to the first colon. When "//"
 * follows, it splits the authority into userinfo, host and port, and then cuts fragment, query and
 * path from what is left. Scheme and host are lowercased and a port equal to the scheme's default
 * is dropped, so to_string writes a normalised form; failures come back as std::unexpected
 * messages.
 */
#include "manifest/url.h"

#include <fmt/format.h>

namespace zephra_desktop::manifest {
namespace {

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

// Unreserved, sub-delims and "%": what a registered name may hold.
bool is_host_char(char c) {
    if (is_alpha(c) || is_digit(c))
        return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':
        case '%':
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

bool is_special(std::string_view scheme) {
    return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
           scheme == "file";
}

std::expected<std::optional<std::uint16_t>, std::string> read_port(std::string_view text) {
    if (text.empty())
        return std::optional<std::uint16_t>{};  // "host:" means no port
    std::uint32_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::unexpected(fmt::format("invalid port `{}`", text));
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after every digit, so value never passes 655359 and cannot wrap; "65536" fails
        // at its last digit, while "0080" is accepted as 80.
        if (value > 65535)
            return std::unexpected(fmt::format("port out of range `{}`", text));
    }
    return std::optional<std::uint16_t>{static_cast<std::uint16_t>(value)};
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return 80;
    if (scheme == "https" || scheme == "wss")
        return 443;
    if (scheme == "ftp")
        return 21;
    return std::nullopt;
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    if (text.empty())
        return std::unexpected("empty URL");
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes up to 0x20 cover space and control characters, and 0x7f and above cover DEL and
        // all non-ASCII bytes, so later steps only see printable ASCII.
        if (byte <= 0x20 || byte >= 0x7f)
            return std::unexpected("URL holds a space, control or non-ASCII byte");
    }

    Url url;
    const std::size_t colon = text.find(':');
    // The first colon ends the scheme, so the scheme must be non-empty and start with a letter;
    // both "1a:x" and ":x" fail here.
    if (colon == std::string_view::npos || colon == 0 || !is_alpha(text[0])) {
        return std::unexpected("URL without a scheme");
    }
    for (char c : text.substr(0, colon)) {
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
            return std::unexpected("invalid character in URL scheme");
        }
    }
    url.scheme = lowered(text.substr(0, colon));
    std::string_view rest = text.substr(colon + 1);

    if (rest.starts_with("//")) {
        url.has_authority = true;
        rest.remove_prefix(2);
        // The authority runs to the first '/', '?' or '#', or to the end; "//h:8/p?q" gives
        // authority "h:8" and leaves "/p?q" in rest.
        const std::size_t end = rest.find_first_of("/?#");
        std::string_view authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

        // The last '@' splits off userinfo, so "a@b@host" keeps "a@b" as userinfo, stored as
        // written and not lowercased.
        if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
            url.userinfo = std::string(authority.substr(0, at));
            authority.remove_prefix(at + 1);
        }
        std::string_view host = authority;
        std::string_view port_text;
        bool has_port = false;
        // A bracketed host keeps its brackets and may be followed only by ":port"; "[::1]:8080"
        // gives host "[::1]" and port text "8080".
        if (authority.starts_with('[')) {
            const std::size_t close = authority.find(']');
            if (close == std::string_view::npos)
                return std::unexpected("unclosed IPv6 address");
            host = authority.substr(0, close + 1);
            for (char c : host.substr(1, host.size() - 2)) {
                if (!is_digit(c) && !(lower(c) >= 'a' && lower(c) <= 'f') && c != ':' && c != '.') {
                    return std::unexpected("invalid IPv6 address");
                }
            }
            std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':')
                    return std::unexpected("invalid character after IPv6 address");
                has_port = true;
                port_text = after.substr(1);
            }
        } else if (const std::size_t sep = authority.find(':'); sep != std::string_view::npos) {
            host = authority.substr(0, sep);
            has_port = true;
            port_text = authority.substr(sep + 1);
        }
        if (!host.starts_with('[')) {
            for (char c : host) {
                if (!is_host_char(c))
                    return std::unexpected("invalid character in URL host");
            }
        }
        url.host = lowered(host);
        if (has_port) {
            auto port = read_port(port_text);
            if (!port)
                return std::unexpected(port.error());
            url.port = *port;
        }
        if (url.port && url.port == default_port(url.scheme))
            url.port.reset();
    }

    // The fragment is cut first, so a '?' inside it stays there: "/p#a?b" gives fragment "a?b" and
    // no query.
    const std::size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
        url.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    const std::size_t question = rest.find('?');
    if (question != std::string_view::npos) {
        url.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    url.path = std::string(rest);
    if (url.path.empty() && url.has_authority && is_special(url.scheme))
        url.path = "/";
    return url;
}

// Joins the fields in parse order; an absent userinfo, port, query or fragment also drops its
// separator, while a present but empty query still writes '?'.
std::string Url::to_string() const {
    std::string out = scheme + ":";
    if (has_authority) {
        out += "//";
        if (userinfo)
            out += *userinfo + "@";
        out += host;
        if (port)
            out += fmt::format(":{}", *port);
    }
    out += path;
    if (query)
        out += "?" + *query;
    if (fragment)
        out += "#" + *fragment;
    return out;
}

}  // namespace zephra_desktop::manifest
