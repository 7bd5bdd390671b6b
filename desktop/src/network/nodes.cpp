/*
 * Discovers and picks API nodes. refresh_api_nodes walks the configured entry endpoints, each
 * stored as base64 of a URL, adds the bundle id to the query, and fetches node configurations
 * until one yields a non-empty list. It then probes each node's /v1/healthz in order and records
 * the list, the chosen node, the time and the refresh interval in the persisted state.
 * failover_api_node prefers a stored node not yet tried and refreshes only when every stored node
 * has been tried. Every fetch carries the playback user agent, the node-request time limit and the
 * caller's stop token.
 */
#include "network/nodes.h"

#include <algorithm>
#include <limits>

#include "support/base64.h"
#include "support/expected.h"
#include "support/json.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;
namespace http = support::http;

namespace {

// Intervals below kShortestRefreshSeconds fall back to the default, which is one second shorter: a
// reported 86400 gives the default 86400 anyway, 86401 is kept as it is, and 60 becomes 86400.
constexpr std::uint64_t kShortestRefreshSeconds = 86'401;
constexpr std::uint64_t kDefaultRefreshSeconds = 86'400;

http::Request node_request(const NetworkContext& context, std::string url, std::stop_token stop) {
    http::Request request;
    request.stop = std::move(stop);
    request.method = "GET";
    request.url = std::move(url);
    request.headers.emplace_back("User-Agent", user_agent::playback_user_agent(*context.playback_agent));
    request.total_timeout = context.limits.node_request;
    return request;
}

// The configuration object of an entry's answer.
const json::Json& node_configuration(const json::Json& answer) {
    if (answer.is_object()) {
        auto code = answer.find("code");
        // An envelope with the integer code 200 and a data member yields data; any other answer is
        // taken as the configuration itself.
        if (code != answer.end() && code->is_number_integer() && *code == 200) {
            auto data = answer.find("data");
            if (data != answer.end()) {
                return *data;
            }
        }
    }
    return answer;
}

std::uint64_t refresh_seconds(const json::Json& configuration) {
    if (!configuration.is_object()) {
        return kDefaultRefreshSeconds;
    }
    auto interval = configuration.find("refreshInterval");
    if (interval == configuration.end() || !interval->is_number_integer()) {
        return kDefaultRefreshSeconds;
    }
    // Unsigned and signed integers are read separately, so a value above the int64 range is still
    // read and a negative one compares as signed and falls to the default.
    if (interval->is_number_unsigned()) {
        auto seconds = interval->get<std::uint64_t>();
        return seconds >= kShortestRefreshSeconds ? seconds : kDefaultRefreshSeconds;
    }
    auto seconds = interval->get<std::int64_t>();
    return seconds >= static_cast<std::int64_t>(kShortestRefreshSeconds) ? static_cast<std::uint64_t>(seconds)
                                                                         : kDefaultRefreshSeconds;
}

std::vector<std::string> node_list(const json::Json& configuration) {
    std::vector<std::string> nodes;
    if (!configuration.is_object()) {
        return nodes;
    }
    auto endpoints = configuration.find("endpoints");
    if (endpoints == configuration.end() || !endpoints->is_array()) {
        return nodes;
    }
    for (const json::Json& entry : *endpoints) {
        if (!entry.is_string()) {
            continue;
        }
        // Entries are trimmed of whitespace and trailing slashes, so "a/" and "a" count as one
        // node; empty entries and repeats are dropped and the first order is kept.
        std::string node = trim_trailing_slashes(entry.get_ref<const std::string&>());
        if (!node.empty() && std::find(nodes.begin(), nodes.end(), node) == nodes.end()) {
            nodes.push_back(std::move(node));
        }
    }
    return nodes;
}

// The entry URL with the bundle query, or nothing when the stored text is not a URL.
std::optional<std::string> entry_url(std::string_view stored, std::string_view bundle_id) {
    // Bad base64, bytes that are not UTF-8, or text that is not a web URL all skip the entry.
    auto bytes = support::base64_decode(stored);
    if (!bytes || !support::is_utf8(*bytes)) {
        return std::nullopt;
    }
    auto parsed = support::url::parse_web_url(support::as_text(*bytes));
    if (!parsed) {
        return std::nullopt;
    }
    // The pair goes at the end of the query, in front of any fragment.
    const std::size_t fragment = parsed->fragment ? parsed->fragment->size() + 1 : 0;
    std::string url = parsed->href.substr(0, parsed->href.size() - fragment);
    // Example: x?a=1#f becomes x?a=1&bundle_id=ID#f; x? with an empty query becomes
    // x?bundle_id=ID; a URL with no query gets the '?' first.
    if (!parsed->query) {
        url += "?";
    } else if (!parsed->query->empty()) {
        url += "&";
    }
    url += "bundle_id=" + support::percent_encode(bundle_id);
    url += parsed->href.substr(parsed->href.size() - fragment);
    return url;
}

bool is_healthy(const NetworkContext& context, const std::string& node, std::stop_token stop) {
    auto response = context.client->fetch(node_request(context, node + "/v1/healthz", std::move(stop)));
    // A transport error or a status outside 200–299 counts as unhealthy; otherwise the body must
    // trim and lowercase to ok.
    if (!response || response->head.status < 200 || response->head.status > 299) {
        return false;
    }
    std::string_view body = support::as_text(response->body);
    if (!support::is_utf8(body)) {
        return false;
    }
    return support::ascii_lower(support::trim_unicode(body)) == "ok";
}

}  // namespace

std::string trim_trailing_slashes(std::string_view text) {
    std::string_view trimmed = support::trim_unicode(text);
    while (!trimmed.empty() && trimmed.back() == '/') {
        trimmed.remove_suffix(1);
    }
    return std::string(trimmed);
}

ApiBase api_base_url(std::string_view node) {
    std::string endpoint = trim_trailing_slashes(node);
    // Example: node "a/v1/" becomes endpoint "a/v1", which is used as the base unchanged; node "a"
    // gives endpoint "a" and base "a/v1".
    std::string base = endpoint.ends_with("/v1") ? endpoint : endpoint + "/v1";
    return {std::move(endpoint), std::move(base)};
}

std::expected<ApiBase, std::string> refresh_api_nodes(const NetworkContext& context, const NetworkDeps& deps,
                                                      PersistedState& state, std::stop_token stop) {
    // Without a service configuration the stored load error is answered as it is.
    if (!context.service_config->has_value()) {
        return std::unexpected(context.service_config->error());
    }
    const ServiceConfig& config = **context.service_config;
    std::string last_error = "node configuration is unavailable";
    std::vector<std::string> nodes;
    std::uint64_t interval_seconds = kDefaultRefreshSeconds;
    for (const std::string& stored : config.entry_endpoints) {
        auto url = entry_url(stored, deps.facts.identity.bundle_id);
        if (!url) {
            continue;
        }
        auto response = context.client->fetch(node_request(context, *url, stop));
        // A transport failure moves on to the next entry unless stop was requested; either way the
        // fetch's error is kept for the final message.
        if (!response) {
            last_error = response.error().message;
            if (stop.stop_requested()) {
                break;
            }
            continue;
        }
        auto answer = json::parse_value(support::as_text(response->body));
        if (!answer) {
            last_error = answer.error();
            continue;
        }
        // A parsed answer with no usable endpoints also moves on; only the first entry that yields
        // nodes sets the interval.
        const json::Json& configuration = node_configuration(*answer);
        nodes = node_list(configuration);
        if (nodes.empty()) {
            last_error = "node configuration contains no endpoints";
            continue;
        }
        interval_seconds = refresh_seconds(configuration);
        break;
    }
    if (nodes.empty()) {
        return std::unexpected("failed to load API nodes: " + last_error);
    }
    // If no node passes the health check, the first listed one is used anyway.
    std::string chosen = nodes.front();
    for (const std::string& node : nodes) {
        if (is_healthy(context, node, stop)) {
            chosen = node;
            break;
        }
    }
    // A choice made without the health checks is not recorded.
    if (stop.stop_requested()) {
        return std::unexpected(std::string("failed to load API nodes: cancelled"));
    }
    constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
    state.endpoints = std::move(nodes);
    state.selectedEndpoint = chosen;
    state.selectedAtMs = context.entropy.now_ms();
    // Seconds become milliseconds, capped at the uint64 maximum rather than overflowing.
    state.refreshIntervalMs = interval_seconds > kLargest / 1000 ? kLargest : interval_seconds * 1000;
    return api_base_url(chosen);
}

std::expected<ApiBase, std::string> failover_api_node(const NetworkContext& context, const NetworkDeps& deps,
                                                      PersistedState& state,
                                                      const std::vector<std::string>& tried,
                                                      std::stop_token stop) {
    // Returns the first stored node, in list order, whose exact text is not in tried.
    for (const std::string& node : state.endpoints) {
        if (std::find(tried.begin(), tried.end(), node) == tried.end()) {
            return api_base_url(node);
        }
    }
    VELUNE_ASSIGN_OR_RETURN(auto refreshed, refresh_api_nodes(context, deps, state, std::move(stop)));
    // The refresh has already written the new list to state; if its pick was already tried, no
    // fresh node is available.
    if (std::find(tried.begin(), tried.end(), refreshed.endpoint) != tried.end()) {
        return std::unexpected("no API failover node is available");
    }
    return refreshed;
}

}  // namespace zephra_desktop::network
