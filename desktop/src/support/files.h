#pragma once
// Bounded reads of regular files, private folders, and atomic replacement of state files that never
// follows a link at its temporary name.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "support/bytes.h"
#include "support/mapped.h"

namespace zephra_desktop::support {

// The system's description of an error number, e.g. "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

// Why a bounded read gave no bytes.
struct ReadFailure {
    enum class Kind {
        Unreadable,  // the system refused (missing file, no access, I/O error): `text` is its description
        NotRegular,  // a folder, FIFO, socket or device: never read
        TooLarge,    // more bytes than the caller's limit
    };
    Kind kind = Kind::Unreadable;
    std::string text;
    int error_number = 0;  // for Unreadable
    // The file is there but its content cannot be what the caller expects.
    bool invalid_content() const { return kind != Kind::Unreadable; }
};

// Reads a regular file of at most `max_bytes` bytes. The file is opened without blocking (a FIFO
// would block in open itself) and checked on the open descriptor; the buffer never grows past the
// limit, whatever size the file claims or reaches while it is read.
std::expected<Bytes, ReadFailure> read_bounded_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);
// The same for a file the caller has opened (without blocking) and looked at first, read from
// where it stands.
std::expected<Bytes, ReadFailure> read_bounded_open_file(int fd, std::uint64_t max_bytes);

// The same with the failure as text. The default limit is a ceiling for files of no particular kind;
// callers that know their kind of file pass their own.
inline constexpr std::uint64_t kDefaultReadLimit = 288ull * 1024 * 1024;
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kDefaultReadLimit);

// Reads the open file `fd` from where it stands to its end; the buffer never grows past `max_bytes`,
// whatever size the file reaches while it is read. `claimed` (the size it had when checked) sizes the
// buffer first; a claim past the limit fails at once. Fails as Unreadable or TooLarge.
// Into Bytes, or MappedBytes for a buffer that goes back to the system at once when freed.
template <class Buffer = Bytes>
std::expected<Buffer, ReadFailure> read_to_end(int fd, std::uint64_t claimed, std::uint64_t max_bytes);
extern template std::expected<Bytes, ReadFailure> read_to_end<Bytes>(int, std::uint64_t, std::uint64_t);
extern template std::expected<MappedBytes, ReadFailure> read_to_end<MappedBytes>(int, std::uint64_t,
                                                                                 std::uint64_t);

// Creates `path` (and missing parents) as folders only the owner can enter, mode 0700. An existing
// folder with group or other bits is tightened to 0700. Gives true when it tightened one.
std::expected<bool, std::string> ensure_private_folder(const std::filesystem::path& path);

// Anonymous memory for a large buffer that is filled once (a pack file, a decoded archive). The first
// touch of each fresh page costs far more than the work done on it, so the kernel is asked for huge
// pages: one fault per 2 MiB instead of one per 4 KiB. Unmapped on destruction; move-only. Throws
// std::bad_alloc when the memory cannot be had, as any allocation would.
class PageBuffer {
  public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t size);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    ByteView view() const { return {data_, size_}; }

    // Gives the whole pages outside [offset, offset + length) back to the system. The bytes inside
    // stay where they are; afterwards data() and size() are that range.
    void keep_only(std::size_t offset, std::size_t length);
    // Unmaps everything now.
    void release();

    // Faults the pages in on a thread of its own, front to back, without changing the contents, so
    // that whoever fills the buffer finds them present: fresh pages are then paid for beside that
    // work rather than inside it. Destroying the thread stops it; it must end before the buffer is
    // released or trimmed. Small buffers get no thread.
    std::jthread populate_in_background();

  private:
    std::uint8_t* mapping_ = nullptr;  // page-aligned start of what is still mapped
    std::size_t mapped_ = 0;
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Reads a whole regular file of at most `max_bytes` bytes into a PageBuffer. Anything else (a FIFO, a
// device, a folder) is refused at once instead of blocking the reader. The file may change while it is
// read: the result is what read() gave, and the buffer never grows past the limit whatever size the
// file claims or reaches meanwhile (too large: the text of read_bounded_file). `on_read`, when given,
// sees every piece as it arrives, in order (to hash the bytes while they are still in the cache).
std::expected<PageBuffer, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes,
                                                         const std::function<void(ByteView)>& on_read = {});

// How far a replacement goes before it reports success.
enum class Flush {
    // File and folder are flushed to the disk: the new contents survive a crash.
    ToDisk,
    // Nothing waits for the disk: readers and a crash see the old or the new file whole (the rename
    // is atomic), but a crash may leave the old one. For state rewritten on every request.
    None,
};

// Replaces `path` with `contents`: the temporary sibling `temp_name` (e.g. "state.pending") is created
// fresh with `mode` (a stale file or link at that name is removed first, never followed), written,
// flushed, renamed over `path`, and the folder is flushed (the two flushes only with Flush::ToDisk).
// On failure the temporary is removed and the old file is left as it was. Once the rename happened
// the replacement counts as done: a failed folder flush is logged, not reported.
std::expected<void, std::string> write_file_atomically(
    const std::filesystem::path& path, std::string_view temp_name, ByteView contents,
    std::filesystem::perms mode = std::filesystem::perms(0644), Flush flush = Flush::ToDisk);

// The same inside the folder open as `folder_fd` (any descriptor *at calls take, O_PATH included):
// `name` and `temp_name` are plain names in that folder.
std::expected<void, std::string> write_file_atomically_at(
    int folder_fd, std::string_view name, std::string_view temp_name, ByteView contents,
    std::filesystem::perms mode = std::filesystem::perms(0644), Flush flush = Flush::ToDisk);

// An owned file descriptor, closed on destruction; move-only.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives up ownership.
    int release() { return std::exchange(fd_, -1); }
    void reset();

  private:
    int fd_ = -1;
};

// Paths resolved beneath a folder. `relative` is a path of plain names joined by "/" (empty: the
// folder itself). Every symbolic link on the way, the last one included unless `flags` holds
// O_NOFOLLOW, is resolved by the kernel (openat2 with RESOLVE_BENEATH) and must stay inside
// `folder_fd`: a link that leads out, by ".." or by an absolute target outside the folder, fails
// with EXDEV. The kernel refuses absolute targets altogether, and where it lacks openat2 at all, a
// walk of one name at a time keeps the same rules: it opens each name with O_NOFOLLOW and follows
// links itself, an absolute target only when it names a path in the folder (as the folder's
// descriptor spells it). The error is an errno value.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, int flags,
                                          unsigned mode = 0);

// The folders of `relative` beneath `folder_fd`, created (0755) where missing, as open_beneath
// resolves them; gives the last one (O_PATH).
std::expected<UniqueFd, int> make_folders_beneath(int folder_fd, std::string_view relative);

// Reads the folder open at `fd`, which it takes over and closes: `visit(folder_fd, name)` for every
// entry but "." and "..", until `visit` returns false. The errno when the folder cannot be read.
std::expected<void, int> for_each_entry(
    int fd, const std::function<bool(int folder_fd, const std::string& name)>& visit);

// Removes the entry `name` of the folder `folder_fd` and, when it is a folder, everything below it.
// Links are removed, never followed.
std::expected<void, int> remove_tree_at(int folder_fd, const std::string& name);

// The text of an error of the functions above: EXDEV says that the path leads out of its folder.
std::string describe_beneath_error(int error_number);

// For tests: resolve by the walk even where openat2 exists.
void set_walk_beneath_for_testing(bool walk);

// For tests: the folder flush after the rename, replaceable to make it fail.
using FolderFlushFn = int (*)(int fd);
void set_folder_flush_for_testing(FolderFlushFn flush);

}  // namespace zephra_desktop::support
