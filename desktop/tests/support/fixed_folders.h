#pragma once
// The application's folders in tests: lookups that always answer the same folder (or error text).
#include <expected>
#include <filesystem>
#include <string>
#include <utility>

#include "support/app_folders.h"

namespace zephra_desktop::testing {

inline support::FolderLookup fixed_root(std::expected<std::filesystem::path, std::string> root) {
    return [root = std::move(root)] { return root; };
}

// `data` and `local` as the roots, the program's storage namespace.
inline support::AppFolders app_folders(std::expected<std::filesystem::path, std::string> data,
                                       std::expected<std::filesystem::path, std::string> local) {
    return support::AppFolders{fixed_root(std::move(data)), fixed_root(std::move(local)), "Velune"};
}
// Only the data root, for what never looks at the local one.
inline support::AppFolders data_folders(std::expected<std::filesystem::path, std::string> data) {
    return support::AppFolders{fixed_root(std::move(data)), {}, "Velune"};
}
// Only the local root, for what never looks at the data one.
inline support::AppFolders local_folders(std::expected<std::filesystem::path, std::string> local) {
    return support::AppFolders{{}, fixed_root(std::move(local)), "Velune"};
}

}  // namespace zephra_desktop::testing
