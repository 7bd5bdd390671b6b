#pragma once
// Folders only their owner can enter.
#include <expected>
#include <filesystem>
#include <string>

namespace zephra_desktop::support {

// Creates `path` (and missing parents) as folders only the owner can enter, mode 0700. An existing
// folder with group or other bits is tightened to 0700. Gives true when it tightened one.
std::expected<bool, std::string> ensure_private_folder(const std::filesystem::path& path);

}  // namespace zephra_desktop::support
