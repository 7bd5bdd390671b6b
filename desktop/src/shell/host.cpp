/*
 * Works out the two application-data roots from XDG variables, read through an injected
 * Environment, with HOME as the fallback, and refuses a pair that names one folder.
 * make_folders_private stands apart: the caller passes it the folders and gets back lines for the
 * log.
 */
#include "shell/host.h"

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "support/expected.h"
#include "support/private_folder.h"

namespace zephra_desktop::host {

namespace {

// A base folder taken from an XDG variable; unset, empty and relative values fall back to the
// default below the home folder, as the XDG base-directory rules require.
std::expected<std::filesystem::path, std::string> xdg_base(const Environment& env,
                                                           const std::string& variable,
                                                           std::string_view home_relative) {
    // For example, with XDG_DATA_HOME unset and HOME "/home/u", the result is
    // "/home/u/.local/share"; a relative XDG value such as "data" is passed over the same way.
    if (auto value = env(variable); value && !value->empty()) {
        std::filesystem::path path(*value);
        if (path.is_absolute())
            return path;
    }
    auto home = env("HOME");
    if (!home || home->empty()) {
        return std::unexpected(fmt::format("unknown path: neither {} nor HOME is set", variable));
    }
    std::filesystem::path home_path(*home);
    // A relative HOME is an error, since nothing further is left to fall back to.
    if (!home_path.is_absolute()) {
        return std::unexpected(fmt::format("unknown path: HOME is not an absolute path: {}", *home));
    }
    return home_path / home_relative;
}

bool same_folder(const std::filesystem::path& a, const std::filesystem::path& b) {
    if (a.lexically_normal() == b.lexically_normal())
        return true;
    // Symbolic links can join two different spellings; this only matters once both exist.
    std::error_code error;
    // equivalent reports an error when either path is missing, and that counts as different
    // folders.
    return std::filesystem::equivalent(a, b, error) && !error;
}

}  // namespace

Environment process_environment() {
    // Each call reads the variable at that moment and copies it, so later changes to the
    // environment are seen.
    return [](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        if (value == nullptr)
            return std::nullopt;
        return std::string(value);
    };
}

std::expected<HostPaths, std::string> resolve_host_paths(const HostConfig& config, const Environment& env) {
    VELUNE_ASSIGN_OR_RETURN(auto data_base, xdg_base(env, "XDG_DATA_HOME", ".local/share"));
    VELUNE_ASSIGN_OR_RETURN(auto local_base, xdg_base(env, "XDG_STATE_HOME", ".local/state"));
    HostPaths paths{data_base / config.identifier, local_base / config.identifier};
    // Both roots end in the same identifier, so this only fires when the two bases resolve to one
    // folder.
    if (same_folder(paths.data_root, paths.local_root)) {
        return std::unexpected(
            fmt::format("data root and local root must be different folders: {}", paths.data_root.string()));
    }
    return paths;
}

std::vector<std::string> make_folders_private(const std::vector<std::filesystem::path>& folders) {
    std::vector<std::string> notes;
    for (const auto& folder : folders) {
        auto made = support::ensure_private_folder(folder);
        if (!made)
            notes.push_back(fmt::format("cannot make {} private: {}", folder.string(), made.error()));
        else if (*made)
            notes.push_back(fmt::format("{} was open to other users; its mode is now 0700", folder.string()));
    }
    return notes;
}

}  // namespace zephra_desktop::host
