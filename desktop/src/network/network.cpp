/*
 * Implements the NativeNetwork plugin's methods and its dispatch table. Each method except
 * prepareAssetBundle first takes the network state through lock_network_state, which waits on the
 * fair mutex, checks the stop token before and after the grant, and loads the persisted record.
 * The LockedNetworkState it returns keeps the lock until the method's answer is built. Methods
 * that change the record (failover and the authorization setters) save it before answering. The
 * direct operator() and the row built by native_network_row both dispatch through the same
 * kMethods table.
 */
#include "network/network.h"

#include <spdlog/spdlog.h>
#include <memory>
#include <mutex>
#include <optional>

#include "network/diagnostics.h"
#include "support/expected.h"
#include "support/log.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::network";

// An option that is not text counts as absent.
std::optional<std::string> text_option(const json::Json& options, std::string_view name) {
    if (!options.is_object()) {
        return std::nullopt;
    }
    auto value = options.find(name);
    if (value == options.end() || !value->is_string()) {
        return std::nullopt;
    }
    return value->get<std::string>();
}

std::expected<json::Json, std::string> failover_node(const NetworkContext& context, const NetworkDeps& deps,
                                                     NetworkState& loaded, const json::Json& options,
                                                     const std::stop_token& stop) {
    PersistedState& state = loaded.state;
    // A missing failedEndpoint becomes the empty string, which matches only an empty stored
    // endpoint, so in practice the refresh path below is taken.
    const std::string failed = trim_trailing_slashes(text_option(options, "failedEndpoint").value_or(""));
    const auto& endpoints = state.endpoints;
    std::optional<std::string> chosen;
    // Finds the failed endpoint and picks the next entry after it, wrapping round, that differs
    // from it. Example: endpoints [a, b, c] with b failed gives c; with c failed, k=1 wraps to a.
    // If the failed node is not listed, or every entry equals it, nothing is chosen.
    for (std::size_t i = 0; i < endpoints.size() && !chosen; ++i) {
        if (endpoints[i] != failed) {
            continue;
        }
        for (std::size_t k = 1; k < endpoints.size(); ++k) {
            const std::string& candidate = endpoints[(i + k) % endpoints.size()];
            if (candidate != failed) {
                chosen = candidate;
                break;
            }
        }
        // Only the first match is used.
        break;
    }
    ApiBase node;
    if (chosen) {
        state.selectedEndpoint = *chosen;
        state.selectedAtMs = context.entropy.now_ms();
        node = api_base_url(*chosen);
    } else {
        // With no rotation candidate the node list is fetched again and a healthy node picked; an
        // error there ends the call before anything is saved.
        VELUNE_ASSIGN_OR_RETURN(node, refresh_api_nodes(context, deps, state, stop));
    }
    // Both paths changed the selected endpoint in the record, so it is saved before the device
    // context for the new node is answered; a save error is answered instead.
    VELUNE_RETURN_IF_ERROR(save_network_state(loaded));
    return device_context(deps, state, node.endpoint, node.base_url);
}

}  // namespace

// The lambda holds the updater by reference, so the updater must outlive every PrepareAssetBundle
// made from it.
PrepareAssetBundle asset_bundle_preparation(resource_update::ResourceUpdater& updater) {
    return [&updater](const json::Json& asset_bundle, std::stop_token stop) {
        return resource_update::prepare_asset_bundle(updater, asset_bundle, std::move(stop));
    };
}

std::expected<LockedNetworkState, std::string> lock_network_state(const NetworkContext& context,
                                                                  const NetworkDeps& deps,
                                                                  const std::stop_token& stop) {
    SharedNetworkState& shared = *context.network_state;
    // A stop already requested skips the wait entirely; a false return from the stop-aware lock is
    // answered as a cancelled call.
    if (stop.stop_requested() || !shared.lock.lock(stop)) {
        return std::unexpected(std::string(kCallCancelled));
    }
    // adopt_lock hands the already-held mutex to the unique_lock, so every return from here on,
    // the cancelled and load-error ones included, unlocks it when locked is destroyed.
    LockedNetworkState locked(std::unique_lock(shared.lock, std::adopt_lock), shared.value);
    // The lock may have been handed over just as the stop came.
    if (stop.stop_requested()) {
        return std::unexpected(std::string(kCallCancelled));
    }
    // The record is loaded under the lock, so concurrent first calls cannot load it twice.
    VELUNE_RETURN_IF_ERROR(ensure_network_state_loaded(deps, shared.value));
    return locked;
}

namespace {

using commands::PluginCallContext;
using Answer = std::expected<json::Json, std::string>;

Answer prepare_asset_bundle(const NativeNetworkPlugin& p, const PluginCallContext& call,
                            const json::Json& options) {
    // A plugin built without the resource updater answers this method with an error instead of
    // calling an empty std::function.
    if (!p.prepare_asset_bundle) {
        return std::unexpected("resource updater is unavailable");
    }
    // Options that are not an object, or that lack assetBundle, pass a JSON null to the
    // preparation.
    auto bundle = options.is_object() ? options.find("assetBundle") : options.end();
    return p.prepare_asset_bundle(bundle != options.end() ? *bundle : json::Json(nullptr), call.stop);
}

// Every other method waits for the state lock first, in arrival order.
Answer request(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json& options) {
    // The lock is taken before the options are parsed, so even a malformed request waits its turn;
    // it stays held across api_request, network exchange included.
    VELUNE_ASSIGN_OR_RETURN(auto state, lock_network_state(p.context, p.deps, call.stop));
    auto request = request_options_from_json(options);
    if (!request) {
        return std::unexpected("invalid NativeNetwork request: " + request.error());
    }
    return api_request(p.context, p.deps, *state, *request, call.stop);
}

Answer debug_log(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json& options) {
    // Held until the answer is made.
    VELUNE_ASSIGN_OR_RETURN(const auto held, lock_network_state(p.context, p.deps, call.stop));
    // A message that is missing or not text is ignored, and the call still answers an empty
    // object.
    if (auto message = text_option(options, "message")) {
        diagnostics::diagnostic_log_append(*p.context.native_log, "debug", "Web", *message);
        auto logger = support::logger(kLogTarget);
        // The should_log check skips the truncation when debug output is off; the log line gets
        // the same cut as the stored record.
        if (logger->should_log(spdlog::level::debug)) {
            logger->debug("web: {}", diagnostics::first_chars(*message, diagnostics::kNativeLogMessageChars));
        }
    }
    return json::Json::object();
}

Answer failover(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto state, lock_network_state(p.context, p.deps, call.stop));
    return failover_node(p.context, p.deps, *state, options, call.stop);
}

Answer store_authorization(const NativeNetworkPlugin& p, const PluginCallContext& call, std::string token) {
    VELUNE_ASSIGN_OR_RETURN(auto state, lock_network_state(p.context, p.deps, call.stop));
    // The token is changed and saved while the lock is held, so no other call sees the new token
    // before the save has been tried.
    state->state.authorizationToken = std::move(token);
    VELUNE_RETURN_IF_ERROR(save_network_state(*state));
    return json::Json::object();
}

Answer set_authorization(const NativeNetworkPlugin& p, const PluginCallContext& call,
                         const json::Json& options) {
    // Surrounding whitespace is trimmed; a missing or non-text token stores the empty string, the
    // same as clearAuthorization.
    return store_authorization(
        p, call, std::string(support::trim_unicode(text_option(options, "token").value_or(""))));
}

Answer clear_authorization(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json&) {
    return store_authorization(p, call, std::string());
}

Answer cached_app_config(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json&) {
    VELUNE_ASSIGN_OR_RETURN(auto state, lock_network_state(p.context, p.deps, call.stop));
    const PersistedState& persisted = state->state;
    // A record with no cached configuration answers {"config": null}.
    return json::Json{
        {"config", persisted.cachedAppConfig ? *persisted.cachedAppConfig : json::Json(nullptr)}};
}

Answer diagnostic_logs(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json&) {
    // Held until the answer is made.
    VELUNE_ASSIGN_OR_RETURN(const auto held, lock_network_state(p.context, p.deps, call.stop));
    json::Json logs = json::Json::array();
    // The snapshot takes the log's own mutex inside the state lock, which keeps the log lock
    // innermost.
    for (const auto& record : diagnostics::diagnostic_log_snapshot(*p.context.native_log)) {
        logs.push_back(record.to_json());
    }
    return json::Json{{"logs", std::move(logs)}};
}

Answer pending_attribution_code(const NativeNetworkPlugin& p, const PluginCallContext& call,
                                const json::Json&) {
    // Held until the answer is made.
    VELUNE_ASSIGN_OR_RETURN(const auto held, lock_network_state(p.context, p.deps, call.stop));
    // Always answers a null code; the state lock is still taken, so the call queues behind earlier
    // ones.
    return json::Json{{"code", nullptr}};
}

Answer acknowledge(const NativeNetworkPlugin& p, const PluginCallContext& call, const json::Json&) {
    // Held until the answer is made.
    VELUNE_ASSIGN_OR_RETURN(const auto held, lock_network_state(p.context, p.deps, call.stop));
    return json::Json::object();
}

constexpr std::string_view kPlugin = "NativeNetwork";

// acknowledge serves three names here: acknowledgeAttributionCode, syncNativeAppearanceMode and
// setForceLightSystemBars.
constexpr commands::Method<NativeNetworkPlugin> kMethods[] = {
    {"request", request},
    {"pendingAttributionCode", pending_attribution_code},
    {"acknowledgeAttributionCode", acknowledge},
    {"getCachedAppConfig", cached_app_config},
    {"failoverNode", failover},
    {"prepareAssetBundle", prepare_asset_bundle},
    {"setAuthorization", set_authorization},
    {"clearAuthorization", clear_authorization},
    {"debugLog", debug_log},
    {"getDiagnosticLogs", diagnostic_logs},
    {"syncNativeAppearanceMode", acknowledge},
    {"setForceLightSystemBars", acknowledge},
};

}  // namespace

std::expected<json::Json, std::string> NativeNetworkPlugin::operator()(
    const commands::PluginCallContext& call, std::string_view method, const json::Json& options) const {
    return commands::call_method(kPlugin, kMethods, *this, call, method, options);
}

commands::PluginRow native_network_row(NativeNetworkPlugin plugin) {
    // The plugin is moved into one shared const object that all of the row's method entries refer
    // to.
    return {kPlugin, support::Pool::Blocking,
            commands::method_rows(kMethods, std::make_shared<const NativeNetworkPlugin>(std::move(plugin)))};
}

}  // namespace zephra_desktop::network
