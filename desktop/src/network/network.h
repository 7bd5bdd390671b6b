#pragma once
// The NativeNetwork plugin: the web interface's door to the service API and to the native
// diagnostic log. Every method but "prepareAssetBundle" runs under the network-state lock.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "network/context.h"
#include "network/request.h"
#include "packs/resource_update.h"
#include "support/json.h"

namespace zephra_desktop::network {

// The resource updater's pack preparation, as the application wires it (null when absent).
using PrepareAssetBundle =
    std::function<std::expected<support::json::Json, std::string>(const support::json::Json& asset_bundle)>;

// "prepareAssetBundle" as the program runs it: the resource updater's own preparation, under the
// updater's lock and never under the network-state lock.
PrepareAssetBundle asset_bundle_preparation(resource_update::ResourceUpdater& updater);

// A plugin handler: the method name and the options as sent give a JSON value or an error text.
std::expected<support::json::Json, std::string> call(const NetworkContext& context, const NetworkApp& app,
                                                     const PrepareAssetBundle& prepare_asset_bundle,
                                                     std::string_view method,
                                                     const support::json::Node& options);
// The same for options built in the program (the start-up's app-configuration request).
std::expected<support::json::Json, std::string> call(const NetworkContext& context, const NetworkApp& app,
                                                     const PrepareAssetBundle& prepare_asset_bundle,
                                                     std::string_view method,
                                                     const support::json::Json& options);

}  // namespace zephra_desktop::network
