/*
 * Resolves the test folders: an environment variable wins when it is set and non-empty, and
 * otherwise the path compiled into the build is used.
 */
#include "support/source_dir.h"

#include <cstdlib>

namespace zephra_desktop::testing {

namespace {

std::filesystem::path from_environment(const char* name, const char* built_in) {
    const char* value = std::getenv(name);
    // An empty value counts as unset, so a variable exported blank falls back to the built-in
    // folder.
    return value != nullptr && *value != '\0' ? value : built_in;
}

}  // namespace

std::filesystem::path source_dir() {
    return from_environment("VELUNE_SOURCE_DIR", VELUNE_BUILT_SOURCE_DIR);
}

std::filesystem::path manifest_icon_dir() {
    return from_environment("VELUNE_MANIFEST_ICON_DIR", VELUNE_BUILT_ICON_DIR);
}

}  // namespace zephra_desktop::testing
