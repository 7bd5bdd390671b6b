#pragma once
// What the "/file" route may serve, and how its query values become a path and a byte range.
//
// - resolve_file_param: the decoded `p` text (a path, a file: URL, a path with percent escapes) to a
//   path text, by the rules of a path style; `exists` tells whether something is at a path.
// - parse_range_header: one "bytes=start-end" range clamped to the file, or none.
// - file_content_type: the route's content type by extension (media rows differ from the shared table).
// - FileGate (and open_served_file, its uncached form): opens a path only when it names a regular
//   file inside an allowed folder (after resolving links) that is none of the program's private files;
//   never a network path, FIFO or device.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/hls.h"

namespace zephra_desktop::media {

using PathExists = std::function<bool(const std::string&)>;

std::string resolve_file_param(std::string_view text, PathStyle style, const PathExists& exists);

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(
    std::optional<std::string_view> value, std::uint64_t size);

// The extension of a path's last component; none for ".name", ".." or no ".".
std::optional<std::string> path_extension(std::string_view path, PathStyle style = kNativePathStyle);
std::string file_content_type(std::string_view path, PathStyle style = kNativePathStyle);

// The folders the page may read through "/file" (the program passes the downloads module's exposed
// folders, so one list serves the file plugins and this route) and the program's own files it may
// never read (files, not folders: recognised by where they really are, and a file with several links
// by identity).
struct FileAccess {
    std::function<std::vector<std::filesystem::path>()> allowed_folders;
    std::function<std::vector<std::filesystem::path>()> private_paths;
};

class ServedFile {
  public:
    ServedFile() = default;
    explicit ServedFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    ServedFile(ServedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)), size_(other.size_) {}
    ServedFile& operator=(ServedFile&& other) noexcept;
    ~ServedFile();
    int fd() const { return fd_; }
    std::uint64_t size() const { return size_; }

  private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// How long the resolved forms of the allowed folders and private files are trusted.
inline constexpr std::chrono::milliseconds kFolderRecheck{1000};

// Opens served files, keeping the two lists and their resolved forms (links resolved) for at most
// `recheck`: otherwise every request would build the lists and resolve each path, a system call per
// path component. Trade-off: for at most `recheck` after a folder leaves the list or a link on the
// way to it is re-pointed, files are judged by where the folders were: a file is served only when it
// lies inside a folder that was, at most that long ago, an allowed folder's real location, and a
// private file moved by such a change may be missed for as long. A file refused with kept forms is
// checked again against fresh ones, so a stale cache never refuses a file that is allowed now.
// Safe to use from several threads.
class FileGate {
  public:
    using Clock = std::chrono::steady_clock;
    explicit FileGate(FileAccess access, Clock::duration recheck = kFolderRecheck,
                      std::function<Clock::time_point()> now = Clock::now);

    // Nothing when the path is refused or cannot be opened; the route answers both alike.
    std::optional<ServedFile> open(const std::string& path);

  private:
    struct Forms {
        std::vector<std::string> resolved;  // absolute, no links, no trailing separator
        std::vector<std::string> own;       // the private files, resolved alike
        Clock::time_point taken;
    };
    // The kept forms while they are recent, else new ones from the lists as they are now (`renewed`
    // set). Made new whenever `renewed` comes in set.
    std::shared_ptr<const Forms> forms(bool& renewed);

    FileAccess access_;
    Clock::duration recheck_;
    std::function<Clock::time_point()> now_;
    std::mutex mutex_;
    std::shared_ptr<const Forms> forms_;
};

// Resolves the folders on every call.
std::optional<ServedFile> open_served_file(const std::string& path, const FileAccess& access);

}  // namespace zephra_desktop::media
