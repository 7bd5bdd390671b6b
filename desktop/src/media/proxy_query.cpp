/*
 * Parses the parameters of proxy requests: form-encoded pairs matched against a fixed set of known
 * keys, Base64url-wrapped text, JSON header maps, small signed decimals and content types cut to
 * their essence. Failures give an empty optional, an empty map or an error text in the Query, not
 * an exception.
 */
#include "media/proxy_query.h"

#include <algorithm>
#include <cassert>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "media/proxy.h"
#include "support/base64.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace {

bool needs_form_decoding(std::string_view text) {
    for (const char c : text) {
        if (c == '%' || c == '+')
            return true;
    }
    return false;
}

std::string form_decode(std::string_view text) {
    if (!needs_form_decoding(text))
        return std::string(text);  // the common case: tokens, ids and Base64 values
    // Plus becomes a space before percent-decoding, so an encoded %2B still decodes to a literal
    // plus.
    std::string plus(text);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return support::percent_decode(plus);
}

}  // namespace

Query read_query(std::string_view text, std::initializer_list<std::string_view> known,
                 std::initializer_list<std::string_view> required) {
    Query query;
    assert(known.size() <= query.fields.size());
    // Known keys are placed first; a pair whose key is not among them is skipped, so unknown
    // fields never fail a query.
    for (std::string_view key : known)
        query.fields[query.size++].key = key;
    std::size_t start = 0;
    // The loop runs once past the last '&', so an empty text or a trailing '&' gives one empty
    // pair, which is skipped like the empty pair in a&&b.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        // A key is decoded only when it holds % or +, so the usual plain key needs no new string.
        Query::Field* field = needs_form_decoding(key) ? query.find(form_decode(key)) : query.find(key);
        if (!field)
            continue;
        // A repeated key is an error; the first value stays (the token check reads the first token).
        if (field->value) {
            if (!query.error)
                query.error = fmt::format("duplicate field `{}`", field->key);
            continue;
        }
        // A key with no '=' still counts as present, with an empty value.
        field->value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    for (std::string_view key : required) {
        // Only the first error is kept: a duplicate reported above wins over a missing field.
        if (!query.error && !query.get(key))
            query.error = fmt::format("missing field `{}`", key);
    }
    return query;
}

std::optional<std::string> decode_base64url_param(std::string_view text) {
    auto bytes = support::base64url_decode(text);
    if (!bytes || !support::is_utf8(*bytes))
        return std::nullopt;
    return std::string(support::as_text(*bytes));
}

// A decimal with an optional sign, any number of leading zeros, in -128..127. The whole text is
// bounded: a number needs no more than kDecimalLimit characters, however it is padded.
constexpr std::size_t kDecimalLimit = 64;

std::optional<std::int8_t> parse_i8(std::string_view text) {
    if (text.empty() || text.size() > kDecimalLimit)
        return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!support::is_ascii_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked per digit, so 64 digits cannot overflow. 128 passes here so that -128 can be
        // formed, and the range test below rejects it when positive: "-128" gives -128, "128"
        // gives nothing, "007" gives 7.
        if (value > 128)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < -128 || value > 127)
        return std::nullopt;
    return static_cast<std::int8_t>(value);
}

HeaderMap headers_from_h(const std::string* h) {
    HeaderMap headers;
    if (!h)
        return headers;
    auto text = decode_base64url_param(*h);
    if (!text)
        return headers;
    try {
        auto value = nlohmann::json::parse(*text);
        // All or nothing: a non-object, any non-string value or malformed JSON gives an empty map,
        // never part of the headers.
        if (!value.is_object())
            return {};
        for (const auto& [name, item] : value.items()) {
            if (!item.is_string())
                return {};
            headers[name] = item.get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return without_framing_headers(std::move(headers));
}

// Invalid sequences become U+FFFD.
PlaylistText lossy_utf8(std::string_view text) {
    PlaylistText out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = support::utf8_sequence_length(text);
        // Each invalid byte is replaced on its own and the scan moves on by one, so three stray
        // bytes in a row give three replacement characters.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::optional<std::string> mime_essence(std::optional<std::string_view> value) {
    if (!value || !is_header_value(*value))
        return std::nullopt;
    // Keeps what precedes the first ';', trimmed: "image/png ; charset=x" becomes "image/png",
    // with its case left as sent.
    return std::string(support::trim_ascii(value->substr(0, value->find(';'))));
}

}  // namespace zephra_desktop::media
