/*
 * Returns a one-row plugin list: the native network row, built from the context and the moved-in
 * dependencies and bundle preparer.
 */
#include "network/rows.h"

#include <utility>

namespace zephra_desktop::network {

std::vector<commands::PluginRow> plugin_rows(const NetworkContext& context, NetworkDeps deps,
                                             PrepareAssetBundle prepare_asset_bundle) {
    std::vector<commands::PluginRow> rows;
    rows.push_back(native_network_row({context, std::move(deps), std::move(prepare_asset_bundle)}));
    return rows;
}

}  // namespace zephra_desktop::network
