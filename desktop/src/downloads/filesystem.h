#pragma once
// The Filesystem plugin: readFile, writeFile, deleteFile, mkdir, rmdir, readdir, getUri and stat on
// paths the directory mapping resolves. readdir of "downloads" under DOCUMENTS, EXTERNAL or
// EXTERNAL_STORAGE merges the sub-folders of every download folder.
//
// Reads take regular files only, up to 64 MiB. Writes go to a temporary sibling that is renamed over
// the file, so a failed write leaves the old content. Destructive methods refuse the empty path (the
// directory's whole folder).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "downloads/directories.h"

namespace zephra_desktop::downloads {

inline constexpr std::uint64_t kReadFileLimit = 64ull * 1024 * 1024;

std::expected<Json, std::string> filesystem_call(const DirectoryDeps& folders,
                                                 const commands::PluginCallContext& call,
                                                 std::string_view method, const Json& options);

// Filesystem's row, on the blocking pool.
commands::PluginRow filesystem_row(DirectoryDeps folders);

// Milliseconds since 1970 of a time given as seconds and nanoseconds; 0 before 1970.
std::uint64_t unix_millis(std::int64_t seconds, std::int64_t nanoseconds);

}  // namespace zephra_desktop::downloads
