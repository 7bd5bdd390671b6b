#include "network/rows.h"

#include <utility>

namespace zephra_desktop::network {

std::vector<commands::PluginRow> plugin_rows(const NetworkContext& context, NetworkApp app,
                                             PrepareAssetBundle prepare_asset_bundle) {
    return {{"NativeNetwork", support::Pool::Blocking,
             NativeNetworkPlugin{context, std::move(app), std::move(prepare_asset_bundle)}}};
}

}  // namespace zephra_desktop::network
