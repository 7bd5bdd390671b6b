#include "network/request.h"

#include <fmt/format.h>
#include <algorithm>
#include <charconv>
#include <utility>

#include "support/crypto.h"
#include "support/expected.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;
namespace http = support::http;

namespace {

constexpr std::string_view kLogTag = "NativeNetwork";
constexpr std::size_t kMostAttempts = 3;
constexpr std::size_t kLongestAction = 64;

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool is_valid_action(std::string_view action) {
    return !action.empty() && action.size() <= kLongestAction &&
           std::all_of(action.begin(), action.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || c == '_'; });
}

constexpr std::string_view kDeviceModel = "Desktop x86_64";

// The first value of "x-new-token" when it is visible ASCII (or tab) and not blank after trimming.
std::optional<std::string> replacement_token(const http::ResponseHead& head) {
    auto value = head.header("x-new-token");
    if (!value) {
        return std::nullopt;
    }
    for (unsigned char c : *value) {
        if ((c < 32 || c > 126) && c != '\t') {
            return std::nullopt;
        }
    }
    std::string_view trimmed = support::trim_unicode(*value);
    if (trimmed.empty()) {
        return std::nullopt;
    }
    return std::string(trimmed);
}

// Collects one exchange: the status and the replacement token of the head (kept even when the body
// later fails) and the body.
class Collector final : public http::ResponseHandler {
  public:
    bool on_head(const http::ResponseHead& head) override {
        status_ = head.status;
        new_token_ = replacement_token(head);
        // Room for the declared body at once; a claim beyond what an answer can be is not trusted.
        constexpr std::uint64_t kLargestReserve = std::uint64_t{1} << 20;
        if (auto length = head.content_length()) {
            if (*length > kMaxApiAnswerBytes) {
                too_large_ = true;
                return false;
            }
            body_.reserve(static_cast<std::size_t>(std::min(*length, kLargestReserve)));
        }
        return true;
    }
    bool on_body(support::ByteView bytes) override {
        // Stopped before the piece that would pass the cap is kept, so nothing beyond it is read.
        if (bytes.size() > kMaxApiAnswerBytes - body_.size()) {
            too_large_ = true;
            return false;
        }
        body_.insert(body_.end(), bytes.begin(), bytes.end());
        return true;
    }
    // The answer passed kMaxApiAnswerBytes (by its declared length or by what arrived).
    bool too_large() const { return too_large_; }
    // The head's status; nothing before a head arrived.
    std::optional<long> status() const { return status_; }
    std::optional<std::string>& new_token() { return new_token_; }
    const support::Bytes& body() const { return body_; }

  private:
    std::optional<long> status_;
    std::optional<std::string> new_token_;
    support::Bytes body_;
    bool too_large_ = false;
};

}  // namespace

std::expected<RequestOptions, std::string> request_options_from_value(const json::Node& options) {
    RequestOptions out;
    if (options.kind == json::Node::Kind::Array) {
        const auto& items = options.items;
        if (items.size() < 2) {
            return std::unexpected(json::error_at(
                options, fmt::format("invalid length {}, expected struct RequestOptions with 4 elements",
                                     items.size())));
        }
        if (items.size() > 4) {
            return std::unexpected(json::error_at(
                options, fmt::format("invalid length {}, expected fewer elements in array", items.size())));
        }
        VELUNE_ASSIGN_OR_RETURN(auto action, json::read_string(items[0]));
        VELUNE_ASSIGN_OR_RETURN(auto method, json::read_string(items[1]));
        out.action = std::move(action);
        out.method = std::move(method);
        if (items.size() > 2) {
            if (items[2].kind != json::Node::Kind::Object) {
                return std::unexpected(json::invalid_type(items[2], "a map"));
            }
            out.params = json::to_json(items[2]);
        }
        if (items.size() > 3 && items[3].kind != json::Node::Kind::Null) {
            VELUNE_ASSIGN_OR_RETURN(out.authorizationToken, json::read_string(items[3]));
        }
        return out;
    }
    VELUNE_ASSIGN_OR_RETURN(auto record,
                            json::Record::open(options, "struct RequestOptions",
                                               {"action", "method", "params", "authorizationToken"},
                                               json::Record::Unknown::Ignore));
    for (auto [name, target] : {std::pair<std::string_view, std::string*>{"action", &out.action},
                                std::pair<std::string_view, std::string*>{"method", &out.method}}) {
        VELUNE_ASSIGN_OR_RETURN(*target, record.read(name, json::read_string));
    }
    if (const json::Node* params = record.find("params")) {
        if (params->kind != json::Node::Kind::Object) {
            return std::unexpected(json::invalid_type(*params, "a map"));
        }
        out.params = json::to_json(*params);
    }
    if (const json::Node* token = record.find("authorizationToken");
        token != nullptr && token->kind != json::Node::Kind::Null) {
        VELUNE_ASSIGN_OR_RETURN(out.authorizationToken, json::read_string(*token));
    }
    return out;
}

namespace {

// A value as the strict reader names it in an error, at `column` of the compact text's one line.
json::Node located(const json::Json& value, std::size_t column) {
    json::Node node;
    if (value.is_array()) {
        node.kind = json::Node::Kind::Array;
    } else if (value.is_object()) {
        node.kind = json::Node::Kind::Object;
    } else {
        node = json::from_json(value);
    }
    node.line = node.end_line = 1;
    node.column = node.end_column = column;
    return node;
}

// The length of a value's compact text. Only an error's position asks for it.
std::size_t compact_size(const json::Json& value) {
    return json::dump(value).size();
}

// Where the value of `name` starts in the compact text of `object`: nlohmann writes the members in
// byte order of their names, as `{"name":value,...}`.
std::size_t member_column(const json::Json& object, std::string_view name) {
    std::size_t column = 2;  // the first name, after "{"
    for (auto it = object.begin(); it != object.end(); ++it) {
        column += compact_size(json::Json(it.key())) + 1;  // the name and ":"
        if (it.key() == name) {
            return column;
        }
        column += compact_size(*it) + 1;  // the value and ","
    }
    return column;
}

// Where item `index` starts in the compact text of `array`.
std::size_t item_column(const json::Json& array, std::size_t index) {
    std::size_t column = 2;
    for (std::size_t i = 0; i < index; ++i) {
        column += compact_size(array[i]) + 1;
    }
    return column;
}

}  // namespace

std::expected<RequestOptions, std::string> request_options_from_json(const json::Json& options) {
    if (options.is_array()) {
        RequestOptions out;
        const std::size_t size = options.size();
        if (size < 2) {
            return std::unexpected(json::error_at(
                located(options, 1),
                fmt::format("invalid length {}, expected struct RequestOptions with 4 elements", size)));
        }
        if (size > 4) {
            return std::unexpected(
                json::error_at(located(options, 1),
                               fmt::format("invalid length {}, expected fewer elements in array", size)));
        }
        auto text = [&](std::size_t index) -> std::expected<std::string, std::string> {
            const json::Json& item = options[index];
            if (!item.is_string()) {
                return std::unexpected(
                    json::invalid_type(located(item, item_column(options, index)), "a string"));
            }
            return item.get_ref<const std::string&>();
        };
        VELUNE_ASSIGN_OR_RETURN(out.action, text(0));
        VELUNE_ASSIGN_OR_RETURN(out.method, text(1));
        if (size > 2) {
            if (!options[2].is_object()) {
                return std::unexpected(
                    json::invalid_type(located(options[2], item_column(options, 2)), "a map"));
            }
            out.params = options[2];
        }
        if (size > 3 && !options[3].is_null()) {
            VELUNE_ASSIGN_OR_RETURN(out.authorizationToken, text(3));
        }
        return out;
    }
    if (!options.is_object()) {
        return std::unexpected(json::invalid_type(located(options, 1), "struct RequestOptions"));
    }
    auto text = [&](std::string_view name) -> std::expected<std::string, std::string> {
        auto found = options.find(name);
        if (found == options.end()) {
            // Reported at the object's closing brace, its text's last character.
            return std::unexpected(json::error_at(located(nullptr, compact_size(options)),
                                                  fmt::format("missing field `{}`", name)));
        }
        if (!found->is_string()) {
            return std::unexpected(
                json::invalid_type(located(*found, member_column(options, name)), "a string"));
        }
        return found->get_ref<const std::string&>();
    };
    VELUNE_ASSIGN_OR_RETURN(auto action, text("action"));
    VELUNE_ASSIGN_OR_RETURN(auto method, text("method"));
    auto params = options.find("params");
    if (params != options.end() && !params->is_object()) {
        return std::unexpected(
            json::invalid_type(located(*params, member_column(options, "params")), "a map"));
    }
    std::string token;
    if (auto found = options.find("authorizationToken"); found != options.end() && !found->is_null()) {
        VELUNE_ASSIGN_OR_RETURN(token, text("authorizationToken"));
    }
    // Built in one step: the parameters are copied once, not over a default empty object.
    return RequestOptions{std::move(action), std::move(method),
                          params != options.end() ? *params : json::Json::object(), std::move(token)};
}

std::string encode_query_params(const json::Json& params) {
    std::string out;
    if (!params.is_object()) {
        return out;
    }
    // nlohmann::json keeps object members in byte order of their names.
    for (const auto& [key, value] : params.get_ref<const json::Json::object_t&>()) {
        char digits[24];
        std::string_view text;
        std::string written;
        if (value.is_string()) {
            text = value.get_ref<const std::string&>();
        } else if (value.is_number_integer()) {
            auto end = value.is_number_unsigned()
                           ? std::to_chars(digits, digits + sizeof digits, value.get<std::uint64_t>()).ptr
                           : std::to_chars(digits, digits + sizeof digits, value.get<std::int64_t>()).ptr;
            text = std::string_view(digits, static_cast<std::size_t>(end - digits));
        } else if (value.is_number()) {
            written = value.dump();
            text = written;
        } else if (value.is_boolean()) {
            text = value.get<bool>() ? "1" : "0";
        } else {
            continue;
        }
        if (!out.empty()) {
            out.push_back('&');
        }
        support::append_percent_encoded(out, key);
        out.push_back('=');
        support::append_percent_encoded(out, text);
    }
    return out;
}

json::Json device_context(const NetworkDeps& deps, const PersistedState& state, std::string_view endpoint,
                          std::string_view api_base) {
    // Members put straight into the object in key order, each at the end: built after every answer,
    // and a brace list would build a pair array for each member first.
    json::Json out = json::Json::object();
    auto& members = out.get_ref<json::Json::object_t&>();
    auto add = [&members](std::string_view name, auto&& value) {
        members.emplace_hint(members.end(), name, std::forward<decltype(value)>(value));
    };
    add("appVersion", deps.facts.identity.version);
    add("baseURL", api_base);
    add("bundleId", deps.facts.identity.bundle_id);
    add("deviceId", state.deviceId);
    add("deviceModel", kDeviceModel);
    add("osVersion", "windows");
    add("refreshIntervalMs", state.refreshIntervalMs);
    add("selectedAtMs", state.selectedAtMs);
    add("selectedEndpoint", endpoint);
    return out;
}

std::expected<json::Json, std::string> api_request(const NetworkContext& context, const NetworkDeps& deps,
                                                   NetworkState& loaded, const RequestOptions& options,
                                                   std::stop_token stop) {
    PersistedState& state = loaded.state;
    const std::string action = support::ascii_lower(support::trim_unicode(options.action));
    if (!is_valid_action(action)) {
        return std::unexpected("invalid API action");
    }
    const std::string method = ascii_upper(support::trim_unicode(options.method));
    if (method != "GET" && method != "POST") {
        return std::unexpected("invalid API method");
    }
    const bool is_get = method == "GET";

    // The page's parameters as given; only "app_config" adds its own, to a copy.
    static const json::Json kNoParams = json::Json::object();
    const json::Json* params = options.params.is_object() ? &options.params : &kNoParams;
    json::Json config_params;
    if (action == "app_config") {
        config_params = *params;
        config_params["bundle_id"] = deps.facts.identity.bundle_id;
        if (!config_params.contains("native_build")) {
            config_params["native_build"] = 4;
        }
        params = &config_params;
    }
    if (state.deviceId.empty()) {
        state.deviceId = support::uuid_v4_hex(*context.entropy.random);
    }
    // The shared keys are settings of the deployment; without them nothing can be sent.
    if (!context.service_config->has_value()) {
        return std::unexpected(context.service_config->error());
    }
    const ServiceConfig& config = **context.service_config;

    std::string query;
    std::string body;
    if (is_get) {
        query = encode_query_params(*params);
    } else if (std::string encoded = encode_query_params(*params); !encoded.empty()) {
        VELUNE_ASSIGN_OR_RETURN(body, encrypt_api_payload(config, context.entropy, encoded, action));
    }

    std::string_view given_token = support::trim_unicode(options.authorizationToken);
    const std::string token = given_token.empty() ? state.authorizationToken : std::string(given_token);
    const auto time_limit =
        action == "shop_order_create" ? context.limits.long_api_request : context.limits.api_request;

    ApiBase node;
    if (!state.selectedEndpoint.empty()) {
        node = api_base_url(state.selectedEndpoint);
    } else {
        VELUNE_ASSIGN_OR_RETURN(node, refresh_api_nodes(context, deps, state, stop));
    }
    const std::string call_text = method + " " + action;
    diagnostics::diagnostic_log_append(*context.native_log, "info", kLogTag, call_text);

    std::vector<std::string> tried;
    auto fail_over = [&]() -> std::expected<void, std::string> {
        VELUNE_ASSIGN_OR_RETURN(node, failover_api_node(context, deps, state, tried, stop));
        return {};
    };

    json::Json answer;
    std::optional<std::string> new_token;
    long status = 0;
    while (true) {
        // The program is ending: no further attempt goes out.
        if (stop.stop_requested()) {
            return std::unexpected(std::string("API request failed: cancelled"));
        }
        tried.push_back(node.endpoint);
        const bool may_retry = is_get && tried.size() < kMostAttempts;
        std::optional<Collector> collected;
        std::expected<http::ResponseHead, http::HttpError> exchanged;
        // A kept connection that drops the request before any byte of an answer did not serve it (the
        // server's idle timer closed it just as the request came): it goes once more, built anew, on a
        // new connection to the same node. That is no attempt of the three and no failover: those are
        // left to the answers a server gave. (A POST never goes on a kept connection.)
        for (bool fresh_connection = false;; fresh_connection = true) {
            VELUNE_ASSIGN_OR_RETURN(auto disguised, disguise_action(config, context.entropy, action));
            VELUNE_ASSIGN_OR_RETURN(auto csrf, request_token(config, context.entropy, action, state.deviceId,
                                                             deps.facts.identity.bundle_id,
                                                             deps.facts.identity.version, query, body));
            http::Request request;
            request.method = method;
            request.url.reserve(node.base_url.size() + disguised.size() + query.size() + 2);
            request.url.append(node.base_url).append("/").append(disguised);
            if (!query.empty()) {
                request.url.append("?").append(query);
            }
            request.headers.reserve(6);
            request.headers.emplace_back("User-Agent",
                                         user_agent::playback_user_agent(*context.playback_agent));
            request.headers.emplace_back("X-Csrf-Token", std::move(csrf));
            request.headers.emplace_back("X-Device-Model", kDeviceModel);
            request.headers.emplace_back("X-OS-Version", "windows");
            if (!token.empty()) {
                request.headers.emplace_back("Authorization", token);
            }
            if (!body.empty()) {
                request.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
                request.body = support::to_bytes(body);
            }
            request.total_timeout = time_limit;
            request.stop = stop;
            // Every send is built here, with its own name and token; the client never repeats one.
            request.may_resend = false;
            request.fresh_connection = fresh_connection;
            collected.emplace();
            exchanged = context.client->exchange(request, *collected);
            const bool never_served = !collected->status() && !exchanged && exchanged.error().kept_connection;
            if (fresh_connection || !never_served || stop.stop_requested()) {
                break;
            }
        }
        if (!collected->status()) {
            const std::string cause = exchanged ? std::string("no response") : exchanged.error().message;
            // Refused before sending (a header value with a line break, say): no node would take
            // it, so another node is not tried and the cause is reported as it is. A cancelled
            // exchange is no node's fault either.
            const bool refused =
                !exchanged && (exchanged.error().kind == http::HttpError::Kind::InvalidRequest ||
                               exchanged.error().kind == http::HttpError::Kind::Cancelled);
            if (may_retry && !refused) {
                VELUNE_RETURN_IF_ERROR(fail_over());
                continue;
            }
            return std::unexpected("API request failed: " + cause);
        }
        status = *collected->status();
        if (status == 502 || status == 503 || status == 504) {
            if (may_retry) {
                VELUNE_RETURN_IF_ERROR(fail_over());
                continue;
            }
            return std::unexpected(fmt::format("API HTTP {}", status));
        }
        const bool success = status >= 200 && status <= 299;
        diagnostics::diagnostic_log_append(*context.native_log, success ? "info" : "warn", kLogTag,
                                           call_text + " HTTP " + std::to_string(status));
        if (!success) {
            return std::unexpected(fmt::format("API HTTP {}", status));
        }
        new_token = std::move(collected->new_token());
        if (collected->too_large()) {
            return std::unexpected(std::string("failed to read API response: ") + kApiAnswerTooLarge);
        }
        if (!exchanged) {
            return std::unexpected("failed to read API response: " + exchanged.error().message);
        }
        auto parsed = json::parse_value(support::as_text(collected->body()));
        if (!parsed) {
            if (may_retry) {
                VELUNE_RETURN_IF_ERROR(fail_over());
                continue;
            }
            return std::unexpected("invalid API response: " + parsed.error());
        }
        answer = std::move(*parsed);
        VELUNE_RETURN_IF_ERROR(decrypt_api_response(config, answer, action));
        break;
    }

    // The answer's integer code when it fits a signed 64-bit value, else the HTTP status.
    std::int64_t code = status;
    if (answer.is_object()) {
        auto found = answer.find("code");
        if (found != answer.end() && found->is_number_unsigned()) {
            if (found->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
                code = found->get<std::int64_t>();
            }
        } else if (found != answer.end() && found->is_number_integer()) {
            code = found->get<std::int64_t>();
        }
    }
    json::Json data = nullptr;
    json::Json msg = nullptr;
    // The answer is ours alone from here on: its members are moved, not copied.
    if (answer.is_object()) {
        if (auto found = answer.find("data"); found != answer.end()) {
            data = std::move(*found);
        }
        if (auto found = answer.find("msg"); found != answer.end()) {
            msg = std::move(*found);
        }
    }
    const bool auth_invalid =
        (code == 101000 || code == 101001 || code == 101002 || code == 101004) && !token.empty();
    if (new_token) {
        state.authorizationToken = *new_token;
    } else if (auth_invalid && state.authorizationToken == token) {
        state.authorizationToken.clear();
    }
    state.selectedEndpoint = node.endpoint;
    state.selectedAtMs = context.entropy.now_ms();
    if (code == 200 && action == "app_config" && data.is_object()) {
        state.cachedAppConfig = data;
    }
    VELUNE_RETURN_IF_ERROR(save_network_state(loaded));

    json::Json result_context = device_context(deps, state, state.selectedEndpoint, node.base_url);
    result_context.get_ref<json::Json::object_t&>().emplace("authorizationToken", state.authorizationToken);
    json::Json result = json::Json::object();
    auto& members = result.get_ref<json::Json::object_t&>();
    // In key order, each at the end.
    members.emplace_hint(members.end(), "authInvalid", auth_invalid);
    members.emplace_hint(members.end(), "code", code);
    members.emplace_hint(members.end(), "context", std::move(result_context));
    members.emplace_hint(members.end(), "data", std::move(data));
    members.emplace_hint(members.end(), "msg", std::move(msg));
    members.emplace_hint(members.end(), "newToken",
                         new_token ? json::Json(std::move(*new_token)) : json::Json(nullptr));
    return result;
}

}  // namespace zephra_desktop::network
