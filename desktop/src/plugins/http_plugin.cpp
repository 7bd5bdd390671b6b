/*
 * Turns one CapacitorHttp call into one native HTTP request and its answer. send() reads the JSON
 * options in a fixed order: URL and method, time limits, headers with the playback user agent,
 * query pairs from "params", then the body from "data". It fetches with a client of its own and
 * shapes the response into {data, headers, status, url}. The helpers check header names and
 * values, percent-encode form pairs and replace malformed UTF-8. kMethods maps each method name
 * onto send with the HTTP verb that name forces.
 */
#include "plugins/http_plugin.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "support/base64.h"
#include "support/expected.h"
#include "support/percent_encoding.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::http_plugin {

namespace json = support::json;
using json::Json;

namespace {

// Used when the page gives no valid "connectTimeout" or "readTimeout"; the read default also
// becomes the total limit when it is larger than the connect limit.
constexpr std::uint64_t kDefaultConnectTimeoutMs = 10'000;
constexpr std::uint64_t kDefaultReadTimeoutMs = 30'000;

// Header value bytes: no control character but tab; bytes of non-ASCII characters pass.
bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c != 127);
    });
}

// Stricter than is_header_value: any byte above 126 fails, so response_headers empties a value
// that has non-ASCII bytes.
bool is_visible_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 32 && c <= 126);
    });
}

// Only a to z change; bytes outside ASCII are kept as they are.
std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

// Returns null both for options that are not an object and for a missing key, so callers treat the
// two the same as an absent option.
const Json* member(const Json& object, const char* key) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A member of another type, such as a number under "url", reads as absent.
std::optional<std::string> string_member(const Json& object, const char* key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// Only a non-negative integer counts; a fraction, an exponent, a sign or another type is the default.
std::uint64_t millis_member(const Json& object, const char* key, std::uint64_t fallback) {
    const Json* value = member(object, key);
    if (value == nullptr)
        return fallback;
    if (value->is_number_unsigned())
        return value->get<std::uint64_t>();
    // Covers an integer stored as signed; a negative one such as -5 falls through to the fallback.
    if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(value->get<std::int64_t>());
    return fallback;
}

// libcurl reads a limit of 0 as "no limit"; the plugin means "no time at all".
std::chrono::milliseconds curl_limit(std::uint64_t ms) {
    const auto longest = static_cast<std::uint64_t>(kLongestTimeLimit.count());
    // Example: 0 becomes 1 ms, 5000 stays 5000 ms, and 3,600,000 is cut to 600,000 ms, the cap set
    // by kLongestTimeLimit.
    return std::chrono::milliseconds(static_cast<std::int64_t>(std::clamp<std::uint64_t>(ms, 1, longest)));
}

// Strings as they are, numbers as their JSON text, booleans as words; null, arrays and objects are
// left out. Members in key order.
std::string form_pairs(const Json& object) {
    // Example: {"b": true, "a": 1.5, "c": [1]} writes a=1.5&b=true; the array under c is skipped.
    std::string out;
    for (const auto& [key, value] : object.items()) {
        std::string text;
        if (value.is_string())
            text = value.get<std::string>();
        else if (value.is_number() || value.is_boolean())
            text = value.dump();
        else
            continue;
        // An '&' goes only between pairs that were written, so a skipped member leaves no empty
        // separator.
        if (!out.empty())
            out.push_back('&');
        support::append_percent_encoded(out, key, support::percent_sets::kForm);
        out.push_back('=');
        support::append_percent_encoded(out, text, support::percent_sets::kForm);
    }
    return out;
}

// Appends form pairs to the URL's query, in front of any fragment; the URL's own pairs stay first.
std::string with_query(const std::string& url, const std::string& pairs) {
    // With no pairs the URL is returned untouched, even one with a bare trailing '?'.
    if (pairs.empty())
        return url;
    // The URL is split at the first '#' so that the pairs land in the query and not in the
    // fragment.
    const auto hash = url.find('#');
    std::string base = url.substr(0, hash);
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    // Example: "a?b=1#f" with "x=2" gives "a?b=1&x=2#f"; "a?" gives "a?x=2" with no '&'; "a" gives
    // "a?x=2".
    const auto question = base.find('?');
    if (question == std::string::npos)
        base.push_back('?');
    else if (question + 1 < base.size())
        base.push_back('&');
    return base + pairs + fragment;
}

// Maximal-subpart length of a malformed UTF-8 sequence at the start of `text` (at least 1).
std::size_t malformed_length(std::string_view text) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    // The first byte is read without a size check; the only caller, decode_lossy, passes only
    // non-empty text.
    const unsigned char lead = byte(0);
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0, C1 and F5 to FF can never start a sequence, so they fall to the else branch and cost one
    // replacement each.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // The narrowed second-byte ranges exclude overlong forms (after E0 and F0), surrogates
        // (after ED) and code points above U+10FFFF (after F4).
        if (lead == 0xE0)
            lo = 0xA0;
        if (lead == 0xED)
            hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0)
            lo = 0x90;
        if (lead == 0xF4)
            hi = 0x8F;
    } else {
        return 1;
    }
    std::size_t length = 1;
    // Counts the lead byte plus each continuation byte that fits, and stops at the first byte that
    // does not fit or at the end of the text. Example: E2 82 41 gives 2, so 41 is then read as its
    // own character; E0 80 gives 1, because 80 is below A0.
    for (std::size_t i = 1; i <= need && i < text.size(); ++i) {
        const unsigned char c = byte(i);
        if (c < (i == 1 ? lo : 0x80) || c > (i == 1 ? hi : 0xBF))
            break;
        ++length;
    }
    return length;
}

// UTF-8 text with every malformed sequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        // A positive length from utf8_sequence_length is taken as one well-formed character and
        // copied as it is.
        if (std::size_t n = support::utf8_sequence_length(bytes); n > 0) {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        } else {
            // One U+FFFD is written per maximal subpart, so E2 82 41 decodes to U+FFFD followed by
            // "A".
            out.append("\xEF\xBF\xBD");
            // malformed_length is at least 1, so the loop always advances.
            bytes.remove_prefix(malformed_length(bytes));
        }
    }
    return out;
}

Json response_headers(const support::http::Headers& headers) {
    Json out = Json::object();
    for (const auto& [name, value] : headers)
        out[support::ascii_lower(name)] = is_visible_ascii(value) ? value : std::string();
    return out;
}

}  // namespace

HttpTimeLimits http_time_limits(const Json& options) {
    const std::uint64_t connect_ms = millis_member(options, "connectTimeout", kDefaultConnectTimeoutMs);
    const std::uint64_t read_ms = millis_member(options, "readTimeout", kDefaultReadTimeoutMs);
    // The total limit is never shorter than the connect limit: connectTimeout 5000 with
    // readTimeout 2000 gives 5000 ms for both.
    return {curl_limit(connect_ms), curl_limit(std::max(connect_ms, read_ms))};
}

bool is_json_content_type(std::string_view content_type) {
    // This is a substring test, so a parameter such as "; charset=utf-8" still matches; send
    // lower-cases the text first.
    return content_type.find("application/json") != std::string_view::npos;
}

std::expected<support::http::Headers, std::string> build_http_headers(const Json* headers) {
    support::http::Headers out;
    // A headers option that is absent or not an object means no headers, not an error.
    if (headers == nullptr || !headers->is_object())
        return out;
    for (const auto& [key, value] : headers->items()) {
        // A non-string value is skipped before its name is checked, so a bad name that holds a
        // number is not an error.
        if (!value.is_string())
            continue;
        // The first bad name or value fails the whole call; no partial header list is returned.
        if (!support::http::is_token(key))
            return std::unexpected("invalid header name: invalid HTTP header name");
        const auto& text = value.get_ref<const std::string&>();
        if (!is_header_value(text))
            return std::unexpected("invalid header value: failed to parse header value");
        // Framing and connection headers belong to the HTTP stack: a page's Content-Length or
        // Transfer-Encoding could cut the body and smuggle a second request. Left out, as browsers do.
        if (support::http::is_connection_header(key))
            continue;
        std::string name = support::ascii_lower(key);
        // A linear search keeps each name unique. Example: "X-Id": "1" then "x-id": "2", in key
        // order, leaves one x-id of "2".
        auto same = std::find_if(out.begin(), out.end(), [&](const auto& h) { return h.first == name; });
        if (same != out.end())
            same->second = text;
        else
            out.emplace_back(std::move(name), text);
    }
    return out;
}

std::expected<std::string, std::string> encode_http_body(const Json& data, const Json* headers) {
    // A string body goes out as its own bytes, whatever the content type.
    if (data.is_string())
        return data.get<std::string>();
    // The content type that is sent: as in build_http_headers, only string values count and a later
    // key naming the header wins.
    std::string content_type;
    if (headers != nullptr && headers->is_object()) {
        for (const auto& [key, value] : headers->items()) {
            // Keys and values are compared lower-cased, so "Content-Type:
            // Application/X-WWW-Form-Urlencoded" still selects the form encoding.
            if (value.is_string() && support::ascii_lower(key) == "content-type")
                content_type = support::ascii_lower(value.get_ref<const std::string&>());
        }
    }
    // A form content type with data that is not an object sends an empty body, not JSON.
    if (content_type.find("application/x-www-form-urlencoded") != std::string::npos)
        return data.is_object() ? form_pairs(data) : std::string();
    // Values parsed from JSON always write back as JSON.
    return json::dump(data);
}

namespace {

using commands::PluginCallContext;

// One request; `named` is the method a named call ("get", ...) sets over the options' own.
std::expected<Json, std::string> send(const HttpPluginDeps& deps, const PluginCallContext& call,
                                      std::string_view named, const Json& options_in) {
    // The deps must hold an agent, because it is read here as a reference.
    const user_agent::PlaybackUserAgent& agent = *deps.agent;
    const HttpPluginLimits& limits = deps.limits;
    Json options = options_in;
    // A named call forces its verb: "post" with {"method": "GET"} sends POST. Null options become
    // an object, so the URL check below reports the missing URL.
    if (!named.empty()) {
        if (options.is_null())
            options = Json::object();
        if (options.is_object())
            options["method"] = ascii_upper(named);
    }
    // Options that are not an object can hold no URL, so they fail with the same message as a
    // missing "url".
    if (!options.is_object())
        return std::unexpected(std::string("missing HTTP URL"));

    auto url = string_member(options, "url");
    if (!url)
        return std::unexpected(std::string("missing HTTP URL"));
    // An absent method is GET. A page's "post" is upper-cased to POST before the token check, and
    // a name with spaces fails.
    const std::string http_method = ascii_upper(string_member(options, "method").value_or("GET"));
    if (!support::http::is_token(http_method))
        return std::unexpected(std::string("invalid HTTP method: invalid HTTP method"));

    const HttpTimeLimits time_limits = http_time_limits(options);

    // A client of this call's own: no connection outlives the call.
    support::http::HttpClient client;
    support::http::Request request;
    request.method = http_method;
    request.connect_timeout = time_limits.connect;
    request.total_timeout = time_limits.total;
    request.max_redirects = limits.max_redirects;
    // The call's stop token reaches the transfer, which lets a running request end when the
    // program does.
    request.stop = call.stop;

    const Json* headers_option = member(options, "headers");
    // A header error returns before anything is sent.
    VELUNE_ASSIGN_OR_RETURN(auto headers, build_http_headers(headers_option));
    // build_http_headers has already lower-cased the names, so one comparison finds any spelling
    // of User-Agent.
    const bool has_user_agent =
        std::any_of(headers.begin(), headers.end(), [](const auto& h) { return h.first == "user-agent"; });
    // The helper is told whether the page set its own User-Agent; the page's headers are added
    // after it, in their key order.
    request = user_agent::playback_request_with_user_agent(std::move(request), agent, has_user_agent);
    for (auto& header : headers)
        request.headers.push_back(std::move(header));

    std::string pairs;
    // Params that are not an object add nothing to the query.
    if (const Json* params = member(options, "params"); params != nullptr && params->is_object())
        pairs = form_pairs(*params);
    // Written as a browser writes it (spaces and non-ASCII encoded, the host in ASCII); an address
    // that does not read is left to the client, which refuses it when the request is sent.
    auto normalized = support::url::normalize_web_url(*url);
    // The pairs are appended after normalization, so the normalizer never sees their
    // percent-encoding.
    request.url = with_query(normalized ? *normalized : *url, pairs);

    if (const Json* data = member(options, "data")) {
        // The raw headers option is passed, so the content type is read with the same rules
        // (string values, later key wins) as the header that goes out.
        auto body = encode_http_body(*data, headers_option);
        if (!body)
            return std::unexpected("failed to encode HTTP body: " + body.error());
        request.body = support::to_bytes(*body);
    }

    // The whole body is read into memory, up to limits.max_body bytes.
    auto response = client.fetch(request, limits.max_body);
    if (!response) {
        const auto& error = response.error();
        // Running out of redirects ends the request itself, even though the last 3xx head was seen.
        if (!error.head_received || error.kind == support::http::HttpError::Kind::TooManyRedirects)
            return std::unexpected("HTTP request failed: " + error.message);
        // A body over the limit names the limit in bytes, for example 67108864 for the default 64
        // MiB.
        if (error.kind == support::http::HttpError::Kind::BodyTooLarge)
            return std::unexpected(fmt::format(
                "failed to read HTTP response: response body is larger than {} bytes", limits.max_body));
        return std::unexpected("failed to read HTTP response: " + error.message);
    }

    const auto& head = response->head;
    std::string content_type;
    // A Content-Type with non-ASCII or control bytes is ignored, which leaves only "responseType"
    // able to ask for JSON.
    if (auto value = head.header("Content-Type"); value && is_visible_ascii(*value))
        content_type = support::ascii_lower(*value);
    const std::string response_type =
        support::ascii_lower(string_member(options, "responseType").value_or("text"));

    const std::string_view body = support::as_text(response->body);
    Json data;
    // Binary types are answered as base64 text, since the JSON answer cannot carry raw bytes.
    if (response_type == "blob" || response_type == "arraybuffer") {
        data = support::base64_encode(response->body);
    } else {
        bool parsed = false;
        // Either a "json" responseType or a JSON content type tries a parse. A body that does not
        // parse falls back to text instead of failing the call.
        if (response_type == "json" || is_json_content_type(content_type)) {
            auto value = json::parse_value(body);
            if (value) {
                data = std::move(*value);
                parsed = true;
            }
        }
        if (!parsed)
            data = decode_lossy(body);
    }

    Json answer = Json::object();
    answer["data"] = std::move(data);
    answer["headers"] = response_headers(head.headers);
    // Any status, 404 and 500 included, is a successful answer that the page reads from "status".
    answer["status"] = head.status;
    answer["url"] = head.final_url;
    return answer;
}

constexpr std::string_view kPlugin = "CapacitorHttp";

// Each entry fixes the verb for send; only "request" passes an empty verb and so uses the options'
// own "method".
constexpr commands::Method<HttpPluginDeps> kMethods[] = {
    {"request",
     [](const HttpPluginDeps& d, const PluginCallContext& c, const Json& o) { return send(d, c, {}, o); }},
    {"get",
     [](const HttpPluginDeps& d, const PluginCallContext& c, const Json& o) { return send(d, c, "get", o); }},
    {"post", [](const HttpPluginDeps& d, const PluginCallContext& c,
                const Json& o) { return send(d, c, "post", o); }},
    {"put",
     [](const HttpPluginDeps& d, const PluginCallContext& c, const Json& o) { return send(d, c, "put", o); }},
    {"patch", [](const HttpPluginDeps& d, const PluginCallContext& c,
                 const Json& o) { return send(d, c, "patch", o); }},
    {"delete", [](const HttpPluginDeps& d, const PluginCallContext& c,
                  const Json& o) { return send(d, c, "delete", o); }},
};

}  // namespace

std::expected<Json, std::string> http_plugin_call(const HttpPluginDeps& deps, const PluginCallContext& call,
                                                  std::string_view method, const Json& options) {
    return commands::call_method(kPlugin, kMethods, deps, call, method, options);
}

commands::PluginRow http_plugin_row(HttpPluginDeps deps) {
    // The deps move into one shared, read-only copy that every method row holds.
    return {kPlugin, support::Pool::Blocking,
            commands::method_rows(kMethods, std::make_shared<const HttpPluginDeps>(std::move(deps)))};
}

}  // namespace zephra_desktop::http_plugin
