#pragma once
// Reads of whole regular files that never block on what is not one and never grow past a limit.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "support/bytes.h"
#include "support/mapped.h"
#include "support/page_buffer.h"

namespace zephra_desktop::support {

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

// Reads a whole regular file of at most `max_bytes` bytes into a PageBuffer. Anything else (a FIFO, a
// device, a folder) is refused at once instead of blocking the reader. The file may change while it is
// read: the result is what read() gave, and the buffer never grows past the limit whatever size the
// file claims or reaches meanwhile (too large: the text of read_bounded_file). `on_read`, when given,
// sees every piece as it arrives, in order (to hash the bytes while they are still in the cache).
std::expected<PageBuffer, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes,
                                                         const std::function<void(ByteView)>& on_read = {});

}  // namespace zephra_desktop::support
