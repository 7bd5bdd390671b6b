#pragma once
// Where the web interface's files live: the directory names ("DATA", "CACHE", ...) with a relative
// path become local paths below the two application-data roots, each name in a sub-folder of its
// own; "downloads/..." under DOCUMENTS, EXTERNAL and EXTERNAL_STORAGE goes to the user's download
// folders. Also file URIs, the volume figures of a folder and the free-space check before a write.
//
// On-disk layout (docs/storage-layout.md):
//   data root  / Velune / files / {data, documents, external, external_storage, library,
//                                  library_no_cloud}
//   local root / Velune / files / {cache, temporary, external_cache}
// The namespace folder under the local root is the cache: clearing the cache removes it whole, so
// only names whose contents may vanish live there.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/descriptor_limit.h"
#include "support/json.h"
#include "support/program_facts.h"
#include "support/unique_fd.h"

namespace zephra_desktop::preferences {
class DesktopPreferences;
}

namespace zephra_desktop::downloads {

using support::json::Json;

inline constexpr std::string_view kFilesFolder = "files";
inline constexpr std::uint64_t kFreeSpaceReserve = 32ull * 1024 * 1024;
inline constexpr std::string_view kInsufficientSpace = "下载磁盘空间不足，请释放空间或更换下载位置";

struct VolumeFigures {
    std::uint64_t free = 0;
    std::uint64_t available = 0;
    std::uint64_t total = 0;
};
using VolumeQuery = std::function<std::expected<VolumeFigures, std::string>(const std::filesystem::path&)>;
// The volume that holds `folder` (statvfs); available equals free.
std::expected<VolumeFigures, std::string> volume_figures(const std::filesystem::path& folder);

enum class Root { Data, Local };

// Where a directory name's files go: its root and its own sub-folder below "Velune/files".
struct DirectoryPlace {
    Root root = Root::Data;
    std::string_view folder;
    bool maps_downloads = false;  // "downloads/..." goes to the download folders
};
// Exact, case-sensitive; any other text (none included) is DATA's place.
DirectoryPlace directory_place(std::optional<std::string_view> directory);

// What the mapping needs of the application.
struct DirectoryDeps {
    const support::ProgramFacts& facts;  // the folders: the roots and the storage namespace
    // Where the download folders are kept; null: they are unavailable.
    preferences::DesktopPreferences* preferences;
    VolumeQuery volume;  // volume_figures, or a test's figures
    // Where downloads and file calls take their descriptors from; null: the program's accounts.
    support::ProgramDescriptors* descriptors = nullptr;
};

support::ProgramDescriptors& descriptor_accounts(const DirectoryDeps& folders);

// The checked components of a relative path given in either path style ("/" and "\" both
// separate), or "invalid relative file path". Leading "/" are dropped; empty and "." components
// after the first are skipped; absolute paths, drives, a leading "\", a leading "." and ".." anywhere
// are refused. No components: the base folder itself.
std::expected<std::vector<std::string>, std::string> relative_components(std::string_view path);

std::expected<std::filesystem::path, std::string> resolve_directory_path(
    const DirectoryDeps& folders, std::optional<std::string_view> directory, std::string_view path);

// A resolved path as the disk is reached: the folder it lies beneath (a directory name's folder or a
// download folder) and the plain names below it. Every file operation opens `base` and resolves
// `relative` beneath it, so no link planted inside leads out of it.
struct PlacedPath {
    std::filesystem::path base;
    std::vector<std::string> names;  // empty: `base` itself
    std::filesystem::path full;      // what resolve_directory_path answers
    bool in_download_folder = false;
    // The names joined by "/": `relative` of support::open_beneath.
    std::string relative() const;
    // The names but the last, joined: the parent folder beneath `base`.
    std::string parent_relative() const;
};
std::expected<PlacedPath, std::string> place_directory_path(const DirectoryDeps& folders,
                                                            std::optional<std::string_view> directory,
                                                            std::string_view path);

// `base` opened as a folder (O_PATH), created with its missing ancestors first: the folder behind a
// directory name is there whenever it is used, also on a fresh or just-cleared data folder. An errno
// value when that fails.
std::expected<support::UniqueFd, int> open_base_folder(const std::filesystem::path& base);

// The `path` (a string, else "missing path") and `directory` (a string, else none) options.
struct PathOption {
    std::string path;
    std::optional<std::string> directory;
    std::filesystem::path resolved;
    PlacedPath placed;
    bool empty = false;  // the relative path names the base folder itself
};
std::expected<PathOption, std::string> resolve_path_option(const DirectoryDeps& folders, const Json& options);

// The file URL of an absolute path written in the Windows style (drive or UNC share) or the POSIX
// style; "failed to create file URI" otherwise.
enum class PathStyle { Windows, Posix };
std::expected<std::string, std::string> file_uri_from_text(std::string_view path, PathStyle style);
std::expected<std::string, std::string> path_to_file_uri(const std::filesystem::path& path);

// Refuses a write of `bytes` when the volume of the file's folder has less than bytes + 32 MiB free.
std::expected<void, std::string> validate_download_directory(const DirectoryDeps& folders,
                                                             const std::filesystem::path& file,
                                                             std::uint64_t bytes);

// The folders the web interface's files live in: every directory name's folder under both roots and
// every download folder. The media proxy serves local files from these only.
std::expected<std::vector<std::filesystem::path>, std::string> exposed_folders(const DirectoryDeps& folders);
// True when `path`, with its links resolved, lies inside one of the exposed folders.
bool is_exposed_path(const DirectoryDeps& folders, const std::filesystem::path& path);

}  // namespace zephra_desktop::downloads
