#include "network/network.h"

#include <spdlog/spdlog.h>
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
    const std::string failed = trim_trailing_slashes(text_option(options, "failedEndpoint").value_or(""));
    const auto& endpoints = state.endpoints;
    std::optional<std::string> chosen;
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
        break;
    }
    ApiBase node;
    if (chosen) {
        state.selectedEndpoint = *chosen;
        state.selectedAtMs = context.entropy.now_ms();
        node = api_base_url(*chosen);
    } else {
        VELUNE_ASSIGN_OR_RETURN(node, refresh_api_nodes(context, deps, state, stop));
    }
    VELUNE_RETURN_IF_ERROR(save_network_state(loaded));
    return device_context(deps, state, node.endpoint, node.base_url);
}

}  // namespace

PrepareAssetBundle asset_bundle_preparation(resource_update::ResourceUpdater& updater) {
    return [&updater](const json::Json& asset_bundle, std::stop_token stop) {
        return resource_update::prepare_asset_bundle(updater, asset_bundle, std::move(stop));
    };
}

std::expected<LockedNetworkState, std::string> lock_network_state(const NetworkContext& context,
                                                                  const NetworkDeps& deps,
                                                                  const std::stop_token& stop) {
    SharedNetworkState& shared = *context.network_state;
    if (stop.stop_requested() || !shared.lock.lock(stop)) {
        return std::unexpected(std::string(kCallCancelled));
    }
    LockedNetworkState locked(std::unique_lock(shared.lock, std::adopt_lock), shared.value);
    // The lock may have been handed over just as the stop came.
    if (stop.stop_requested()) {
        return std::unexpected(std::string(kCallCancelled));
    }
    VELUNE_RETURN_IF_ERROR(ensure_network_state_loaded(deps, shared.value));
    return locked;
}

std::expected<json::Json, std::string> NativeNetworkPlugin::operator()(
    const commands::PluginCallContext& call, std::string_view method, const json::Json& options) const {
    const std::stop_token& stop = call.stop;
    if (method == "prepareAssetBundle") {
        if (!prepare_asset_bundle) {
            return std::unexpected("resource updater is unavailable");
        }
        auto bundle = options.is_object() ? options.find("assetBundle") : options.end();
        return prepare_asset_bundle(bundle != options.end() ? *bundle : json::Json(nullptr), stop);
    }
    VELUNE_ASSIGN_OR_RETURN(auto state, lock_network_state(context, deps, stop));
    if (method == "request") {
        auto request = request_options_from_json(options);
        if (!request) {
            return std::unexpected("invalid NativeNetwork request: " + request.error());
        }
        return api_request(context, deps, *state, *request, stop);
    }
    PersistedState& persisted = state->state;
    if (method == "debugLog") {
        if (auto message = text_option(options, "message")) {
            diagnostics::diagnostic_log_append(*context.native_log, "debug", "Web", *message);
            auto logger = support::logger(kLogTarget);
            if (logger->should_log(spdlog::level::debug)) {
                logger->debug("web: {}",
                              diagnostics::first_chars(*message, diagnostics::kNativeLogMessageChars));
            }
        }
        return json::Json::object();
    }
    if (method == "failoverNode") {
        return failover_node(context, deps, *state, options, stop);
    }
    if (method == "setAuthorization" || method == "clearAuthorization") {
        persisted.authorizationToken =
            method == "setAuthorization"
                ? std::string(support::trim_unicode(text_option(options, "token").value_or("")))
                : std::string();
        VELUNE_RETURN_IF_ERROR(save_network_state(*state));
        return json::Json::object();
    }
    if (method == "getCachedAppConfig") {
        return json::Json{
            {"config", persisted.cachedAppConfig ? *persisted.cachedAppConfig : json::Json(nullptr)}};
    }
    if (method == "getDiagnosticLogs") {
        json::Json logs = json::Json::array();
        for (const auto& record : diagnostics::diagnostic_log_snapshot(*context.native_log)) {
            logs.push_back(record.to_json());
        }
        return json::Json{{"logs", std::move(logs)}};
    }
    if (method == "pendingAttributionCode") {
        return json::Json{{"code", nullptr}};
    }
    if (method == "acknowledgeAttributionCode" || method == "syncNativeAppearanceMode" ||
        method == "setForceLightSystemBars") {
        return json::Json::object();
    }
    return std::unexpected("unsupported NativeNetwork method " + std::string(method));
}

}  // namespace zephra_desktop::network
