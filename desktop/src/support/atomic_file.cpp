#include "support/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "support/log.h"
#include "support/os_error.h"
#include "support/unique_fd.h"

namespace zephra_desktop::support {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::files";

std::atomic<FolderFlushFn> folder_flush{&::fsync};

bool write_all(int fd, ByteView bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        bytes = bytes.subspan(static_cast<std::size_t>(written));
    }
    return true;
}

// The replacement inside the folder `dir` (AT_FDCWD with full paths, or a folder's descriptor with
// plain names); `open_folder` opens the folder for its flush, `describe` names folder and file in the log.
template <typename OpenFolder, typename Describe>
std::expected<void, std::string> replace_file(int dir, const char* temp, const char* path, ByteView contents,
                                              mode_t bits, Flush flush, const OpenFolder& open_folder,
                                              const Describe& describe) {
    // The temporary must be a file this call creates: O_EXCL never follows a link at its name. A stale
    // temporary (or a planted link) is removed and the creation tried once more, so a name taken
    // again in between fails instead of being followed.
    const auto create = [&] {
        return ::openat(dir, temp, O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, bits);
    };
    int created = create();
    if (created < 0 && errno == EEXIST) {
        if (::unlinkat(dir, temp, 0) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
            return last_os_error();
        created = create();
    }
    UniqueFd fd(created);
    if (fd.get() < 0) {
        // A folder at the temporary name: say so as an open of it would.
        const int error_number = errno;
        struct stat info {};
        if (error_number == EEXIST && ::fstatat(dir, temp, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISDIR(info.st_mode))
            return std::unexpected(describe_os_error(EISDIR));
        return std::unexpected(describe_os_error(error_number));  // nothing of ours to remove
    }

    auto fail = [&](int error_number) -> std::unexpected<std::string> {
        ::unlinkat(dir, temp, 0);
        return std::unexpected(describe_os_error(error_number));
    };
    // The mode given to open() is narrowed by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), bits) != 0)
        return fail(errno);
    if (!write_all(fd.get(), contents))
        return fail(errno);
    if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0)
        return fail(errno);
    if (::close(fd.release()) != 0)
        return fail(errno);
    if (::renameat(dir, temp, dir, path) != 0)
        return fail(errno);
    if (flush == Flush::None)
        return {};

    // Flush the folder so the rename itself survives a crash. The file is already replaced, so a
    // failure here is only worth a record (file systems that cannot flush a folder say EINVAL).
    UniqueFd folder(open_folder());
    int flushed = folder.get() < 0 ? -1 : folder_flush.load()(folder.get());
    if (flushed != 0 && errno != EINVAL) {
        logger(kLogTarget)->warn("failed to flush folder {}: {}", describe(), describe_os_error(errno));
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view temp_name, ByteView contents,
                                                       std::filesystem::perms mode, Flush flush) {
    // The temporary's name beside the file, put together as text: this runs on every state save.
    const std::string& text = path.native();
    const auto slash = text.rfind('/');
    std::string temp;
    temp.reserve((slash == std::string::npos ? 0 : slash + 1) + temp_name.size());
    if (slash != std::string::npos)
        temp.append(text, 0, slash + 1);
    temp.append(temp_name);
    const auto folder = [&] {
        std::filesystem::path parent = path.parent_path();
        return parent.empty() ? std::filesystem::path(".") : parent;
    };
    return replace_file(
        AT_FDCWD, temp.c_str(), text.c_str(), contents, static_cast<mode_t>(mode) & 07777, flush,
        [&] { return ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
        [&] { return folder().string() + " after replacing " + path.filename().string(); });
}

std::expected<void, std::string> write_file_atomically_at(int folder_fd, std::string_view name,
                                                          std::string_view temp_name, ByteView contents,
                                                          std::filesystem::perms mode, Flush flush) {
    const std::string file(name);
    const std::string temp(temp_name);
    return replace_file(
        folder_fd, temp.c_str(), file.c_str(), contents, static_cast<mode_t>(mode) & 07777, flush,
        [&] { return ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); },
        [&] { return "after replacing " + file; });
}

void set_folder_flush_for_testing(FolderFlushFn flush) {
    folder_flush.store(flush ? flush : &::fsync);
}

}  // namespace zephra_desktop::support
