#pragma once
// One call of the service API: validated action and method, query or encrypted body, node choice
// with failover for GET, signed headers, decoded answer and the network state update.
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/context.h"
#include "network/nodes.h"
#include "support/json.h"

namespace zephra_desktop::network {

// The largest answer body kept, as for the HTTP plugin; a larger one fails the call with
// "failed to read API response: " and kApiAnswerTooLarge, and is not read further.
inline constexpr std::size_t kMaxApiAnswerBytes = std::size_t{64} << 20;
inline constexpr const char* kApiAnswerTooLarge = "the answer is larger than 67108864 bytes (64 MiB)";

struct RequestOptions {
    std::string action;
    std::string method;
    support::json::Json params = support::json::Json::object();
    std::string authorizationToken;
};

// The object form ignores unknown keys and refuses a repeated one; the array form takes the members
// in declared order.
std::expected<RequestOptions, std::string> request_options_from_value(const support::json::Node& options);
// The same read from a value held as a tree (a plugin call's options), with the same results and error
// texts as reading its compact text (support::json::dump) with the strict reader: an error names the
// place in that text.
std::expected<RequestOptions, std::string> request_options_from_json(const support::json::Json& options);

// Keys in byte order; strings as they are, numbers as written, booleans as 1 and 0; other values
// are left out. Percent-encoded outside A-Z a-z 0-9 - . _ ~.
std::string encode_query_params(const support::json::Json& params);

// The node description answered by "failoverNode" and inside every API answer.
support::json::Json device_context(const NetworkDeps& deps, const PersistedState& state,
                                   std::string_view endpoint, std::string_view api_base);

// The caller holds the network-state lock. Answers the `ApiResult` object. `stop` cancels the
// exchange in flight ("API request failed: cancelled"); a cancelled GET is not tried on another node.
std::expected<support::json::Json, std::string> api_request(const NetworkContext& context,
                                                            const NetworkDeps& deps, NetworkState& loaded,
                                                            const RequestOptions& options,
                                                            std::stop_token stop = {});

}  // namespace zephra_desktop::network
