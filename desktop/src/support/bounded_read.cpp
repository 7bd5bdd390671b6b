#include "support/bounded_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "support/expected.h"
#include "support/os_error.h"
#include "support/unique_fd.h"

namespace zephra_desktop::support {

namespace {

std::unexpected<ReadFailure> read_failure(int error_number) {
    return std::unexpected(
        ReadFailure{ReadFailure::Kind::Unreadable, describe_os_error(error_number), error_number});
}

std::string too_large_text(std::uint64_t max_bytes) {
    return "file is larger than " + std::to_string(max_bytes) + " bytes";
}

// One read(2) into `into`, again when a signal interrupted it; 0 at the end of the file.
std::expected<std::size_t, std::string> read_some(int fd, void* into, std::size_t size) {
    while (true) {
        ssize_t got = ::read(fd, into, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return last_os_error();
    }
}

}  // namespace

std::expected<Bytes, ReadFailure> read_bounded_file(const std::filesystem::path& path,
                                                    std::uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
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

std::expected<PageBuffer, std::string> read_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes,
                                                         const std::function<void(ByteView)>& on_read) {
    // Not blocking: opening a FIFO without a writer would otherwise wait for one.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0)
        return last_os_error();
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return last_os_error();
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
                VELUNE_ASSIGN_OR_RETURN(std::size_t got, read_some(fd.get(), probe, sizeof probe));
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
                std::memcpy(larger.data() + filled, probe, got);
                if (on_read)
                    on_read(ByteView(larger.data() + filled, got));
                filled += got;
                contents = std::move(larger);
                continue;
            }
            VELUNE_ASSIGN_OR_RETURN(std::size_t got, read_some(fd.get(), contents.data() + filled,
                                                               std::min(kPiece, contents.size() - filled)));
            if (got == 0)
                break;
            if (on_read)
                on_read(ByteView(contents.data() + filled, got));
            filled += got;
        }
    }
    // Shorter than its size said: what was read is the file.
    contents.keep_only(0, filled);
    return contents;
}

}  // namespace zephra_desktop::support
