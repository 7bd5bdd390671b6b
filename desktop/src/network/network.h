#pragma once
// The NativeNetwork plugin: the web interface's door to the service API and to the native
// diagnostic log. Every method but "prepareAssetBundle" runs under the network-state lock.
#include <expected>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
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

// The network state, taken: holds the state lock for as long as it lives, with the record loaded.
class LockedNetworkState {
  public:
    NetworkState& operator*() const { return *state_; }
    NetworkState* operator->() const { return state_; }

  private:
    friend std::expected<LockedNetworkState, std::string> lock_network_state(const NetworkContext& context,
                                                                             const NetworkDeps& deps,
                                                                             const std::stop_token& stop);
    LockedNetworkState(std::unique_lock<support::FairMutex> lock, NetworkState& state)
        : lock_(std::move(lock)), state_(&state) {}

    std::unique_lock<support::FairMutex> lock_;
    NetworkState* state_;
};

// Waits for the state lock in arrival order and loads the record on first use. kCallCancelled when
// `stop` came before the lock was granted, or as it was; the load's error releases the lock again.
std::expected<LockedNetworkState, std::string> lock_network_state(const NetworkContext& context,
                                                                  const NetworkDeps& deps,
                                                                  const std::stop_token& stop);

// NativeNetwork's services, bound into its row; called directly, it answers a method as the row would
// (the start-up calls it for the app configuration): the method name and the options as sent give a
// JSON value or an error text. The call's `stop` (the program is ending) cancels the wait for the
// state lock and the API exchanges.
struct NativeNetworkPlugin {
    const NetworkContext& context;
    NetworkDeps deps;
    PrepareAssetBundle prepare_asset_bundle;

    std::expected<support::json::Json, std::string> operator()(const commands::PluginCallContext& call,
                                                               std::string_view method,
                                                               const support::json::Json& options) const;
};

// NativeNetwork's row, on the blocking pool (its calls queue behind each other on the network-state
// lock, held across the network).
commands::PluginRow native_network_row(NativeNetworkPlugin plugin);

}  // namespace zephra_desktop::network
