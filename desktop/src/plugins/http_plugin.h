#pragma once
// The CapacitorHttp plugin: one HTTP request from the native side per call, outside the web view's
// network stack. Every call builds its own client; the whole response is read into memory and
// answered as {data, headers, status, url}. An HTTP error status is an answer, not a failure. A
// request in flight ends when `stop` is requested (the program is ending).
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "network/user_agent.h"
#include "support/http_client.h"
#include "support/json.h"

namespace zephra_desktop::http_plugin {

struct HttpPluginLimits {
    // A larger body fails the call instead of exhausting memory.
    std::size_t max_body = std::size_t{64} << 20;
    // Redirects followed, over http and https only.
    long max_redirects = 10;
};

// The longest time limit a call applies, whatever the page asks for: a call on a server that never
// answers still ends.
inline constexpr std::chrono::milliseconds kLongestTimeLimit{10 * 60 * 1000};

// The limits of one call: connecting ("connectTimeout", default 10 s) and the whole exchange (the
// larger of "connectTimeout" and "readTimeout", default 30 s), each between 1 ms (a page's 0 is no
// time at all, not libcurl's "none") and kLongestTimeLimit.
struct HttpTimeLimits {
    std::chrono::milliseconds connect;
    std::chrono::milliseconds total;
};
HttpTimeLimits http_time_limits(const support::json::Json& options);

struct HttpPluginDeps {
    std::shared_ptr<const user_agent::PlaybackUserAgent> agent;
    HttpPluginLimits limits;
};

// "request", "get", "post", "put", "patch", "delete". Both time limits are capped (kLongestTimeLimit).
// The call's stop request cancels a running transfer (the call fails with "HTTP request failed:
// cancelled").
std::expected<support::json::Json, std::string> http_plugin_call(const HttpPluginDeps& deps,
                                                                 const commands::PluginCallContext& call,
                                                                 std::string_view method,
                                                                 const support::json::Json& options);

// CapacitorHttp's row, on the blocking pool (a call waits on the network).
commands::PluginRow http_plugin_row(HttpPluginDeps deps);

// The string members of the "headers" option (null when absent), in key order, one value per name
// (names lower-cased; a later key naming the same header wins). Framing and connection headers
// (support::http::is_connection_header) are left out.
std::expected<support::http::Headers, std::string> build_http_headers(const support::json::Json* headers);

// The bytes sent for "data": a string as it is, a form for a form content type, else compact JSON.
std::expected<std::string, std::string> encode_http_body(const support::json::Json& data,
                                                         const support::json::Json* headers);

bool is_json_content_type(std::string_view content_type);

}  // namespace zephra_desktop::http_plugin
