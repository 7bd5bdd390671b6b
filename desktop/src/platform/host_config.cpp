/*
 * Hands out the header's constants as one HostConfig, checks that the storage namespace is a
 * single plain folder name, and maps a data folder whose last component is the identifier to its
 * sibling named by the legacy identifier. Both checks work on text and paths only; nothing touches
 * the disk.
 */
#include "platform/host_config.h"

#include <fmt/core.h>

namespace zephra_desktop::host {

namespace {

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// A drive prefix such as "C:" at the start (the namespace must stay valid on Windows too).
bool has_drive_prefix(std::string_view text) {
    return text.size() >= 2 && text[1] == ':' &&
           ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z'));
}

}  // namespace

HostConfig program_host_config() {
    return HostConfig{kStorageNamespace, kIdentifier, kLegacyIdentifier};
}

std::expected<void, std::string> validate_host_config(const HostConfig& config) {
    std::string_view name = config.storage_namespace;
    if (name.empty()) {
        return std::unexpected("storage_namespace must not be empty");
    }
    // A name made only of separators, such as "/" or "\\", skips the component check and is
    // rejected below as a root.
    bool only_separators = name.find_first_not_of("/\\") == std::string_view::npos;
    if (!only_separators) {
        bool has_separator = false;
        for (char c : name)
            has_separator = has_separator || is_separator(c);
        // Worked cases: "a/b" fails here through its separator, and "C:x" fails here as a drive
        // plus more. A bare "C:" passes this check and is rejected below as a drive.
        bool drive_and_more = has_drive_prefix(name) && name.size() > 2;
        if (has_separator || drive_and_more) {
            return std::unexpected(
                fmt::format("storage_namespace must be exactly one path component: \"{}\"", name));
        }
    }
    if (only_separators || name == "." || name == ".." || has_drive_prefix(name)) {
        return std::unexpected(fmt::format(
            "storage_namespace must be a plain folder name, not a drive, a root, \".\" or \"..\": \"{}\"",
            name));
    }
    return {};
}

std::optional<std::filesystem::path> legacy_data_dir(const HostConfig& config,
                                                     const std::filesystem::path& folder) {
    std::filesystem::path target = folder;
    // "/a/b/" names the folder b, like "/a/b".
    while (!target.has_filename() && target.has_relative_path())
        target = target.parent_path();
    // An empty path or a bare root such as "/" has no filename even after the loop, so it gets
    // nothing.
    if (!target.has_filename() || target.filename().native() != config.identifier) {
        return std::nullopt;
    }
    return target.parent_path() / config.legacy_identifier;
}

}  // namespace zephra_desktop::host
