#include "support/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "support/log.h"

namespace zephra_desktop::support {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::files";

std::atomic<FolderFlushFn> folder_flush{&::fsync};

std::unexpected<std::string> last_error() {
    return std::unexpected(describe_os_error(errno));
}

std::unexpected<ReadFailure> read_failure(int error_number) {
    return std::unexpected(
        ReadFailure{ReadFailure::Kind::Unreadable, describe_os_error(error_number), error_number});
}

// Closes the descriptor at scope end unless it was released.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes now and reports the outcome: a failed close can mean lost data.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

  private:
    int fd_;
};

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

std::string too_large_text(std::uint64_t max_bytes) {
    return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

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

std::string describe_os_error(int error_number) {
    char buffer[256];
    // The GNU strerror_r gives a pointer to the text, which need not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<Bytes, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return read_failure(errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return read_failure(errno);
    if (S_ISDIR(info.st_mode))
        return read_failure(EISDIR);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, "not a regular file", 0});
    const auto claimed = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (claimed > max_bytes)
        return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, too_large_text(max_bytes), 0});

    // The size is a hint only: the file may change while it is read. One byte past the limit is
    // enough to tell that it grew too large.
    const std::uint64_t ceiling = max_bytes + 1;
    Bytes contents;
    std::size_t filled = 0;
    contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(claimed + 1, ceiling)));
    while (true) {
        if (filled == contents.size()) {
            if (contents.size() >= ceiling)
                break;
            auto grown = std::min<std::uint64_t>(std::max<std::uint64_t>(contents.size() * 2, 4096), ceiling);
            contents.resize(static_cast<std::size_t>(grown));
        }
        ssize_t got = ::read(fd.get(), contents.data() + filled, contents.size() - filled);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return read_failure(errno);
        }
        if (got == 0)
            break;
        filled += static_cast<std::size_t>(got);
    }
    if (filled > max_bytes)
        return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, too_large_text(max_bytes), 0});
    contents.resize(filled);
    contents.shrink_to_fit();
    return contents;
}

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_regular_file(path, max_bytes);
    if (!read)
        return std::unexpected(std::move(read.error().text));
    return std::move(*read);
}

std::expected<bool, std::string> ensure_private_folder(const std::filesystem::path& path) {
    if (path.empty())
        return std::unexpected(std::string("missing folder path"));
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno != ENOENT)
            return last_error();
        if (!create_private_folders(path))
            return last_error();
        if (::stat(path.c_str(), &info) != 0)
            return last_error();
    }
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(describe_os_error(ENOTDIR));
    // mkdir narrows by the umask only; an existing folder may be open to others.
    if ((info.st_mode & 07777) == 0700)
        return false;
    if (::chmod(path.c_str(), 0700) != 0)
        return last_error();
    return (info.st_mode & 0077) != 0;
}

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                       std::string_view temp_name, ByteView contents,
                                                       std::filesystem::perms mode, Flush flush) {
    std::filesystem::path folder = path.parent_path();
    if (folder.empty())
        folder = ".";
    const std::filesystem::path temp = folder / temp_name;
    const auto bits = static_cast<mode_t>(mode) & 07777;

    // A stale temporary (or a link planted at its name) goes first; the new one must be a file this
    // call creates, so a name taken again in between fails instead of being followed.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT && errno != EISDIR && errno != EPERM)
        return last_error();
    Descriptor fd(::open(temp.c_str(), O_CREAT | O_EXCL | O_NOFOLLOW | O_WRONLY | O_CLOEXEC, bits));
    if (fd.get() < 0) {
        // A folder at the temporary name: say so as an open of it would.
        const int error_number = errno;
        struct stat info {};
        if (error_number == EEXIST && ::lstat(temp.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            return std::unexpected(describe_os_error(EISDIR));
        return std::unexpected(describe_os_error(error_number));  // nothing of ours to remove
    }

    auto fail = [&](int error_number) -> std::unexpected<std::string> {
        ::unlink(temp.c_str());
        return std::unexpected(describe_os_error(error_number));
    };
    // The mode given to open() is narrowed by the umask; the file gets exactly `mode`.
    if (::fchmod(fd.get(), bits) != 0)
        return fail(errno);
    if (!write_all(fd.get(), contents))
        return fail(errno);
    if (flush == Flush::ToDisk && ::fsync(fd.get()) != 0)
        return fail(errno);
    if (!fd.close())
        return fail(errno);
    if (::rename(temp.c_str(), path.c_str()) != 0)
        return fail(errno);
    if (flush == Flush::None)
        return {};

    // Flush the folder so the rename itself survives a crash. The file is already replaced, so a
    // failure here is only worth a record (file systems that cannot flush a folder say EINVAL).
    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int flushed = dir.get() < 0 ? -1 : folder_flush.load()(dir.get());
    if (flushed != 0 && errno != EINVAL) {
        logger(kLogTarget)
            ->warn("failed to flush folder {} after replacing {}: {}", folder.string(),
                   path.filename().string(), describe_os_error(errno));
    }
    return {};
}

void set_folder_flush_for_testing(FolderFlushFn flush) {
    folder_flush.store(flush ? flush : &::fsync);
}

}  // namespace zephra_desktop::support
