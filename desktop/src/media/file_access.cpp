#include "media/file_access.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <climits>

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

bool inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
        if (f->empty())  // a trailing separator
            continue;
        if (p == path.end() || *p != *f)
            return false;
    }
    return true;
}

std::optional<fs::path> canonical_or_none(const fs::path& path) {
    std::error_code error;
    auto resolved = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return resolved;
}

// Whether the path lies in one of the folders, each taken with its links resolved. Folders whose
// written form already leads to the path are resolved first: without links in them, the common
// request resolves one folder instead of all of them.
bool in_any_folder(const fs::path& resolved, const std::vector<fs::path>& folders) {
    std::vector<const fs::path*> rest;
    for (const fs::path& folder : folders) {
        if (!inside(resolved, folder.lexically_normal())) {
            rest.push_back(&folder);
        } else if (auto root = canonical_or_none(folder); root && inside(resolved, *root)) {
            return true;
        }
    }
    for (const fs::path* folder : rest) {
        if (auto root = canonical_or_none(*folder); root && inside(resolved, *root))
            return true;
    }
    return false;
}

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

std::optional<ServedFile> open_served_file(const std::string& path, const FileAccess& access) {
    if (path.empty() || is_network_path(path))
        return std::nullopt;
    // An O_PATH descriptor names the file without opening it, so a device or FIFO sees nothing before
    // the checks. The kernel's name for it is the path with every link resolved, and the open below
    // goes through that same descriptor: a link swapped in after the checks changes nothing.
    const int located = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (located < 0)
        return std::nullopt;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{located};
    const std::string self = "/proc/self/fd/" + std::to_string(located);
    char name[PATH_MAX];
    const ssize_t length = ::readlink(self.c_str(), name, sizeof name);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof name || name[0] != '/')
        return std::nullopt;
    const fs::path resolved(std::string(name, static_cast<std::size_t>(length)));
    struct stat info {};
    if (::fstat(located, &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    if (!access.allowed_folders || !in_any_folder(resolved, access.allowed_folders()))
        return std::nullopt;
    for (const fs::path& own : access.private_paths ? access.private_paths() : std::vector<fs::path>{}) {
        auto root = canonical_or_none(own);
        if (inside(resolved, root ? *root : own.lexically_normal()))
            return std::nullopt;
    }
    // Regular files ignore O_NONBLOCK; the type was checked on the located file itself.
    const int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    return std::optional<ServedFile>(std::in_place, fd, static_cast<std::uint64_t>(info.st_size));
}

}  // namespace zephra_desktop::media
