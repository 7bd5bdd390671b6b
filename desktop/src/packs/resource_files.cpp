/*
 * Checks digest text and works out which file a pack folder offers. When something other than a
 * file blocks a proper name, a checked copy left under its staging name is used instead, and
 * kept_staged logs when a rename leaves a file in that state.
 */
#include "packs/resource_files.h"

#include <cctype>

#include "support/log.h"

namespace zephra_desktop::resource_update {

namespace fs = std::filesystem;

bool is_hex_sha256(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

bool occupied_by_non_file(const fs::path& path) {
    struct stat info {};
    // lstat judges the name itself rather than its target, so a link, even a dangling one, never
    // counts as occupying the name.
    return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode);
}

bool kept_staged(const fs::path& target, const std::error_code& error) {
    if (!occupied_by_non_file(target))
        return false;
    support::logger(kLogTarget)
        ->warn("cannot write {}: {}; the checked file stays under its staging name", target.string(),
               os_error_text(error));
    return true;
}

fs::path pack_file(const fs::path& folder, std::string_view name, std::string_view staged) {
    const fs::path path = folder / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return path;
    const fs::path kept = folder / staged;
    if (occupied_by_non_file(path) && ::stat(kept.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return kept;
    return path;
}

}  // namespace zephra_desktop::resource_update
