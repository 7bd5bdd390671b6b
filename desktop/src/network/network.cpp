#include "network/network.h"

#include <spdlog/spdlog.h>
#include <mutex>

#include "network/diagnostics.h"
#include "support/expected.h"
#include "support/log.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::network";

// An option that is not text counts as absent.
const json::Node* member(const json::Node& options, std::string_view name) {
    if (options.kind != json::Node::Kind::Object) {
        return nullptr;
    }
    const json::Node* found = nullptr;
    for (const auto& [key, value] : options.members) {
        if (key == name) {
            found = &value;  // a name given twice keeps the later value
        }
    }
    return found;
}

std::optional<std::string> text_option(const json::Node& options, std::string_view name) {
    const json::Node* value = member(options, name);
    if (value == nullptr || value->kind != json::Node::Kind::String) {
        return std::nullopt;
    }
    return value->text;
}

std::expected<json::Json, std::string> failover_node(const NetworkContext& context, const NetworkDeps& deps,
                                                     NetworkState& loaded, const json::Node& options,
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

// The options of "request" read straight from a value that is already well-formed: the usual case,
// spared writing the value out and reading it again. Anything else goes the strict reader's way,
// which gives the error text with its position.
std::optional<RequestOptions> well_formed_request(const json::Json& options) {
    if (!options.is_object()) {
        return std::nullopt;
    }
    auto action = options.find("action");
    auto method = options.find("method");
    if (action == options.end() || !action->is_string() || method == options.end() || !method->is_string()) {
        return std::nullopt;
    }
    auto params = options.find("params");
    if (params != options.end() && !params->is_object()) {
        return std::nullopt;
    }
    auto token = options.find("authorizationToken");
    if (token != options.end() && !token->is_null() && !token->is_string()) {
        return std::nullopt;
    }
    // Built in one step: the parameters are copied once, not over a default empty object.
    return RequestOptions{
        action->get_ref<const std::string&>(), method->get_ref<const std::string&>(),
        params != options.end() ? *params : json::Json::object(),
        token != options.end() && token->is_string() ? token->get_ref<const std::string&>() : std::string()};
}

// Runs `body` with the state lock held and the state loaded; a stop before the lock is granted ends
// the call without running it.
template <typename Body>
std::expected<json::Json, std::string> with_state(const NetworkContext& context, const NetworkDeps& deps,
                                                  const std::stop_token& stop, Body&& body) {
    SharedNetworkState& shared = *context.network_state;
    if (stop.stop_requested() || !shared.lock.lock(stop)) {
        return std::unexpected(std::string(kCallCancelled));
    }
    std::unique_lock guard(shared.lock, std::adopt_lock);
    // The lock may have been handed over just as the stop came.
    if (stop.stop_requested()) {
        return std::unexpected(std::string(kCallCancelled));
    }
    VELUNE_RETURN_IF_ERROR(ensure_network_state_loaded(deps, shared.value));
    return body(shared.value);
}

std::expected<json::Json, std::string> locked_call(const NetworkContext& context, const NetworkDeps& deps,
                                                   NetworkState& loaded, std::string_view method,
                                                   const json::Node& options, const std::stop_token& stop) {
    PersistedState& state = loaded.state;
    if (method == "request") {
        auto request = request_options_from_value(options);
        if (!request) {
            return std::unexpected("invalid NativeNetwork request: " + request.error());
        }
        return api_request(context, deps, loaded, *request, stop);
    }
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
        return failover_node(context, deps, loaded, options, stop);
    }
    if (method == "setAuthorization" || method == "clearAuthorization") {
        state.authorizationToken =
            method == "setAuthorization"
                ? std::string(support::trim_unicode(text_option(options, "token").value_or("")))
                : std::string();
        VELUNE_RETURN_IF_ERROR(save_network_state(loaded));
        return json::Json::object();
    }
    if (method == "getCachedAppConfig") {
        return json::Json{{"config", state.cachedAppConfig ? *state.cachedAppConfig : json::Json(nullptr)}};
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

}  // namespace

PrepareAssetBundle asset_bundle_preparation(resource_update::ResourceUpdater& updater) {
    return [&updater](const json::Json& asset_bundle, std::stop_token stop) {
        return resource_update::prepare_asset_bundle(updater, asset_bundle, std::move(stop));
    };
}

std::expected<json::Json, std::string> native_network_plugin_call(
    const NetworkContext& context, const NetworkDeps& deps, const PrepareAssetBundle& prepare_asset_bundle,
    std::string_view method, const json::Node& options, std::stop_token stop) {
    if (method == "prepareAssetBundle") {
        const json::Node* bundle = member(options, "assetBundle");
        json::Json value = bundle != nullptr ? json::to_json(*bundle) : json::Json(nullptr);
        if (!prepare_asset_bundle) {
            return std::unexpected("resource updater is unavailable");
        }
        return prepare_asset_bundle(value, std::move(stop));
    }
    return with_state(context, deps, stop, [&](NetworkState& loaded) {
        return locked_call(context, deps, loaded, method, options, stop);
    });
}

std::expected<json::Json, std::string> native_network_plugin_call(
    const NetworkContext& context, const NetworkDeps& deps, const PrepareAssetBundle& prepare_asset_bundle,
    std::string_view method, const json::Json& options, std::stop_token stop) {
    if (method == "request") {
        if (auto request = well_formed_request(options)) {
            return with_state(context, deps, stop, [&](NetworkState& loaded) {
                return api_request(context, deps, loaded, *request, stop);
            });
        }
    }
    VELUNE_ASSIGN_OR_RETURN(auto node, json::parse(json::dump(options)));
    return native_network_plugin_call(context, deps, prepare_asset_bundle, method, node, std::move(stop));
}

}  // namespace zephra_desktop::network
