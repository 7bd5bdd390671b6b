#pragma once
// The files of the resources folder, shared by the state file, the selection and the preparation:
// their names, where a pack folder offers its files, and the state file's access under its lock.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "packs/resource_update.h"
#include "support/os_error.h"

namespace zephra_desktop::resource_update {

inline constexpr std::string_view kStateFile = "state.json";
inline constexpr std::string_view kStateTemp = "state.pending";
inline constexpr std::string_view kPackFile = "resource.pak";
inline constexpr std::string_view kManifestFile = "manifest.json";
// Where a download waits while it is checked, before it replaces the folder's files.
inline constexpr std::string_view kStagedPack = "resource.pak.staged";
inline constexpr std::string_view kStagedManifest = "manifest.json.staged";

inline constexpr std::string_view kLogTarget = "zephra_desktop::resource_update";
// The state and the manifests hold the pack keys.
inline constexpr std::filesystem::perms kPrivateFile =
    std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

inline std::string os_error_text(const std::error_code& error) {
    return support::describe_os_error(error.value());
}

bool is_hex_sha256(std::string_view text);

// True when `path` exists and is neither a regular file nor a link (a folder, FIFO, socket or device).
bool occupied_by_non_file(const std::filesystem::path& path);

// A checked file could not replace what sits at its name: when that is no file at all, the file
// stays under its staging name, where loading finds it, and the failure goes to the log only.
bool kept_staged(const std::filesystem::path& target, const std::error_code& error);

// The file a pack folder offers under `name`: the staging copy when something that is not a regular
// file holds the name and a checked copy was kept (see kept_staged).
std::filesystem::path pack_file(const std::filesystem::path& folder, std::string_view name,
                                std::string_view staged);

// The reading and writing of the file; reached only with the state lock held.
struct StateAccess {
    static std::expected<State, std::string> read(const ResourceUpdater& updater) {
        return updater.read_unlocked();
    }
    static std::expected<void, std::string> write(const ResourceUpdater& updater, const State& state) {
        return updater.write_unlocked(state);
    }
    static std::unique_lock<std::mutex> lock(ResourceUpdater& updater) {
        return std::unique_lock<std::mutex>(updater.state_mutex_);
    }
};

}  // namespace zephra_desktop::resource_update
