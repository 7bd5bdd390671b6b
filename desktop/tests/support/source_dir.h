#pragma once
// The folders of this checkout and its build that tests read files from. The environment names them
// under ctest (VELUNE_SOURCE_DIR, VELUNE_MANIFEST_ICON_DIR); without it, the folders the build
// compiled in, so that a test program also runs alone from the build folder.
#include <filesystem>

namespace zephra_desktop::testing {

// The checkout's root.
std::filesystem::path source_dir();
// The icon files the build drew.
std::filesystem::path manifest_icon_dir();

}  // namespace zephra_desktop::testing
