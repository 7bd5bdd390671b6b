#pragma once
// The host configuration: the storage namespace and bundle identifiers under which the program keeps
// its data on the host, their validation, and the data folder of the earlier app.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace zephra_desktop::host
