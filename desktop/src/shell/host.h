#pragma once
// The program's two application-data roots on the host, found from the host configuration and the
// environment, and made private to their owner.
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_config.h"

namespace zephra_desktop::host {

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
