/*
 * Implements the StorageInfo plugin's three calls. getInfo creates the folder that holds the
 * storage probe path and reports the available and total bytes of its volume. getCacheInfo walks
 * the cache folder, sums its file sizes and reports the volume of the cache folder's parent.
 * clearCache runs whichever in-memory and web view hooks are set, deletes and recreates the cache
 * folder, then answers as getCacheInfo. The method table maps call names to these functions, and
 * storage_row gives method_rows one shared const copy of the deps.
 */
#include "downloads/storage.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/expected.h"
#include "support/folder_entries.h"
#include "support/os_error.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;

namespace {

// A failed volume lookup reports both figures as 0 instead of an error, so the call still answers.
void add_volume(Json& answer, const DirectoryDeps& folders, const fs::path& folder) {
    auto figures = folders.volume(folder);
    answer["availableBytes"] = figures ? figures->available : 0;
    answer["totalBytes"] = figures ? figures->total : 0;
}

// Walks depth first with an explicit stack, so a deep tree does not deepen the call stack. A
// missing root gives 0 bytes.
std::expected<std::uint64_t, std::string> cache_bytes(const fs::path& root) {
    std::uint64_t total = 0;
    std::vector<fs::path> stack{root};
    while (!stack.empty()) {
        fs::path folder = std::move(stack.back());
        stack.pop_back();
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            // A folder that vanished meanwhile (or never was) holds nothing.
            if (errno == ENOENT)
                continue;
            return std::unexpected("failed to inspect cache: " + support::describe_os_error(errno));
        }
        // The callback can only return true or false, so its error text is kept here and checked
        // before the listing's own error.
        std::optional<std::string> failed;
        auto read = support::for_each_entry(fd, [&](int dir_fd, const std::string& name) {
            struct stat info {};
            // Entries are examined without following links: a link adds its own size and a link to
            // a folder is never descended into. An entry removed between listing and stat is
            // skipped.
            if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT)
                    return true;
                failed = "failed to inspect cache metadata: " + support::describe_os_error(errno);
                return false;
            }
            if (S_ISDIR(info.st_mode))
                stack.push_back(folder / name);
            else
                total = support::saturating_add(total, static_cast<std::uint64_t>(info.st_size));
            return true;
        });
        if (failed)
            return std::unexpected(std::move(*failed));
        if (!read)
            return std::unexpected("failed to inspect cache entry: " +
                                   support::describe_os_error(read.error()));
    }
    return total;
}

}  // namespace

std::expected<fs::path, std::string> cache_folder(const DirectoryDeps& folders) {
    auto folder = folders.facts.folders.local_namespace_folder();
    if (!folder)
        return std::unexpected("failed to resolve cache directory: " + folder.error());
    return *folder;
}

std::expected<Json, std::string> probe_storage(const DirectoryDeps& folders) {
    // Only the probe path's parent folder is created and measured; the probe file itself is never
    // made here.
    VELUNE_ASSIGN_OR_RETURN(auto probe,
                            resolve_directory_path(folders, "DOCUMENTS", "downloads/storage-probe"));
    const fs::path folder = probe.parent_path();
    if (folder.empty())
        return std::unexpected(std::string("invalid storage directory"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected("failed to create storage directory: " +
                               support::describe_os_error(ec.value()));
    Json answer = Json::object();
    add_volume(answer, folders, folder);
    return answer;
}

std::expected<Json, std::string> cache_info(const DirectoryDeps& folders) {
    VELUNE_ASSIGN_OR_RETURN(auto folder, cache_folder(folders));
    // The cache is measured before its parent is created, so a missing cache folder counts as 0
    // bytes. The parent is then created so the volume lookup has a real folder.
    VELUNE_ASSIGN_OR_RETURN(auto bytes, cache_bytes(folder));
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (ec)
        return std::unexpected("failed to create cache directory: " + support::describe_os_error(ec.value()));
    Json answer{{"cacheBytes", bytes}};
    add_volume(answer, folders, folder.parent_path());
    return answer;
}

std::expected<Json, std::string> clear_cache(const StorageDeps& deps) {
    // Both hooks are optional. Memory images are cleared first, and a web view failure returns
    // before any file is deleted.
    if (deps.clear_memory_images)
        deps.clear_memory_images();
    if (deps.clear_webview) {
        VELUNE_RETURN_IF_ERROR(deps.clear_webview());
    }
    VELUNE_ASSIGN_OR_RETURN(auto folder, cache_folder(deps.folders));
    std::error_code ec;
    // remove_all does not follow links: a link inside the cache loses only itself.
    if (fs::exists(fs::symlink_status(folder, ec))) {
        fs::remove_all(folder, ec);
        if (ec)
            return std::unexpected("failed to clear cache: " + support::describe_os_error(ec.value()));
    }
    // The folder is recreated even when nothing was removed, so the following cache_info finds an
    // empty folder and reports 0 bytes.
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected("failed to recreate cache directory: " +
                               support::describe_os_error(ec.value()));
    return cache_info(deps.folders);
}

namespace {

using commands::PluginCallContext;

constexpr std::string_view kPlugin = "StorageInfo";

constexpr commands::Method<StorageDeps> kMethods[] = {
    {"getInfo", [](const StorageDeps& deps, const PluginCallContext&,
                   const Json&) { return probe_storage(deps.folders); }},
    {"getCacheInfo",
     [](const StorageDeps& deps, const PluginCallContext&, const Json&) { return cache_info(deps.folders); }},
    {"clearCache",
     [](const StorageDeps& deps, const PluginCallContext&, const Json&) { return clear_cache(deps); }},
};

}  // namespace

std::expected<Json, std::string> storage_call(const StorageDeps& deps, const PluginCallContext& call,
                                              std::string_view method) {
    // Every method ignores its parameters, so a null Json is passed.
    return commands::call_method(kPlugin, kMethods, deps, call, method, Json(nullptr));
}

commands::PluginRow storage_row(StorageDeps deps) {
    return {kPlugin, support::Pool::Blocking,
            commands::method_rows(kMethods, std::make_shared<const StorageDeps>(std::move(deps)))};
}

}  // namespace zephra_desktop::downloads
