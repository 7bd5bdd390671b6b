#include "network/state.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <system_error>

#include "support/atomic_file.h"
#include "support/bounded_read.h"
#include "support/expected.h"
#include "support/os_error.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;

namespace {

// The file holds the cached app configuration; anything larger is not this program's file.
constexpr std::uint64_t kMaxNetworkStateFileBytes = 16 * 1024 * 1024;

// What this process last wrote to the state file. A save of the same bytes to a file that still
// holds them has nothing to do: requests that change nothing but the millisecond of the node choice
// within one millisecond skip the replacement. Only such a save reads the file back; every other
// save costs no more than the replacement itself.
struct LastSave {
    std::filesystem::path path;  // the file last written successfully
    bool current = false;        // whether `bytes` is what this process last wrote to it
    std::string bytes;
};

std::mutex last_save_mutex;
LastSave last_save;

}  // namespace

std::expected<std::filesystem::path, std::string> network_state_path(const NetworkDeps& deps) {
    const auto& folders = deps.facts.folders;
    auto root = folders.data_root ? folders.data_root() : std::unexpected(std::string("no data folder"));
    if (!root) {
        return std::unexpected("failed to resolve app data directory: " + root.error());
    }
    // Joined as text and split into components once: asked for on every save. The namespace is one
    // plain name, so joining with "/" is what operator/ would do.
    std::string text = root->native();
    if (text.empty()) {
        return std::filesystem::path(folders.storage_namespace) / kNetworkStateFileName;
    }
    if (text.back() != '/') {
        text.push_back('/');
    }
    text.append(folders.storage_namespace).push_back('/');
    text.append(kNetworkStateFileName);
    return std::filesystem::path(std::move(text));
}

std::expected<PersistedState, std::string> parse_persisted_state(std::string_view bytes) {
    VELUNE_ASSIGN_OR_RETURN(auto root, json::parse(bytes));
    VELUNE_ASSIGN_OR_RETURN(
        auto record, json::Record::open(root, "struct PersistedState",
                                        {"bundleId", "authorizationToken", "deviceId", "selectedEndpoint",
                                         "selectedAtMs", "refreshIntervalMs", "endpoints", "cachedAppConfig"},
                                        json::Record::Unknown::Ignore));
    PersistedState state;
    if (const json::Node* bundle = record.find("bundleId")) {
        VELUNE_ASSIGN_OR_RETURN(state.bundleId, json::read_string(*bundle));
    }
    struct TextField {
        std::string_view name;
        std::string* target;
    };
    for (const TextField& field :
         {TextField{"authorizationToken", &state.authorizationToken}, TextField{"deviceId", &state.deviceId},
          TextField{"selectedEndpoint", &state.selectedEndpoint}}) {
        VELUNE_ASSIGN_OR_RETURN(*field.target, record.read(field.name, json::read_string));
    }
    struct NumberField {
        std::string_view name;
        std::uint64_t* target;
    };
    for (const NumberField& field : {NumberField{"selectedAtMs", &state.selectedAtMs},
                                     NumberField{"refreshIntervalMs", &state.refreshIntervalMs}}) {
        VELUNE_ASSIGN_OR_RETURN(*field.target, record.read(field.name, json::read_u64));
    }
    VELUNE_ASSIGN_OR_RETURN(auto endpoints, record.required("endpoints"));
    if (endpoints->kind != json::Node::Kind::Array) {
        return std::unexpected(json::invalid_type(*endpoints, "a sequence"));
    }
    for (const json::Node& item : endpoints->items) {
        VELUNE_ASSIGN_OR_RETURN(auto value, json::read_string(item));
        state.endpoints.push_back(std::move(value));
    }
    if (const json::Node* cached = record.find("cachedAppConfig");
        cached != nullptr && cached->kind != json::Node::Kind::Null) {
        state.cachedAppConfig = json::to_json(*cached);
    }
    return state;
}

std::string serialize_persisted_state(const PersistedState& state) {
    // Written field by field in the declared order, as the JSON writer would write the record: the
    // record is saved after every answer, and building a document for it first costs more than the
    // writing. A text with anything but plain printable ASCII goes through the JSON writer.
    std::string out;
    out.reserve(256 + state.authorizationToken.size() + state.endpoints.size() * 48);
    auto text = [&out](std::string_view value) {
        const bool plain = std::all_of(value.begin(), value.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (plain) {
            out.push_back('"');
            out.append(value);
            out.push_back('"');
        } else {
            out.append(json::dump(json::Json(value)));
        }
    };
    auto number = [&out](std::uint64_t value) { support::append_decimal(out, value); };
    out.append("{\"bundleId\":");
    text(state.bundleId);
    out.append(",\"authorizationToken\":");
    text(state.authorizationToken);
    out.append(",\"deviceId\":");
    text(state.deviceId);
    out.append(",\"selectedEndpoint\":");
    text(state.selectedEndpoint);
    out.append(",\"selectedAtMs\":");
    number(state.selectedAtMs);
    out.append(",\"refreshIntervalMs\":");
    number(state.refreshIntervalMs);
    out.append(",\"endpoints\":[");
    for (std::size_t i = 0; i < state.endpoints.size(); ++i) {
        if (i > 0) {
            out.push_back(',');
        }
        text(state.endpoints[i]);
    }
    // A run-time value keeps its members in key order inside the declared record.
    out.append("],\"cachedAppConfig\":");
    out.append(state.cachedAppConfig ? json::dump(*state.cachedAppConfig) : std::string("null"));
    out.push_back('}');
    return out;
}

void reset_state_for_bundle(PersistedState& state, std::string_view bundle_id) {
    if (state.bundleId == bundle_id) {
        return;
    }
    state = PersistedState{};
    state.bundleId = std::string(bundle_id);
}

std::expected<void, std::string> ensure_network_state_loaded(const NetworkDeps& deps,
                                                             NetworkState& network_state) {
    if (network_state.loaded) {
        return {};
    }
    VELUNE_ASSIGN_OR_RETURN(auto path, network_state_path(deps));
    if (auto bytes = support::read_file(path, kMaxNetworkStateFileBytes)) {
        if (auto parsed = parse_persisted_state(support::as_text(*bytes))) {
            network_state.state = std::move(*parsed);
        }
    }
    network_state.loaded = true;
    network_state.file = std::move(path);
    reset_state_for_bundle(network_state.state, deps.facts.identity.bundle_id);
    if (network_state.state.refreshIntervalMs == 0) {
        network_state.state.refreshIntervalMs = kDefaultRefreshIntervalMs;
    }
    return {};
}

namespace {

std::expected<void, std::string> save_to(const std::filesystem::path& path, const PersistedState& state) {
    std::string bytes = serialize_persisted_state(state);
    std::lock_guard lock(last_save_mutex);
    const bool known_file = last_save.path.native() == path.native();
    if (known_file && last_save.current && last_save.bytes == bytes) {
        auto on_disk = support::read_file(path, bytes.size() + 1);
        if (on_disk && support::as_text(*on_disk) == bytes) {
            return {};
        }
    }
    last_save.current = false;
    // Saved after every answer: the replacement stays atomic, but nothing waits for the disk. A crash
    // can at worst bring back the previous record (an older node choice or token).
    auto write = [&] {
        return support::write_file_atomically(
            path, kNetworkStateTempName, support::as_bytes(bytes),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, support::Flush::None);
    };
    // The folder is made on the first save, or again when a write finds it gone.
    auto written = known_file ? write() : std::expected<void, std::string>(std::unexpected(std::string()));
    if (!written) {
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error) {
            return std::unexpected("failed to create desktop state directory: " +
                                   support::describe_os_error(error.value()));
        }
        written = write();
    }
    if (!written) {
        return std::unexpected("failed to save desktop state: " + written.error());
    }
    if (!known_file) {
        last_save.path = path;
    }
    last_save.current = true;
    last_save.bytes = std::move(bytes);
    return {};
}

}  // namespace

std::expected<void, std::string> save_persisted_state(const NetworkDeps& deps, const PersistedState& state) {
    VELUNE_ASSIGN_OR_RETURN(auto path, network_state_path(deps));
    return save_to(path, state);
}

std::expected<void, std::string> save_network_state(const NetworkState& network_state) {
    if (!network_state.loaded) {
        return std::unexpected(std::string("desktop state is not loaded"));
    }
    return save_to(network_state.file, network_state.state);
}

std::optional<json::Json> read_cached_app_config(const NetworkDeps& deps) {
    auto path = network_state_path(deps);
    if (!path) {
        return std::nullopt;
    }
    auto bytes = support::read_file(*path, kMaxNetworkStateFileBytes);
    if (!bytes) {
        return std::nullopt;
    }
    auto parsed = parse_persisted_state(support::as_text(*bytes));
    if (!parsed || parsed->bundleId != deps.facts.identity.bundle_id) {
        return std::nullopt;
    }
    return parsed->cachedAppConfig;
}

}  // namespace zephra_desktop::network
