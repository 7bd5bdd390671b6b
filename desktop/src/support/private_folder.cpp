#include "support/private_folder.h"

#include <sys/stat.h>

#include <cerrno>

#include "support/os_error.h"

namespace zephra_desktop::support {

namespace {

// Creates the missing folders of `path`, each 0700 (before the umask); existing ones stay as they are.
bool create_private_folders(const std::filesystem::path& path) {
    if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST)
        return true;
    if (errno != ENOENT || !path.has_parent_path() || path.parent_path() == path)
        return false;
    if (!create_private_folders(path.parent_path()))
        return false;
    return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST;
}

}  // namespace

std::expected<bool, std::string> ensure_private_folder(const std::filesystem::path& path) {
    if (path.empty())
        return std::unexpected(std::string("missing folder path"));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return last_os_error();
        if (!create_private_folders(path))
            return last_os_error();
        if (::stat(path.c_str(), &info) != 0)
            return last_os_error();
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(describe_os_error(ENOTDIR));
    // mkdir narrows by the umask only; an existing folder may be open to others.
    if ((info.st_mode & 07777) == 0700)
        return false;
    if (::chmod(path.c_str(), 0700) != 0)
        return last_os_error();
    return (info.st_mode & 0077) != 0;
}

}  // namespace zephra_desktop::support
