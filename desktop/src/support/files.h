#pragma once
// Bounded reads of regular files, private folders, and atomic replacement of state files that never
// follows a link at its temporary name.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/bytes.h"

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
std::expected<Bytes, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes);

// The same with the failure as text. The default limit is the largest file the program reads at all
// (a resource pack); callers that know their kind of file pass their own.
inline constexpr std::uint64_t kDefaultReadLimit = 288ull * 1024 * 1024;
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path,
                                            std::uint64_t max_bytes = kDefaultReadLimit);

// Creates `path` (and missing parents) as folders only the owner can enter, mode 0700. An existing
// folder with group or other bits is tightened to 0700. Gives true when it tightened one.
std::expected<bool, std::string> ensure_private_folder(const std::filesystem::path& path);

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

// For tests: the folder flush after the rename, replaceable to make it fail.
using FolderFlushFn = int (*)(int fd);
void set_folder_flush_for_testing(FolderFlushFn flush);

}  // namespace zephra_desktop::support
