#pragma once
// API nodes: the node configuration from the entry endpoints with health checks, failover between
// nodes, and the base URL of a node.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "network/context.h"

namespace zephra_desktop::network {

struct ApiBase {
    std::string endpoint;  // the node, normalised
    std::string base_url;  // the node with "/v1"
    bool operator==(const ApiBase&) const = default;
};

// Trimmed of white space, then of every trailing "/".
std::string trim_trailing_slashes(std::string_view text);
ApiBase api_base_url(std::string_view node);

// Asks the entry endpoints for the node list, picks the first healthy node (or the first one) and
// records the list and the choice in `state`. `stop` cancels the look-ups: no further entry endpoint
// or node is asked, and nothing is recorded.
std::expected<ApiBase, std::string> refresh_api_nodes(const NetworkContext& context, const NetworkDeps& deps,
                                                      PersistedState& state, std::stop_token stop = {});

// The first known node not yet tried; refreshes the list when none is left.
std::expected<ApiBase, std::string> failover_api_node(const NetworkContext& context, const NetworkDeps& deps,
                                                      PersistedState& state,
                                                      const std::vector<std::string>& tried,
                                                      std::stop_token stop = {});

}  // namespace zephra_desktop::network
