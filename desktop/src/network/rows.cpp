#include "network/rows.h"

#include <utility>

namespace zephra_desktop::network {

std::vector<commands::PluginRow> plugin_rows(const NetworkContext& context, NetworkDeps deps,
                                             PrepareAssetBundle prepare_asset_bundle) {
    return {{"NativeNetwork", support::Pool::Blocking,
             NativeNetworkPlugin{context, std::move(deps), std::move(prepare_asset_bundle)}}};
}

}  // namespace zephra_desktop::network
