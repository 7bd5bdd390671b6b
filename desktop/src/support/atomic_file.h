#pragma once
// Atomic replacement of a file's contents that never follows a link at its temporary name.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::support {

// How far a replacement goes before it reports success.
enum class Flush {
    // File and folder are flushed to the disk: the new contents survive a crash.
    ToDisk,
    // Nothing waits for the disk: readers and a crash see the old or the new file whole (the rename
    // is atomic), but a crash may leave the old one. For state rewritten on every request.
    None,
};

// Replaces `path` with `contents`: the temporary sibling `temp_name` (e.g. "state.pending") is created
// fresh with `mode` (a stale file or link at that name is removed first, never followed), written,
// flushed, renamed over `path`, and the folder is flushed (the two flushes only with Flush::ToDisk).
// On failure the temporary is removed and the old file is left as it was. Once the rename happened
// the replacement counts as done: a failed folder flush is logged, not reported.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view temp_name, ByteView contents,
    std::filesystem::perms mode = std::filesystem::perms(0644), Flush flush = Flush::ToDisk);

// The same inside the folder open as `folder_fd` (any descriptor *at calls take, O_PATH included):
// `name` and `temp_name` are plain names in that folder.
std::expected<void, std::string> write_file_atomically_at(
    int folder_fd, std::string_view name, std::string_view temp_name, ByteView contents,
    std::filesystem::perms mode = std::filesystem::perms(0644), Flush flush = Flush::ToDisk);

// For tests: the folder flush after the rename, replaceable to make it fail.
using FolderFlushFn = int (*)(int fd);
void set_folder_flush_for_testing(FolderFlushFn flush);

}  // namespace zephra_desktop::support
