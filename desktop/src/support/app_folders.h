#pragma once
// Where the program keeps its files on the host: the data root (what must last: the preferences, the
// API client's state, the page's data files), the local root (what may be rebuilt: caches, resource
// packs, logs) and the storage namespace, the one folder under each root that holds the page's
// storage. The program builds it once; every module that reaches those folders takes it.
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "support/expected.h"

namespace zephra_desktop::support {

// A root folder, or the platform's description of why it cannot be found.
using FolderLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

struct AppFolders {
    FolderLookup data_root;
    FolderLookup local_root;
    std::string storage_namespace = "Velune";

    // The namespace folder under the data root; the lookup's error text as it is.
    std::expected<std::filesystem::path, std::string> data_namespace_folder() const {
        VELUNE_ASSIGN_OR_RETURN(auto root, data_root());
        return root / storage_namespace;
    }
    // The namespace folder under the local root; the lookup's error text as it is.
    std::expected<std::filesystem::path, std::string> local_namespace_folder() const {
        VELUNE_ASSIGN_OR_RETURN(auto root, local_root());
        return root / storage_namespace;
    }
};

}  // namespace zephra_desktop::support
