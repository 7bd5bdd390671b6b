#pragma once
// The API client's persisted record and its file "desktop-network-state.json" in the
// storage-namespace folder under the data root.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"
#include "support/program_facts.h"

namespace zephra_desktop::network {

inline constexpr std::string_view kNetworkStateFileName = "desktop-network-state.json";
inline constexpr std::string_view kNetworkStateTempName = "desktop-network-state.json.tmp";
inline constexpr std::uint64_t kDefaultRefreshIntervalMs = 86'400'000;

// Declared member order is the key order of the file.
struct PersistedState {
    std::string bundleId;
    std::string authorizationToken;
    std::string deviceId;
    std::string selectedEndpoint;
    std::uint64_t selectedAtMs = 0;
    std::uint64_t refreshIntervalMs = 0;
    std::vector<std::string> endpoints;
    std::optional<support::json::Json> cachedAppConfig;

    bool operator==(const PersistedState&) const = default;
};

struct NetworkState {
    PersistedState state;
    bool loaded = false;
    std::filesystem::path file;  // where the record was loaded from and is saved to, once loaded
};

// What the API client needs of the running application: its identity (bundle id and version) and its
// folders (the record lives in the namespace folder under the data root).
struct NetworkDeps {
    const support::ProgramFacts& facts;
};

std::expected<std::filesystem::path, std::string> network_state_path(const NetworkDeps& deps);

std::expected<PersistedState, std::string> parse_persisted_state(std::string_view bytes);
std::string serialize_persisted_state(const PersistedState& state);

// Loads the file once per process (a missing or damaged file leaves the defaults), then ties the
// record to the bundle and fills in the default refresh interval. The caller holds the state lock.
std::expected<void, std::string> ensure_network_state_loaded(const NetworkDeps& deps,
                                                             NetworkState& network_state);

void reset_state_for_bundle(PersistedState& state, std::string_view bundle_id);

// Writes the record through "desktop-network-state.json.tmp", created owner-only because the record
// holds the login token in the clear. When the file on disk is still the one this process last wrote
// and holds exactly these bytes, there is nothing to write and the save succeeds at once.
std::expected<void, std::string> save_persisted_state(const NetworkDeps& deps, const PersistedState& state);
// The same for the loaded record, to the file it was loaded from (saved after every answer, so the
// data folder is not looked up again each time).
std::expected<void, std::string> save_network_state(const NetworkState& network_state);

// The cached app configuration of the stored file, read without the state lock; nothing when the file
// is missing, damaged or belongs to another bundle.
std::optional<support::json::Json> read_cached_app_config(const NetworkDeps& deps);

}  // namespace zephra_desktop::network
