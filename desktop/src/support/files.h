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

// Replaces `path` with `contents`: the temporary sibling `temp_name` (e.g. "state.pending") is created
// with `mode`, written, flushed, renamed over `path`, and the folder is flushed. On failure the
// temporary is removed and the old file is left as it was.
std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view temp_name, ByteView contents,
                                                       std::filesystem::perms mode = std::filesystem::perms(0644));

}  // namespace zephra_desktop::support
