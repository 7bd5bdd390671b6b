#include "support/folder_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "support/expected.h"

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

std::expected<void, int> remove_tree_at(int folder_fd, const std::string& name) {
    struct stat info {};
    if (::fstatat(folder_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(errno);
    if (S_ISDIR(info.st_mode)) {
        const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(errno);
        std::expected<void, int> removed;
        VELUNE_RETURN_IF_ERROR(for_each_entry(fd, [&](int dir_fd, const std::string& child) {
            removed = remove_tree_at(dir_fd, child);
            return removed || removed.error() == ENOENT;
        }));
        if (!removed && removed.error() != ENOENT)
            return removed;
        if (::unlinkat(folder_fd, name.c_str(), AT_REMOVEDIR) != 0)
            return std::unexpected(errno);
        return {};
    }
    if (::unlinkat(folder_fd, name.c_str(), 0) != 0)
        return std::unexpected(errno);
    return {};
}

}  // namespace zephra_desktop::support
