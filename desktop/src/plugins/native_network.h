#pragma once
// The NativeNetwork plugin's entry point: the API client's handler with the desktop state's network
// context. Its calls queue behind each other on the client's first-come-first-served lock, so they
// run on the blocking pool. `stop` (the program is ending) cancels a call waiting for that lock or
// on the network.
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/network.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

std::expected<support::json::Json, std::string> native_network_call(
    const network::NetworkContext& context, const network::NetworkDeps& deps,
    const network::PrepareAssetBundle& prepare_asset_bundle, std::string_view method,
    const support::json::Json& options, std::stop_token stop = {});

}  // namespace zephra_desktop::shell_plugins
