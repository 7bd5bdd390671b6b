/*
 * Turns text into normalized http and https addresses the way browsers read them, and checks,
 * resolves and splits other addresses. parse_web_url is the main path: preprocess trims and strips
 * the input, the scheme and any credentials are split off, parse_host yields lower-case ASCII, a
 * dotted quad or a bracketed compressed IPv6 form, the port is checked, parse_path folds dot
 * segments, and the parts are rejoined into href. resolve_web_url joins a reference onto a parsed
 * base and sends the result through the same parser. is_normalized_web_url accepts, without
 * building a WebUrl, a narrow form of text it treats as already normal. parse_file_url and
 * check_absolute_url handle file and other schemes.
 */
#include "support/url.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "support/expected.h"
#include "support/hex.h"
#include "support/percent_encoding.h"
#include "support/utf8.h"

namespace zephra_desktop::support::url {

namespace {

// Bytes 0x00 through 0x20: every C0 control plus the space, trimmed from both ends by preprocess.
bool is_c0_or_space(unsigned char c) {
    return c <= 0x20;
}

// Checked on the host after percent-decoding and IDNA conversion, so "%2F" in the input, decoding
// to "/", still makes the host invalid; controls, space and DEL are refused as well.
bool is_forbidden_domain_char(unsigned char c) {
    if (c <= 0x20 || c == 0x7F)
        return true;
    switch (c) {
        case '#':
        case '%':
        case '/':
        case ':':
        case '<':
        case '>':
        case '?':
        case '@':
        case '[':
        case '\\':
        case ']':
        case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

// One part of an IPv4 address as browsers read it: decimal, octal with a leading 0, or hex with 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view text) {
    // An empty part, as in "1..2", is no number, so parse_ipv4 refuses it.
    if (text.empty())
        return std::nullopt;
    int radix = 10;
    // A lone "0" stays decimal since both prefix checks need two characters; "010" reads as octal
    // 8 and "0x7f" as 127.
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        radix = 16;
        text.remove_prefix(2);
    } else if (text.size() >= 2 && text[0] == '0') {
        radix = 8;
        text.remove_prefix(1);
    }
    // Only a bare prefix gets here: "0x" gives 0.
    if (text.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        // Every radix reads digits through the hex table, so the radix check is what refuses a
        // letter in decimal or "8" and "9" in octal: "08" gives nothing.
        int digit = hex_digit_value(c);
        if (digit < 0 || digit >= radix)
            return std::nullopt;
        // Pinning the value at 2^41 once it passes 2^40 keeps it from wrapping around uint64 and
        // keeps it above the largest limit parse_ipv4 allows, 2^32.
        if (value > (std::uint64_t{1} << 40))
            value = std::uint64_t{1} << 41;  // far out of range already; stays out of range
        else
            value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    }
    return value;
}

// Always returns at least one part; a trailing dot gives an empty last part, so "a.b." yields "a",
// "b", "" and an empty host yields one empty part.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(
            host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_number(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // All digits counts even when ipv4_number refuses it, so "1.09" goes to parse_ipv4 and fails
    // there instead of passing as a name; "example.com" ends in "com", which no radix accepts.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos)
        return true;
    return ipv4_number(last).has_value();
}

std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
    auto parts = split_dots(host);
    // Only one trailing dot is dropped and never the only part, so the count is 1 to 4 below and
    // the shift for the limit stays between 8 and 32.
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    if (parts.size() > 4)
        return std::unexpected(std::string("invalid IPv4 address"));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto number = ipv4_number(part);
        if (!number)
            return std::unexpected(std::string("invalid IPv4 address"));
        numbers.push_back(*number);
    }
    // Every part but the last must fit in one byte.
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255)
            return std::unexpected(std::string("invalid IPv4 address"));
    // The last part fills the bytes left: with n parts it must be below 2^(8*(5-n)), so 2^32 for
    // one part and 256 for four.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::unexpected(std::string("invalid IPv4 address"));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return std::to_string((address >> 24) & 255) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The compressed form: the longest run of two or more zero pieces (the first of equal runs) becomes
// "::"; pieces in lower-case hex without leading zeros; no dotted IPv4 tail.
std::expected<std::string, std::string> parse_ipv6(std::string_view inner) {
    std::array<unsigned char, 16> bytes{};
    // inet_pton both validates the text and yields the 16 bytes in network order, regrouped here
    // into eight 16-bit pieces.
    if (::inet_pton(AF_INET6, std::string(inner).c_str(), bytes.data()) != 1)
        return std::unexpected(std::string("invalid IPv6 address"));
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i)
        pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // best_length starts at 1 so a single zero piece is never compressed, and the strict ">" keeps
    // the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes [2001:db8::1:0:0:1].
    int best = -1, best_length = 1;
    for (int i = 0; i < 8;) {
        int j = i;
        while (j < 8 && pieces[static_cast<std::size_t>(j)] == 0)
            ++j;
        if (j - i > best_length) {
            best = i;
            best_length = j - i;
        }
        // After a zero run the scan jumps past it; otherwise it steps by one.
        i = j == i ? i + 1 : j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // A run at the start needs both colons; elsewhere the piece before it already wrote
            // one, so one more ":" makes "::". Jumping to the run's last piece lets the loop's ++
            // land after it, giving "[::1]", "[1::]" and "[::]".
            out += i == 0 ? "::" : ":";
            i += best_length - 1;
            continue;
        }
        // Eight bytes hold the longest piece, "ffff", with its terminator.
        char piece[8];
        std::snprintf(piece, sizeof piece, "%x", pieces[static_cast<std::size_t>(i)]);
        out += piece;
        if (i < 7)
            out.push_back(':');
    }
    out.push_back(']');
    return out;
}

std::expected<std::string, std::string> parse_host(std::string_view input) {
    if (input.empty())
        return std::unexpected(std::string("URL has no host"));
    // A bracketed host can only be an IPv6 literal; the brackets are stripped for parsing and
    // written back by parse_ipv6.
    if (input.front() == '[') {
        if (input.back() != ']')
            return std::unexpected(std::string("invalid IPv6 address"));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    // Decoding first means an encoded name such as "ex%41mple.com" is lowered and checked just
    // like the plain one.
    const std::string decoded = percent_decode(input);
    std::string ascii;
    const bool is_ascii = std::all_of(decoded.begin(), decoded.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (is_ascii) {
        ascii = ascii_lower(decoded);
    } else {
        // Non-ASCII bytes must form valid UTF-8 before any IDNA conversion is tried.
        if (!is_utf8(decoded))
            return std::unexpected(std::string("invalid host"));
        char* converted = nullptr;
        int rc = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_NONTRANSITIONAL);
        if (rc != IDN2_OK) {
            // Names that are valid under transitional processing only (IDNA2003 leftovers).
            rc = idn2_to_ascii_8z(decoded.c_str(), &converted, IDN2_TRANSITIONAL);
        }
        // When both modes fail, the error text is the one from the transitional attempt.
        if (rc != IDN2_OK || converted == nullptr)
            return std::unexpected("invalid international host: " + std::string(idn2_strerror(rc)));
        // The name libidn2 allocated is copied into ascii before being freed.
        ascii = converted;
        idn2_free(converted);
        ascii = ascii_lower(ascii);
    }
    if (ascii.empty())
        return std::unexpected(std::string("URL has no host"));
    for (char c : ascii)
        if (is_forbidden_domain_char(static_cast<unsigned char>(c)))
            return std::unexpected(std::string("invalid host"));
    if (ends_in_number(ascii))
        return parse_ipv4(ascii);
    return ascii;
}

// Encoded dots count as dots in either case: "%2E" and "%2e" both name the current segment.
bool is_single_dot(std::string_view segment) {
    return segment == "." || ascii_iequals(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
    return segment == ".." || ascii_iequals(segment, ".%2e") || ascii_iequals(segment, "%2e.") ||
           ascii_iequals(segment, "%2e%2e");
}

std::string parse_path(std::string_view input) {
    std::vector<std::string> segments;
    // No path after the authority gives one empty segment, written "/".
    if (input.empty()) {
        segments.emplace_back();
    } else {
        input.remove_prefix(1);  // the "/" or "\" that ended the authority
        while (true) {
            const auto end = input.find_first_of("/\\");
            const bool last = end == std::string_view::npos;
            const std::string_view segment = input.substr(0, end);
            // ".." removes the segment before it, if any, and as the last segment leaves an empty
            // one so the path ends in "/": "/a/b/../c" gives "/a/c", "/a/.." gives "/".
            if (is_double_dot(segment)) {
                if (!segments.empty())
                    segments.pop_back();
                if (last)
                    segments.emplace_back();
            } else if (is_single_dot(segment)) {
                if (last)
                    segments.emplace_back();
            } else {
                std::string encoded;
                // Only ordinary segments are encoded; a "\" never reaches here because it splits
                // segments just as "/" does.
                append_percent_encoded(encoded, segment, percent_sets::kUrlPath);
                segments.push_back(std::move(encoded));
            }
            if (last)
                break;
            input.remove_prefix(end + 1);
        }
    }
    std::string out;
    for (const auto& segment : segments) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

// What the parser reads: surrounding C0 controls and spaces trimmed, tabs and line breaks dropped.
std::string preprocess(std::string_view text) {
    // Only the ends are trimmed; a space inside the text stays for the later steps to handle.
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && is_c0_or_space(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    std::string input;
    input.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\r')
            input.push_back(c);
    return input;
}

bool is_slash(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_alpha(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// "C:" or "C|".
bool is_windows_drive_letter(std::string_view segment) {
    return segment.size() == 2 && is_ascii_alpha(segment[0]) && (segment[1] == ':' || segment[1] == '|');
}

// The scheme of preprocessed input, lower-cased; none when it has none.
std::optional<std::string> scheme_of(std::string_view input) {
    // A scheme starts with a letter and runs to the first ":", with only letters, digits, "+", "-"
    // and "." between; "1http:" and "/a:b" have none, while "C:\x" gives "c".
    if (input.empty() || !is_ascii_alpha(input.front()))
        return std::nullopt;
    for (std::size_t i = 1; i < input.size(); ++i) {
        const char c = input[i];
        if (c == ':')
            return ascii_lower(input.substr(0, i));
        if (!is_ascii_alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.')
            return std::nullopt;
    }
    // No ":" at all means no scheme.
    return std::nullopt;
}

// libcurl must be able to use what the parser made of the address.
bool curl_accepts(const std::string& href) {
    // The handle is released through curl_url_cleanup on every path; a failed allocation counts as
    // refusal.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    return handle && curl_url_set(handle.get(), CURLUPART_URL, href.c_str(), 0) == CURLUE_OK;
}

bool is_lower_alnum(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// A dotted-decimal IPv4 address as the parser writes it: four numbers up to 255, no leading zeros.
bool is_plain_ipv4(std::string_view host) {
    int parts = 0;
    while (true) {
        std::size_t length = 0;
        unsigned value = 0;
        // Reading up to four digits per part is enough to spot a part longer than three.
        while (length < host.size() && length < 4 && is_ascii_digit(host[length])) {
            value = value * 10 + static_cast<unsigned>(host[length] - '0');
            ++length;
        }
        if (length == 0 || length > 3 || value > 255 || (length > 1 && host[0] == '0'))
            return false;
        ++parts;
        host.remove_prefix(length);
        if (host.empty())
            return parts == 4;
        // Exactly four parts: "1.2.3" ends too early, and a dot after the fourth part, as in
        // "1.2.3.4.", fails.
        if (host.front() != '.' || parts == 4)
            return false;
        host.remove_prefix(1);
    }
}

// What the parser leaves as it is in a part of the address: outside the part's percent-encode set,
// and in the path not "\" (read as "/"). "?" and "#" end the path, "#" the query: the sets hold them.
bool kept_in_path(char c) {
    return c != '\\' && !percent_sets::kUrlPath.contains(static_cast<unsigned char>(c));
}
bool kept_in_query(char c) {
    return !percent_sets::kUrlSpecialQuery.contains(static_cast<unsigned char>(c));
}
bool kept_in_fragment(char c) {
    return !percent_sets::kUrlFragment.contains(static_cast<unsigned char>(c));
}

}  // namespace

bool is_normalized_web_url(std::string_view text) {
    std::uint32_t default_port = 0;
    // The scheme must already be lower-case and followed by "//"; its default port is refused
    // below.
    if (text.starts_with("http://")) {
        text.remove_prefix(7);
        default_port = 80;
    } else if (text.starts_with("https://")) {
        text.remove_prefix(8);
        default_port = 443;
    } else {
        return false;
    }
    // The host: lower-case ASCII names only (no user, no percent sign, no IPv6 literal).
    std::size_t i = 0;
    // Upper case, "%", "@" and "[" all stop this scan, and whatever stops it must then be ":" or
    // "/", else the text is refused.
    while (i < text.size() && (is_lower_alnum(text[i]) || text[i] == '.' || text[i] == '-' || text[i] == '_'))
        ++i;
    const std::string_view host = text.substr(0, i);
    // The host must start with a letter or digit and must not end in a dot.
    if (host.empty() || !is_lower_alnum(host.front()) || host.back() == '.')
        return false;
    // A host whose last label starts with a digit may be a number the parser rewrites.
    const auto last_dot = host.rfind('.');
    const std::string_view last = last_dot == std::string_view::npos ? host : host.substr(last_dot + 1);
    if (is_ascii_digit(last.front()) && !is_plain_ipv4(host))
        return false;
    if (i < text.size() && text[i] == ':') {
        const std::size_t start = ++i;
        std::uint32_t port = 0;
        // At most five digits are read; a sixth leaves a digit where "/" must follow, so it fails
        // below.
        while (i < text.size() && is_ascii_digit(text[i]) && i - start < 5)
            port = port * 10 + static_cast<std::uint32_t>(text[i++] - '0');
        if (i == start || text[start] == '0' || port > 65535 || port == default_port)
            return false;
    }
    if (i == text.size() || text[i] != '/')
        return false;
    // The path: no "." or ".." segment, nothing the parser encodes, no "\".
    while (true) {
        // Each round starts just after a "/" and scans one segment, up to the next "/" or the
        // first character the parser would encode or end the path with.
        const std::size_t segment = ++i;  // after a "/"
        while (i < text.size() && text[i] != '/' && kept_in_path(text[i]))
            ++i;
        const std::string_view name = text.substr(segment, i - segment);
        if (is_single_dot(name) || is_double_dot(name))
            return false;
        // Text ending inside the path is accepted.
        if (i == text.size())
            return true;
        // Stopped on neither "/" nor the end: only "?" or "#" can go on, and anything else, such
        // as a space or "\", fails at the "#" check.
        if (text[i] != '/')
            break;
    }
    if (text[i] == '?') {
        ++i;
        // The query runs to the end or to the first character outside the query set, which may
        // only be "#".
        while (i < text.size() && kept_in_query(text[i]))
            ++i;
        if (i == text.size())
            return true;
    }
    if (text[i] != '#')
        return false;
    // Every fragment character must be one the parser leaves unencoded.
    for (++i; i < text.size(); ++i)
        if (!kept_in_fragment(text[i]))
            return false;
    return true;
}

std::expected<WebUrl, std::string> parse_web_url(std::string_view text, bool check_with_client) {
    const std::string input = preprocess(text);

    WebUrl url;
    const auto colon = input.find(':');
    if (colon == std::string::npos)
        return std::unexpected(std::string("not an absolute URL"));
    // Unlike scheme_of, this takes everything before the first ":" as the scheme, lowered; only
    // "http" and "https" get past the check.
    url.scheme = ascii_lower(std::string_view(input).substr(0, colon));
    if (url.scheme != "http" && url.scheme != "https")
        return std::unexpected(std::string("unsupported URL scheme"));

    std::string_view rest = std::string_view(input).substr(colon + 1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\'))
        rest.remove_prefix(1);

    // The authority ends at the first "/", "\", "?" or "#".
    std::string_view authority = rest.substr(0, rest.find_first_of("/\\?#"));
    rest.remove_prefix(authority.size());

    std::string userinfo;
    // The last "@" splits off the credentials, so "a@b@host" keeps "a@b" for them,
    // percent-encoded; the first ":" inside separates user from password.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        std::string_view credentials = authority.substr(0, at);
        authority.remove_prefix(at + 1);
        const auto split = credentials.find(':');
        std::string user, password;
        append_percent_encoded(user, credentials.substr(0, split), percent_sets::kUrlUserinfo);
        if (split != std::string_view::npos)
            append_percent_encoded(password, credentials.substr(split + 1), percent_sets::kUrlUserinfo);
        // Empty credentials vanish: "@host" and ":@host" give none, "user:@host" gives "user@",
        // and ":pw@host" keeps ":pw@".
        if (!user.empty() || !password.empty())
            userinfo = password.empty() ? user + "@" : user + ":" + password + "@";
    }

    std::string_view host_text = authority;
    std::string_view port_text;
    bool has_port = false;
    {
        // The port follows the last ":" outside an IPv6 literal's brackets.
        std::size_t search_from = 0;
        // For "[::1]:8080" the search starts at the "]"; with no "]" there is no port, and
        // parse_host then refuses the unclosed literal.
        if (!authority.empty() && authority.front() == '[') {
            auto close = authority.find(']');
            search_from = close == std::string_view::npos ? authority.size() : close;
        }
        if (auto port_colon = authority.find(':', search_from); port_colon != std::string_view::npos) {
            host_text = authority.substr(0, port_colon);
            port_text = authority.substr(port_colon + 1);
            has_port = true;
        }
    }
    VELUNE_ASSIGN_OR_RETURN(url.host, parse_host(host_text));

    // An empty port, as in "a.com:/", is dropped.
    if (has_port && !port_text.empty()) {
        if (port_text.find_first_not_of("0123456789") != std::string_view::npos)
            return std::unexpected(std::string("invalid port"));
        std::uint32_t port = 0;
        // Checking after each digit stops a long run before it can overflow; leading zeros pass,
        // so ":0080" becomes 80.
        for (char c : port_text) {
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535)
                return std::unexpected(std::string("invalid port"));
        }
        const std::uint32_t fallback = url.scheme == "https" ? 443 : 80;
        if (port != fallback)
            url.port = static_cast<std::uint16_t>(port);
    }

    // The fragment is split off at the first "#" before the query is looked for, so a "?" inside
    // the fragment stays there.
    const auto hash = rest.find('#');
    std::string_view before_fragment = rest.substr(0, hash);
    if (hash != std::string_view::npos) {
        url.fragment.emplace();
        append_percent_encoded(*url.fragment, rest.substr(hash + 1), percent_sets::kUrlFragment);
    }
    const auto question = before_fragment.find('?');
    if (question != std::string_view::npos) {
        url.query.emplace();
        append_percent_encoded(*url.query, before_fragment.substr(question + 1),
                               percent_sets::kUrlSpecialQuery);
    }
    // What precedes "?" is the path: empty, or starting with the "/" or "\" that ended the
    // authority.
    url.path = parse_path(before_fragment.substr(0, question));

    // href is rebuilt from the normalized parts as origin, path, "?" query and "#" fragment in
    // that order, which resolve_web_url relies on to cut the origin back out.
    url.href = url.scheme + "://" + userinfo + url.host;
    if (url.port)
        url.href += ":" + std::to_string(*url.port);
    url.href += url.path;
    if (url.query)
        url.href += "?" + *url.query;
    if (url.fragment)
        url.href += "#" + *url.fragment;
    // The libcurl check needs the finished href, so it runs last.
    if (check_with_client && !curl_accepts(url.href))
        return std::unexpected(std::string("address cannot be used by the HTTP client"));
    return url;
}

std::expected<std::string, std::string> normalize_web_url(std::string_view text) {
    VELUNE_ASSIGN_OR_RETURN(auto url, parse_web_url(text));
    return std::move(url.href);
}

std::optional<std::string> url_scheme(std::string_view text) {
    return scheme_of(preprocess(text));
}

std::expected<std::string, std::string> resolve_web_url(std::string_view base_text,
                                                        std::string_view reference) {
    // The base is parsed without the libcurl check; the joined result is parsed again in full by
    // normalize_web_url.
    VELUNE_ASSIGN_OR_RETURN(auto base, parse_web_url(base_text, false));
    return resolve_web_url(base, reference);
}

std::expected<std::string, std::string> resolve_web_url(const WebUrl& base_url, std::string_view reference) {
    const WebUrl* base = &base_url;
    std::string input = preprocess(reference);
    if (auto scheme = scheme_of(input)) {
        // Schemes other than http and https are refused rather than passed through.
        if (*scheme != "http" && *scheme != "https")
            return std::unexpected(std::string("unsupported URL scheme"));
        const std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
        // In the base's own scheme, "http:path" is relative; "http://host" and every other scheme
        // are absolute.
        if (*scheme != base->scheme || (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])))
            return normalize_web_url(input);
        input.erase(0, scheme->size() + 1);
    }
    // Everything up to the path: scheme, user information, host and port as the base has them.
    std::size_t tail = base->path.size();
    if (base->query)
        tail += 1 + base->query->size();
    if (base->fragment)
        tail += 1 + base->fragment->size();
    const std::string origin = base->href.substr(0, base->href.size() - tail);
    const std::string query = base->query ? "?" + *base->query : std::string();
    std::string joined;
    if (input.size() >= 2 && is_slash(input[0]) && is_slash(input[1]))
        joined = base->scheme + ":" + input;
    else if (!input.empty() && is_slash(input[0]))
        joined = origin + input;
    else if (input.empty())
        joined = origin + base->path + query;
    else if (input[0] == '?')
        joined = origin + base->path + input;
    else if (input[0] == '#')
        joined = origin + base->path + query + input;
    else
        joined = origin + base->path.substr(0, base->path.rfind('/') + 1) + input;
    // Parsing the joined text again folds dot segments and applies encoding, so "../x" from "/d/e"
    // ends as "/x".
    return normalize_web_url(joined);
}

std::expected<FileUrl, std::string> parse_file_url(std::string_view text) {
    const std::string input = preprocess(text);
    // Comparing the optional with "file" also refuses text with no scheme; "FILE:" passes because
    // scheme_of lowers it.
    if (scheme_of(input) != "file")
        return std::unexpected(std::string("not a file URL"));
    // Skips the five characters of "file:"; any query or fragment is dropped.
    std::string_view rest = std::string_view(input).substr(5);
    rest = rest.substr(0, rest.find_first_of("?#"));
    FileUrl url;
    // Only "//" introduces a host; "file:/x" and "file:x" have none.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
        rest.remove_prefix(2);
        const std::string_view host = rest.substr(0, rest.find_first_of("/\\"));
        // "file://C:/x" names a drive, not a host.
        if (!is_windows_drive_letter(host)) {
            rest.remove_prefix(host.size());
            if (!host.empty()) {
                VELUNE_ASSIGN_OR_RETURN(auto parsed, parse_host(host));
                if (parsed != "localhost")
                    url.host = std::move(parsed);
            }
        }
    }
    while (!rest.empty() && is_slash(rest.front()))
        rest.remove_prefix(1);
    // Only a lone drive-letter segment is protected, so ".." never climbs above "C:".
    const auto keeps_drive = [&url] {
        return url.segments.size() == 1 && is_windows_drive_letter(url.segments[0]);
    };
    while (true) {
        const auto end = rest.find_first_of("/\\");
        const bool last = end == std::string_view::npos;
        const std::string_view segment = rest.substr(0, end);
        if (is_double_dot(segment)) {
            if (!url.segments.empty() && !keeps_drive())
                url.segments.pop_back();
            if (last)
                url.segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last)
                url.segments.emplace_back();
        } else {
            std::string encoded;
            append_percent_encoded(encoded, segment, percent_sets::kUrlPath);
            // A drive letter as the first segment always gets ":" as its second character.
            if (url.segments.empty() && is_windows_drive_letter(encoded))
                encoded[1] = ':';
            url.segments.push_back(std::move(encoded));
        }
        if (last)
            break;
        rest.remove_prefix(end + 1);
    }
    return url;
}

std::expected<void, std::string> check_absolute_url(std::string_view text) {
    const std::string input = preprocess(text);
    const auto scheme = scheme_of(input);
    // Text without a scheme fails, as nothing could resolve it.
    if (!scheme)
        return std::unexpected(std::string("relative URL without a base"));
    const std::string_view rest = std::string_view(input).substr(scheme->size() + 1);
    if (*scheme == "file") {
        // File URLs are checked by parse_file_url; the parsed result is discarded.
        VELUNE_RETURN_IF_ERROR(parse_file_url(input));
        return {};
    }
    // The rest after the scheme is parsed as http without the libcurl check; any other scheme,
    // such as "mailto:x", passes on its scheme alone.
    if (*scheme == "http" || *scheme == "https" || *scheme == "ws" || *scheme == "wss" || *scheme == "ftp") {
        // The same host and port rules as http; the scheme only changes the default port.
        VELUNE_RETURN_IF_ERROR(parse_web_url("http:" + std::string(rest), false));
    }
    return {};
}

}  // namespace zephra_desktop::support::url
