/*
 * Forwards a NativeNetwork call unchanged to network::native_network_plugin_call and hands over
 * the stop token, so that program shutdown can cancel the call.
 */
#include "plugins/native_network.h"

namespace zephra_desktop::shell_plugins {

std::expected<support::json::Json, std::string> native_network_call(
    const network::NetworkContext& context, const network::NetworkDeps& deps,
    const network::PrepareAssetBundle& prepare_asset_bundle, std::string_view method,
    const support::json::Json& options, std::stop_token stop) {
    return network::native_network_plugin_call(context, deps, prepare_asset_bundle, method, options,
                                               std::move(stop));
}

}  // namespace zephra_desktop::shell_plugins
