#include "support/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include "support/expected.h"
#include "support/unique_fd.h"

namespace zephra_desktop::support {

std::expected<void, int> for_each_entry(
    int fd, const std::function<bool(int folder_fd, const std::string& name)>& visit) {
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        const int error_number = errno;
        ::close(fd);
        return std::unexpected(error_number);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0)
                return std::unexpected(errno);
            return {};
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        if (!visit(::dirfd(dir), name))
            return {};
    }
}

namespace {

// A folder of the walk: its name in its parent, its identity, and its sub-folders still to remove.
struct Level {
    std::string name;
    dev_t device = 0;
    ino_t inode = 0;
    std::vector<std::string> folders;
};

bool is_level(int fd, const Level& level) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_dev == level.device &&
           info.st_ino == level.inode;
}

// Opens the folder `name` of `parent` (never through a link) as the walk's next level, in place of
// `current`: its files and links are removed at once, its folders noted for later. False when it is
// gone meanwhile (`current` stays).
std::expected<bool, int> enter(int parent, const std::string& name, std::vector<Level>& path,
                               UniqueFd& current) {
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return false;
        return std::unexpected(errno);
    }
    current = UniqueFd(fd);
    struct stat info {};
    if (::fstat(current.get(), &info) != 0)
        return std::unexpected(errno);
    Level level{name, info.st_dev, info.st_ino, {}};
    const int listing = ::openat(current.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0)
        return std::unexpected(errno);
    int failure = 0;
    VELUNE_RETURN_IF_ERROR(for_each_entry(listing, [&](int dir_fd, const std::string& child) {
        struct stat entry {};
        if (::fstatat(dir_fd, child.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            failure = errno == ENOENT ? 0 : errno;
            return failure == 0;
        }
        if (S_ISDIR(entry.st_mode)) {
            level.folders.push_back(child);
            return true;
        }
        if (::unlinkat(dir_fd, child.c_str(), 0) != 0 && errno != ENOENT) {
            failure = errno;
            return false;
        }
        return true;
    }));
    if (failure != 0)
        return std::unexpected(failure);
    path.push_back(std::move(level));
    return true;
}

// The folder the walk stands in after leaving a level: the last of `path`, reached again from the
// kept `root` one name at a time, each the folder it was when the walk entered it. ENOENT when one
// of them is no longer where it was.
std::expected<UniqueFd, int> reopen(int root, const std::vector<Level>& path) {
    std::optional<UniqueFd> at;
    for (const auto& level : path) {
        const int fd = ::openat(at ? at->get() : root, level.name.c_str(),
                                O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(errno);
        at.emplace(fd);
        if (!is_level(at->get(), level))
            return std::unexpected(ENOENT);
    }
    return std::move(*at);
}

}  // namespace

std::expected<void, int> remove_tree_at(int folder_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    if (!S_ISDIR(info.st_mode)) {
        if (::unlinkat(folder_fd, name.c_str(), 0) != 0)
            return std::unexpected(errno);
        return {};
    }
    // Depth first, with one folder open at a time (two while its listing is read or the walk goes up),
    // however deep the tree: a level is left through "..", which must be the folder the walk came
    // from; when it is not (a folder was moved meanwhile), the walk finds its place again from
    // `folder_fd` by the names it went down. No link is ever followed.
    std::vector<Level> path;
    UniqueFd current;
    VELUNE_ASSIGN_OR_RETURN(const bool entered, enter(folder_fd, name, path, current));
    if (!entered)
        return std::unexpected(ENOENT);
    while (!path.empty()) {
        if (!path.back().folders.empty()) {
            const std::string child = std::move(path.back().folders.back());
            path.back().folders.pop_back();
            VELUNE_RETURN_IF_ERROR(enter(current.get(), child, path, current));
            continue;
        }
        const std::string emptied = std::move(path.back().name);
        path.pop_back();
        if (path.empty()) {
            current = UniqueFd();
            if (::unlinkat(folder_fd, emptied.c_str(), AT_REMOVEDIR) != 0)
                return std::unexpected(errno);
            return {};
        }
        const int up = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        UniqueFd parent(up);
        if (up < 0 || !is_level(parent.get(), path.back())) {
            VELUNE_ASSIGN_OR_RETURN(parent, reopen(folder_fd, path));
        }
        current = std::move(parent);
        if (::unlinkat(current.get(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            return std::unexpected(errno);
    }
    return {};
}

}  // namespace zephra_desktop::support
