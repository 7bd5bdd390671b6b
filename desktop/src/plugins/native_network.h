#pragma once
// The NativeNetwork plugin's entry point: the API client's handler with the desktop state's network
// context. Its calls queue behind each other on the client's first-come-first-served lock, so they
// run on the blocking pool.
#include <expected>
#include <string>
#include <string_view>

#include "network/network.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

std::expected<support::json::Json, std::string> native_network_call(
    const network::NetworkContext& context, const network::NetworkApp& app,
    const network::PrepareAssetBundle& prepare_asset_bundle, std::string_view method,
    const support::json::Json& options);

}  // namespace zephra_desktop::shell_plugins
