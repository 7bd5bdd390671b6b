#pragma once
// The NativeNetwork plugin: the web interface's door to the service API and to the native
// diagnostic log. Every method but "prepareAssetBundle" runs under the network-state lock.
#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "network/context.h"
#include "network/request.h"
#include "packs/resource_update.h"
#include "support/json.h"

namespace zephra_desktop::network {

// The resource updater's pack preparation, as the application wires it (null when absent). `stop`
// abandons a download in flight.
using PrepareAssetBundle = std::function<std::expected<support::json::Json, std::string>(
    const support::json::Json& asset_bundle, std::stop_token stop)>;

// "prepareAssetBundle" as the program runs it: the resource updater's own preparation, under the
// updater's lock and never under the network-state lock.
PrepareAssetBundle asset_bundle_preparation(resource_update::ResourceUpdater& updater);

// A call that `stop` ended: one waiting for the state lock, or one that had not started yet. An API
// exchange in flight ends as "API request failed: cancelled".
inline constexpr std::string_view kCallCancelled = "the program is ending";

// A plugin handler: the method name and the options as sent give a JSON value or an error text.
// `stop` (the program is ending) cancels the wait for the state lock and the API exchanges.
std::expected<support::json::Json, std::string> native_network_plugin_call(
    const NetworkContext& context, const NetworkDeps& deps, const PrepareAssetBundle& prepare_asset_bundle,
    std::string_view method, const support::json::Node& options, std::stop_token stop = {});
// The same for options already held as a value (the plugin bridge's, the start-up's request).
std::expected<support::json::Json, std::string> native_network_plugin_call(
    const NetworkContext& context, const NetworkDeps& deps, const PrepareAssetBundle& prepare_asset_bundle,
    std::string_view method, const support::json::Json& options, std::stop_token stop = {});

}  // namespace zephra_desktop::network
