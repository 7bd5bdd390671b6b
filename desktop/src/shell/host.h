#pragma once
// The host configuration (storage namespace and bundle identifiers), its validation, the data folder
// of the earlier app, and the program's two application-data roots.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zephra_desktop::host {

inline constexpr std::string_view kStorageNamespace = "Velune";
inline constexpr std::string_view kIdentifier = "com.velune.desktop";
inline constexpr std::string_view kLegacyIdentifier = "com.app.capacitor.desktop";

struct HostConfig {
    std::string_view storage_namespace;
    std::string_view identifier;
    std::string_view legacy_identifier;
};

// The configuration the entry fixes: the three constants above.
HostConfig program_host_config();

// `storage_namespace` must be exactly one plain folder name. A violation is a programming error: the
// entry stops the program with the returned text, which names the broken rule.
std::expected<void, std::string> validate_host_config(const HostConfig& config);

// The earlier app's data folder beside `folder`, when `folder`'s last component is exactly
// `identifier`; nothing otherwise.
std::optional<std::filesystem::path> legacy_data_dir(const HostConfig& config,
                                                     const std::filesystem::path& folder);

// Reads one environment variable; nothing when it is unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
Environment process_environment();

struct HostPaths {
    std::filesystem::path data_root;   // $XDG_DATA_HOME (or ~/.local/share) / identifier
    std::filesystem::path local_root;  // $XDG_STATE_HOME (or ~/.local/state) / identifier
};

// Both roots; they must be different folders, because clearing the storage cache deletes the
// namespace folder under the local root.
std::expected<HostPaths, std::string> resolve_host_paths(const HostConfig& config, const Environment& env);

// Makes each folder private to its owner (0700), creating it and missing parents, and tightening one
// that exists with a wider mode: the roots hold pack keys, tokens and the web view's storage. Gives
// one line per folder that was tightened or could not be made private, for the log.
std::vector<std::string> make_folders_private(const std::vector<std::filesystem::path>& folders);

}  // namespace zephra_desktop::host
