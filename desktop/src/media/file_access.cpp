#include "media/file_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>

#include "support/mime.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace fs = std::filesystem;

namespace {

bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A file: URL as a path of the style; nothing when it does not convert.
std::optional<std::string> file_url_to_path(const support::url::FileUrl& url, PathStyle style) {
    const std::string& host = url.host;
    const bool local = host.empty();  // none, or "localhost"
    const std::vector<std::string>& segments = url.segments;
    auto decode = [](const std::string& segment) -> std::optional<std::string> {
        std::string decoded = support::percent_decode(segment);
        if (!support::is_utf8(decoded))
            return std::nullopt;
        return decoded;
    };
    std::string out;
    std::size_t first = 0;
    const char separator = style == PathStyle::Windows ? '\\' : '/';
    if (style == PathStyle::Windows) {
        if (local) {
            if (segments.empty())
                return std::nullopt;
            const std::string& drive = segments[0];
            const bool colon = drive.size() == 2 && drive[1] == ':';
            const bool escaped = drive.size() == 4 && drive[1] == '%' && drive[2] == '3' &&
                                 (drive[3] == 'A' || drive[3] == 'a');
            if (!is_ascii_letter(drive[0]) || !(colon || escaped))
                return std::nullopt;
            out = std::string(1, drive[0]) + ":";
            first = 1;
        } else {
            out = "\\\\" + host;
        }
    } else if (!local) {
        out = "//" + host;  // a network path: refused when opened
    }
    for (std::size_t i = first; i < segments.size(); ++i) {
        auto decoded = decode(segments[i]);
        if (!decoded)
            return std::nullopt;
        out.push_back(separator);
        out += *decoded;
    }
    if (out.empty())
        out = "/";
    return out;
}

bool is_network_path(std::string_view path) {
    return path.size() >= 2 && (path[0] == '/' || path[0] == '\\') && (path[1] == '/' || path[1] == '\\');
}

// "." and ".." of an absolute path worked out as text, empty components dropped; none when relative.
std::optional<std::string> lexical_absolute(std::string_view path) {
    if (path.empty() || path[0] != '/')
        return std::nullopt;
    std::string out;
    out.reserve(path.size());
    std::size_t at = 0;
    while (at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            out.resize(out.rfind('/') == std::string::npos ? 0 : out.rfind('/'));
            continue;
        }
        out += '/';
        out += part;
    }
    if (out.empty())
        out = "/";
    return out;
}

// Both absolute, without "." or ".." or a trailing separator.
bool inside(std::string_view path, std::string_view folder) {
    if (folder == "/")
        return path.starts_with('/');
    return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

bool inside_any(std::string_view path, const std::vector<std::string>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const std::string& folder) { return inside(path, folder); });
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

// An O_PATH descriptor of the path, refused (ELOOP) when any component of it is a link.
int locate_without_links(const std::string& path) {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0)
            ::close(fd);
    }
};

// This process's descriptor folder ("/proc/self/fd"), opened once: a descriptor's entry is then
// reached without walking "/proc/self" each time. A forked child must not use its parent's (it would
// name the parent's descriptors): it forgets the inherited one and opens its own.
std::atomic<int> descriptor_folder_fd{-1};

void forget_descriptor_folder() {
    const int fd = descriptor_folder_fd.exchange(-1);
    if (fd >= 0)
        ::close(fd);
}

int descriptor_folder() {
    const int kept = descriptor_folder_fd.load(std::memory_order_acquire);
    if (kept >= 0)
        return kept;
    static std::once_flag registered;
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, forget_descriptor_folder); });
    const int opened = ::open("/proc/self/fd", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0)
        return -1;
    int expected = -1;
    if (!descriptor_folder_fd.compare_exchange_strong(expected, opened, std::memory_order_acq_rel)) {
        ::close(opened);
        return expected;
    }
    return opened;
}

// One descriptor's entry in the descriptor folder, through which it can be named and opened again.
class DescriptorEntry {
  public:
    explicit DescriptorEntry(int fd) : folder_(descriptor_folder()) {
        if (folder_ >= 0)
            std::snprintf(name_, sizeof name_, "%d", fd);
        else
            std::snprintf(name_, sizeof name_, "/proc/self/fd/%d", fd);
    }
    // The file's name with every link resolved, as the kernel found it.
    std::optional<std::string> target() const {
        char name[PATH_MAX];
        const ssize_t length = ::readlinkat(base(), name_, name, sizeof name);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name || name[0] != '/')
            return std::nullopt;
        return std::string(name, static_cast<std::size_t>(length));
    }
    int open(int flags) const { return ::openat(base(), name_, flags); }

  private:
    int base() const { return folder_ >= 0 ? folder_ : AT_FDCWD; }
    int folder_;
    char name_[32];
};

}  // namespace

std::string resolve_file_param(std::string_view text, PathStyle style, const PathExists& exists) {
    if (auto url = support::url::parse_file_url(text)) {
        if (auto path = file_url_to_path(*url, style))
            return *path;
    }
    std::string_view rest = text;
    while (rest.starts_with("file://"))
        rest.remove_prefix(7);
    if (style == PathStyle::Windows && rest.size() > 2 && rest[0] == '/' && rest[2] == ':')
        rest.remove_prefix(1);
    std::string path(rest);
    if (is_absolute_path(path, style) && path.find('%') != std::string::npos && !exists(path)) {
        std::string decoded = support::percent_decode(path);
        if (support::is_utf8(decoded) && is_absolute_path(decoded, style) && exists(decoded))
            return decoded;
    }
    return path;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> parse_range_header(
    std::optional<std::string_view> value, std::uint64_t size) {
    if (!value || value->size() < 6 || !value->starts_with("bytes="))
        return std::nullopt;
    const std::string_view rest = value->substr(6);
    const std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
        return std::nullopt;
    auto read_number = [](std::string_view part) -> std::optional<std::uint64_t> {
        if (part.starts_with('+'))
            part.remove_prefix(1);
        if (part.empty())
            return std::nullopt;
        std::uint64_t n = 0;
        for (char c : part) {
            if (c < '0' || c > '9')
                return std::nullopt;
            const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
            if (n > (UINT64_MAX - digit) / 10)
                return std::nullopt;
            n = n * 10 + digit;
        }
        return n;
    };
    const auto start = read_number(rest.substr(0, dash));
    if (!start)
        return std::nullopt;
    const std::uint64_t last = size == 0 ? 0 : size - 1;
    const std::string_view end_part = rest.substr(dash + 1);
    std::uint64_t end = last;
    if (!end_part.empty())
        end = read_number(end_part).value_or(last);
    end = std::min(end, last);
    if (end < *start)
        return std::nullopt;
    return std::pair{*start, end};
}

std::optional<std::string> path_extension(std::string_view path, PathStyle style) {
    std::size_t cut = path.size();
    while (cut > 0 && !(path[cut - 1] == '/' || (style == PathStyle::Windows && path[cut - 1] == '\\')))
        --cut;
    const std::string_view name = path.substr(cut);
    if (name == "..")
        return std::nullopt;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0)
        return std::nullopt;
    return std::string(name.substr(dot + 1));
}

std::string file_content_type(std::string_view path, PathStyle style) {
    const auto extension = path_extension(path, style);
    if (!extension || !support::is_utf8(*extension))
        return "application/octet-stream";
    const std::string lower = support::ascii_lower(*extension);
    // The media rows this route answers with, where they differ from the shared table.
    static constexpr std::pair<std::string_view, std::string_view> kMediaRows[] = {
        {"ts", "video/vnd.dlna.mpeg-tts"},
        {"m4v", "video/x-m4v"},
        {"m4a", "audio/m4a"},
        {"aac", "audio/aac"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"vtt", "text/vtt"},
        {"m4s", "application/octet-stream"},
        {"key", "application/octet-stream"}};
    for (const auto& [name, type] : kMediaRows) {
        if (lower == name)
            return std::string(type);
    }
    const std::string_view type = support::mime_for_extension(lower);
    return type.empty() ? std::string("application/octet-stream") : std::string(type);
}

ServedFile& ServedFile::operator=(ServedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
    }
    return *this;
}

ServedFile::~ServedFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

FileGate::FileGate(FileAccess access, Clock::duration recheck, std::function<Clock::time_point()> now)
    : access_(std::move(access)), recheck_(recheck), now_(std::move(now)) {}

std::shared_ptr<const FileGate::Forms> FileGate::forms(bool& renewed) {
    const Clock::time_point now = now_();
    if (!renewed) {
        std::lock_guard lock(mutex_);
        if (forms_ && now - forms_->taken < recheck_)
            return forms_;
    }
    renewed = true;
    // Taken before the lists are read and resolved: the forms are at least as new as this.
    auto made = std::make_shared<Forms>();
    made->taken = now;
    const std::vector<fs::path> own =
        access_.private_paths ? access_.private_paths() : std::vector<fs::path>{};
    for (const fs::path& folder : access_.allowed_folders()) {
        if (auto resolved = canonical_or_none(folder))
            made->resolved.push_back(resolved->native());
    }
    // A private file that does not exist yet (a temporary one) where it would be made.
    for (const fs::path& file : own) {
        std::error_code error;
        const fs::path resolved = fs::weakly_canonical(file, error);
        if (auto text = lexical_absolute((error ? file : resolved).native()))
            made->own.push_back(std::move(*text));
    }
    std::lock_guard lock(mutex_);
    if (!forms_ || forms_->taken <= made->taken)
        forms_ = made;
    return made;
}

std::optional<ServedFile> FileGate::open(const std::string& path) {
    if (path.empty() || is_network_path(path) || !access_.allowed_folders)
        return std::nullopt;
    bool renewed = false;
    std::shared_ptr<const Forms> kept = forms(renewed);

    // O_PATH descriptors name a file without opening it, so a device or FIFO sees nothing before the
    // checks, and the open at the end goes through the same descriptor: a link swapped in after the
    // checks changes nothing. The checks use where the file really is: a path that lies, as written,
    // inside a kept folder form is located refusing every link on the way, so that its written form
    // (dots worked out) is that place; any other path follows its links and the kernel names the
    // result.
    Descriptor located;
    std::string name;
    bool placed = false;  // known to lie inside a kept folder form
    if (auto normal = lexical_absolute(path); normal && inside_any(*normal, kept->resolved)) {
        located.fd = locate_without_links(path);
        if (located.fd >= 0) {
            name = std::move(*normal);
            placed = true;
        } else if (errno == ENOENT) {
            return std::nullopt;
        }
    }
    if (located.fd < 0) {
        located.fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
        if (located.fd < 0)
            return std::nullopt;
        auto resolved = DescriptorEntry(located.fd).target();
        if (!resolved)
            return std::nullopt;
        name = std::move(*resolved);
    }

    // Read after the name: a file renamed over since then (a private file replaced by the program's
    // save) has no link left and is refused here, while a name read after such a rename is the
    // private one.
    struct stat info {};
    if (::fstat(located.fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_nlink == 0)
        return std::nullopt;
    // Refused with kept forms: try again with fresh ones, so that a link re-pointed to a new place
    // since they were made does not keep a file there out.
    if (!placed && !inside_any(name, kept->resolved)) {
        if (renewed)
            return std::nullopt;
        renewed = true;
        kept = forms(renewed);
        if (!inside_any(name, kept->resolved))
            return std::nullopt;
    }
    // The program's own files. A file with one link has one name, the one found above; one with more
    // may be a private file under another name, and is compared by identity with each private file.
    if (std::find(kept->own.begin(), kept->own.end(), name) != kept->own.end())
        return std::nullopt;
    if (info.st_nlink > 1) {
        const std::vector<fs::path> own =
            access_.private_paths ? access_.private_paths() : std::vector<fs::path>{};
        for (const fs::path& file : own) {
            struct stat other {};
            if (::stat(file.c_str(), &other) == 0 && other.st_dev == info.st_dev &&
                other.st_ino == info.st_ino)
                return std::nullopt;
        }
    }
    // Regular files ignore O_NONBLOCK; the type was checked on the located file itself.
    const int fd = DescriptorEntry(located.fd).open(O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return std::optional<ServedFile>(std::in_place, fd, static_cast<std::uint64_t>(info.st_size));
}

std::optional<ServedFile> open_served_file(const std::string& path, const FileAccess& access) {
    FileGate gate(access, FileGate::Clock::duration::zero());
    return gate.open(path);
}

}  // namespace zephra_desktop::media
