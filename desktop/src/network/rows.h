#pragma once
// The API client's plugin row: NativeNetwork, on the blocking pool (its calls queue behind each other
// on the network-state lock, held across the network).
#include <vector>

#include "bridge/plugins.h"
#include "network/network.h"

namespace zephra_desktop::network {

std::vector<commands::PluginRow> plugin_rows(const NetworkContext& context, NetworkDeps deps,
                                             PrepareAssetBundle prepare_asset_bundle);

}  // namespace zephra_desktop::network
