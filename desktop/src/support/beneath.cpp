#include "support/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

#include "support/expected.h"
#include "support/os_error.h"

namespace zephra_desktop::support {

namespace {

std::atomic<bool> walk_only{false};

constexpr int kMaxLinks = 40;  // as the kernel's own limit

std::vector<std::string> split_names(std::string_view text) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('/', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            names.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return names;
}

// RESOLVE_BENEATH by hand: one name at a time, each opened with O_NOFOLLOW, a link's target read and
// walked in its place; ".." goes back to a folder already open, never above `folder_fd`.
std::expected<UniqueFd, int> walk_beneath(int folder_fd, std::string_view relative, int flags,
                                          unsigned mode) {
    std::vector<UniqueFd> opened;  // the folders below `folder_fd` on the way, innermost last
    std::vector<std::string> pending = split_names(relative);
    std::reverse(pending.begin(), pending.end());  // the next name at the back
    int links = 0;
    const bool follow_last = (flags & O_NOFOLLOW) == 0;
    std::optional<std::string> base;  // the folder's own path, read when an absolute link needs it
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        if (name == ".")
            continue;
        if (name == "..") {
            if (opened.empty())
                return std::unexpected(EXDEV);
            opened.pop_back();
            continue;
        }
        const int at = opened.empty() ? folder_fd : opened.back().get();
        const bool last = pending.empty();
        struct stat info {};
        const bool exists = ::fstatat(at, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
        if (!exists && errno != ENOENT)
            return std::unexpected(errno);
        if (exists && S_ISLNK(info.st_mode) && (!last || follow_last)) {
            if (++links > kMaxLinks)
                return std::unexpected(ELOOP);
            std::string target(static_cast<std::size_t>(PATH_MAX), '\0');
            const ssize_t length = ::readlinkat(at, name.c_str(), target.data(), target.size());
            if (length < 0)
                return std::unexpected(errno);
            target.resize(static_cast<std::size_t>(length));
            if (target.starts_with('/')) {
                // An absolute target stays inside only when it names the folder or a path in it;
                // the rest of it is then walked from the folder again.
                if (!base) {
                    char link[64];
                    std::snprintf(link, sizeof link, "/proc/self/fd/%d", folder_fd);
                    std::string text(static_cast<std::size_t>(PATH_MAX), '\0');
                    const ssize_t got = ::readlink(link, text.data(), text.size());
                    if (got <= 0)
                        return std::unexpected(EXDEV);
                    text.resize(static_cast<std::size_t>(got));
                    base = std::move(text);
                }
                const bool inside =
                    target == *base ||
                    (target.starts_with(*base) && (base->ends_with('/') || target[base->size()] == '/'));
                if (!inside)
                    return std::unexpected(EXDEV);
                target.erase(0, base->size());
                opened.clear();
            }
            auto names = split_names(target);
            for (auto it = names.rbegin(); it != names.rend(); ++it)
                pending.push_back(std::move(*it));
            continue;
        }
        if (last) {
            const int fd = ::openat(at, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0)
                return std::unexpected(errno);
            return UniqueFd(fd);
        }
        if (!exists)
            return std::unexpected(ENOENT);
        const int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return std::unexpected(errno);
        opened.emplace_back(fd);
    }
    // The path named a folder already open (or `folder_fd` itself).
    const int at = opened.empty() ? folder_fd : opened.back().get();
    const int fd = ::openat(at, ".", (flags & ~(O_CREAT | O_EXCL | O_NOFOLLOW)) | O_CLOEXEC, mode);
    if (fd < 0)
        return std::unexpected(errno);
    return UniqueFd(fd);
}

}  // namespace

std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, int flags,
                                          unsigned mode) {
    if (!walk_only.load(std::memory_order_relaxed)) {
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
        how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        long fd;
        do {
            fd = ::syscall(SYS_openat2, folder_fd, path.c_str(), &how, sizeof how);
        } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
        if (fd >= 0)
            return UniqueFd(static_cast<int>(fd));
        // The kernel refuses every absolute link; the walk takes those that point inside.
        if (errno != ENOSYS && errno != EXDEV)
            return std::unexpected(errno);
    }
    return walk_beneath(folder_fd, relative, flags, mode);
}

std::expected<UniqueFd, int> make_folders_beneath(int folder_fd, std::string_view relative) {
    const auto names = split_names(relative);
    auto current = open_beneath(folder_fd, "", O_PATH | O_DIRECTORY);
    std::string prefix;
    for (const auto& name : names) {
        VELUNE_RETURN_IF_ERROR(current);
        const int parent = current->get();
        prefix += prefix.empty() ? name : "/" + name;
        auto next = open_beneath(folder_fd, prefix, O_PATH | O_DIRECTORY);
        if (!next && next.error() == ENOENT) {
            // Created in the folder the prefix before it resolved to, then resolved again.
            if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
                return std::unexpected(errno);
            next = open_beneath(folder_fd, prefix, O_PATH | O_DIRECTORY);
        }
        current = std::move(next);
    }
    return current;
}

std::string describe_beneath_error(int error_number) {
    if (error_number == EXDEV)
        return "path leads outside its folder (os error " + std::to_string(EXDEV) + ")";
    return describe_os_error(error_number);
}

void set_walk_beneath_for_testing(bool walk) {
    walk_only.store(walk);
}

}  // namespace zephra_desktop::support
