#pragma once
// Whole-file reads and atomic replacement of state files.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::support {

// The system's description of an error number, e.g. "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path);

// How far a replacement goes before it reports success.
enum class Flush {
    // File and folder are flushed to the disk: the new contents survive a crash.
    ToDisk,
    // Nothing waits for the disk: readers and a crash see the old or the new file whole (the rename
    // is atomic), but a crash may leave the old one. For state rewritten on every request.
    None,
};

// Replaces `path` with `contents`: the temporary sibling `temp_name` (e.g. "state.pending") is created
// with `mode`, written, flushed, renamed over `path`, and the folder is flushed (the two flushes only
// with Flush::ToDisk). On failure the temporary is removed and the old file is left as it was.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view temp_name, ByteView contents,
    std::filesystem::perms mode = std::filesystem::perms(0644), Flush flush = Flush::ToDisk);

}  // namespace zephra_desktop::support
