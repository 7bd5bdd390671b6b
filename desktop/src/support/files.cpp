#include "support/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "support/expected.h"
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

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return size;
}

std::size_t round_up(std::size_t value, std::size_t step) {
    return (value + step - 1) / step * step;
}

}  // namespace

std::string describe_os_error(int error_number) {
    char buffer[256];
    // The GNU strerror_r gives a pointer to the text, which need not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::expected<Bytes, ReadFailure> read_bounded_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        return read_failure(errno);
    return read_bounded_open_file(fd.get(), max_bytes);
}

std::expected<Bytes, ReadFailure> read_bounded_open_file(int fd, std::uint64_t max_bytes) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return read_failure(errno);
    if (S_ISDIR(info.st_mode))
        return read_failure(EISDIR);
    if (!S_ISREG(info.st_mode))
        return std::unexpected(ReadFailure{ReadFailure::Kind::NotRegular, "not a regular file", 0});
    return read_to_end(fd, static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0)), max_bytes);
}

template <class Buffer>
std::expected<Buffer, ReadFailure> read_to_end(int fd, std::uint64_t claimed, std::uint64_t max_bytes) {
    if (claimed > max_bytes)
        return std::unexpected(ReadFailure{ReadFailure::Kind::TooLarge, too_large_text(max_bytes), 0});
    // The size is a hint only: the file may change while it is read. One byte past the limit is
    // enough to tell that it grew too large.
    const std::uint64_t ceiling = max_bytes + 1;
    Buffer contents;
    std::size_t filled = 0;
    contents.resize(static_cast<std::size_t>(std::min<std::uint64_t>(claimed + 1, ceiling)));
    while (true) {
        if (filled == contents.size()) {
            if (contents.size() >= ceiling)
                break;
            auto grown = std::min<std::uint64_t>(std::max<std::uint64_t>(contents.size() * 2, 4096), ceiling);
            contents.resize(static_cast<std::size_t>(grown));
        }
        ssize_t got = ::read(fd, contents.data() + filled, contents.size() - filled);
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

template std::expected<Bytes, ReadFailure> read_to_end<Bytes>(int, std::uint64_t, std::uint64_t);
template std::expected<MappedBytes, ReadFailure> read_to_end<MappedBytes>(int, std::uint64_t, std::uint64_t);

std::expected<Bytes, std::string> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    auto read = read_bounded_file(path, max_bytes);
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

PageBuffer::PageBuffer(std::size_t size) {
    if (size == 0)
        return;
    std::size_t length = round_up(size, page_size());
    const bool huge = length >= kHugePage;
    if (huge) {
        // A partly used last 2 MiB is faulted in 4 KiB pages. Taking it whole costs memory, so only
        // when that is small beside the buffer.
        const std::size_t whole = round_up(length, kHugePage);
        if (whole - length <= length / 32)
            length = whole;
    }
    // Mapped with room to spare, so that the start can sit on a huge-page boundary.
    const std::size_t spare = huge ? kHugePage : 0;
    void* raw = ::mmap(nullptr, length + spare, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED)
        throw std::bad_alloc();
    auto* base = static_cast<std::uint8_t*>(raw);
    const auto address = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = huge ? round_up(address, kHugePage) - address : 0;
    if (head > 0)
        ::munmap(base, head);
    if (spare - head > 0)
        ::munmap(base + head + length, spare - head);
    mapping_ = base + head;
    mapped_ = length;
    data_ = mapping_;
    size_ = size;
    // Only a hint: without huge pages the buffer works the same, more slowly.
    if (huge)
        ::madvise(mapping_, mapped_, MADV_HUGEPAGE);
}

PageBuffer::~PageBuffer() {
    release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

void PageBuffer::keep_only(std::size_t offset, std::size_t length) {
    offset = std::min(offset, size_);
    length = std::min(length, size_ - offset);
    if (length == 0) {
        release();
        return;
    }
    std::uint8_t* keep_begin = data_ + offset;
    const auto page = page_size();
    const auto begin_address = reinterpret_cast<std::uintptr_t>(keep_begin);
    auto* first_page = reinterpret_cast<std::uint8_t*>(begin_address / page * page);
    auto* end_page = reinterpret_cast<std::uint8_t*>(round_up(begin_address + length, page));
    if (first_page > mapping_)
        ::munmap(mapping_, static_cast<std::size_t>(first_page - mapping_));
    std::uint8_t* mapping_end = mapping_ + mapped_;
    if (end_page < mapping_end)
        ::munmap(end_page, static_cast<std::size_t>(mapping_end - end_page));
    mapping_ = first_page;
    mapped_ = static_cast<std::size_t>(end_page - first_page);
    data_ = keep_begin;
    size_ = length;
}

void PageBuffer::release() {
    if (mapping_ != nullptr)
        ::munmap(mapping_, mapped_);
    mapping_ = nullptr;
    mapped_ = 0;
    data_ = nullptr;
    size_ = 0;
}

std::jthread PageBuffer::populate_in_background() {
#ifdef MADV_POPULATE_WRITE
    if (mapped_ < 2 * kHugePage)
        return {};
    return std::jthread([start = mapping_, length = mapped_](std::stop_token stop) {
        for (std::size_t at = 0; at < length && !stop.stop_requested(); at += kHugePage) {
            // Fails on kernels without it (EINVAL); the pages are then faulted by whoever writes them.
            if (::madvise(start + at, std::min(kHugePage, length - at), MADV_POPULATE_WRITE) != 0)
                return;
        }
    });
#else
    return {};
#endif
}

std::expected<PageBuffer, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes,
                                                         const std::function<void(ByteView)>& on_read) {
    // Not blocking: opening a FIFO without a writer would otherwise wait for one.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return last_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return last_error();
    if (S_ISDIR(info.st_mode))
        return std::unexpected(describe_os_error(EISDIR));
    if (!S_ISREG(info.st_mode))
        return std::unexpected("not a regular file");

    const auto claimed = static_cast<std::uint64_t>(std::max<off_t>(info.st_size, 0));
    if (claimed > max_bytes)
        return std::unexpected(too_large_text(max_bytes));

    PageBuffer contents(static_cast<std::size_t>(claimed));
    std::size_t filled = 0;
    {
        // Faults the fresh pages in beside the copying and the caller's work on each piece.
        std::jthread populate = contents.populate_in_background();
        // Pieces small enough to be hashed from the cache right after they were read.
        constexpr std::size_t kPiece = std::size_t{256} << 10;
        while (true) {
            if (filled == contents.size()) {
                // Full, as the size said. A probe tells whether the file has grown since.
                std::uint8_t probe[4096];
                ssize_t got = ::read(fd.get(), probe, sizeof probe);
                if (got < 0) {
                    if (errno == EINTR)
                        continue;
                    return last_error();
                }
                if (got == 0)
                    break;
                const auto grown = static_cast<std::uint64_t>(filled) + static_cast<std::uint64_t>(got);
                if (grown > max_bytes)
                    return std::unexpected(too_large_text(max_bytes));
                populate = {};  // it must not outlive the buffer it works on
                PageBuffer larger(static_cast<std::size_t>(
                    std::min<std::uint64_t>(std::max<std::uint64_t>(contents.size() * 2, grown), max_bytes)));
                if (filled > 0)
                    std::memcpy(larger.data(), contents.data(), filled);
                std::memcpy(larger.data() + filled, probe, static_cast<std::size_t>(got));
                if (on_read)
                    on_read(ByteView(larger.data() + filled, static_cast<std::size_t>(got)));
                filled += static_cast<std::size_t>(got);
                contents = std::move(larger);
                continue;
            }
            ssize_t got =
                ::read(fd.get(), contents.data() + filled, std::min(kPiece, contents.size() - filled));
            if (got < 0) {
                if (errno == EINTR)
                    continue;
                return last_error();
            }
            if (got == 0)
                break;
            if (on_read)
                on_read(ByteView(contents.data() + filled, static_cast<std::size_t>(got)));
            filled += static_cast<std::size_t>(got);
        }
    }
    // Shorter than its size said: what was read is the file.
    contents.keep_only(0, filled);
    return contents;
}

namespace {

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
            return last_error();
        created = create();
    }
    Descriptor fd(created);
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
    if (!fd.close())
        return fail(errno);
    if (::renameat(dir, temp, dir, path) != 0)
        return fail(errno);
    if (flush == Flush::None)
        return {};

    // Flush the folder so the rename itself survives a crash. The file is already replaced, so a
    // failure here is only worth a record (file systems that cannot flush a folder say EINVAL).
    Descriptor folder(open_folder());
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

// ---- paths beneath a folder ---------------------------------------------------------------------------

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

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

std::string describe_beneath_error(int error_number) {
    if (error_number == EXDEV)
        return "path leads outside its folder (os error " + std::to_string(EXDEV) + ")";
    return describe_os_error(error_number);
}

void set_walk_beneath_for_testing(bool walk) {
    walk_only.store(walk);
}

void set_folder_flush_for_testing(FolderFlushFn flush) {
    folder_flush.store(flush ? flush : &::fsync);
}

}  // namespace zephra_desktop::support
