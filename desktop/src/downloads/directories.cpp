/*
 * Maps the web interface's directory names and relative paths to folders on disk, vets relative
 * paths component by component, builds file URLs from absolute paths and measures volumes for the
 * free-space check. directory_place picks a root and sub-folder and relative_components checks the
 * path. place_directory_path combines the two into a PlacedPath, sending "downloads/..." under the
 * mapping names to the download folders held in the preferences; resolve_path_option and
 * resolve_directory_path wrap it for callers. exposed_folders collects every base folder plus the
 * download folder candidates, and is_exposed_path tests a path against that list.
 */
#include "downloads/directories.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>

#include "support/expected.h"
#include "support/os_error.h"
#include "support/percent_encoding.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "windows/preferences.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kInvalidRelativePath = "invalid relative file path";
constexpr std::string_view kFileUriFailure = "failed to create file URI";

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool is_separator(char c) {
    return c == '/' || c == '\\';
}

// Splits on both separators and keeps empty pieces: "a/b/" gives "a", "b", "", and an empty text
// gives one empty piece; running up to i == size closes the last piece.
std::vector<std::string_view> split_components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= text.size(); ++i) {
        if (i == text.size() || is_separator(text[i])) {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

// Appends each non-empty segment as "/" plus its percent-encoding; any segment that is not UTF-8
// fails the whole URL.
std::expected<std::string, std::string> join_segments(std::string out, std::string_view rest) {
    for (auto part : split_components(rest)) {
        if (part.empty())
            continue;
        if (!support::is_utf8(part))
            return std::unexpected(std::string(kFileUriFailure));
        out += '/';
        support::append_percent_encoded(out, part, support::percent_sets::kFileUrlSegment);
    }
    return out;
}

}  // namespace

std::expected<VolumeFigures, std::string> volume_figures(const fs::path& folder) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) != 0)
        return std::unexpected(support::describe_os_error(errno));
    // statvfs counts blocks in units of f_frsize; when that is zero, f_bsize is used instead.
    const std::uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
    VolumeFigures figures;
    // f_bavail counts the blocks open to unprivileged processes, so free and available both take
    // it.
    figures.free = static_cast<std::uint64_t>(info.f_bavail) * unit;
    figures.available = figures.free;
    figures.total = static_cast<std::uint64_t>(info.f_blocks) * unit;
    return figures;
}

// Only DOCUMENTS, EXTERNAL and EXTERNAL_STORAGE map "downloads/..."; the three cache-like names go
// under the local root.
DirectoryPlace directory_place(std::optional<std::string_view> directory) {
    const std::string_view name = directory.value_or("DATA");
    if (name == "DOCUMENTS")
        return {Root::Data, "documents", true};
    if (name == "EXTERNAL")
        return {Root::Data, "external", true};
    if (name == "EXTERNAL_STORAGE")
        return {Root::Data, "external_storage", true};
    if (name == "LIBRARY")
        return {Root::Data, "library", false};
    if (name == "LIBRARY_NO_CLOUD")
        return {Root::Data, "library_no_cloud", false};
    if (name == "CACHE")
        return {Root::Local, "cache", false};
    if (name == "TEMPORARY")
        return {Root::Local, "temporary", false};
    if (name == "EXTERNAL_CACHE")
        return {Root::Local, "external_cache", false};
    return {Root::Data, "data", false};
}

std::expected<std::vector<std::string>, std::string> relative_components(std::string_view path) {
    // Leading slashes are dropped first, so "/a" reads as "a", and a backslash right after them is
    // still refused below.
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    const auto refuse = [] { return std::unexpected(std::string(kInvalidRelativePath)); };
    // A leading backslash covers UNC shares, device and verbatim paths and rooted paths alike.
    if (!path.empty() && path.front() == '\\')
        return refuse();
    std::vector<std::string> components;
    bool first = true;
    for (auto part : split_components(path)) {
        // A drive, with or without a name after it, in any component: joined to a Windows folder,
        // "D:" or "D:name" would replace the folder with that drive.
        if (part.size() >= 2 && is_drive_letter(part[0]) && part[1] == ':')
            return refuse();
        if (part == "..")
            return refuse();
        // Only the first component may not be ".": "./a" is refused while "a/./b" gives "a", "b".
        if (part == "." && first)
            return refuse();
        // A NUL would cut the path short at the system call.
        if (part.find('\0') != std::string_view::npos)
            return refuse();
        first = false;
        // Empty components come from doubled or trailing separators or an empty path; skipping
        // them lets "" name the base folder.
        if (part.empty() || part == ".")
            continue;
        components.emplace_back(part);
    }
    return components;
}

std::string PlacedPath::relative() const {
    std::string out;
    for (const auto& name : names) {
        if (!out.empty())
            out += '/';
        out += name;
    }
    return out;
}

std::string PlacedPath::parent_relative() const {
    std::string out;
    // Stops one short of the end: names "a", "b", "c" give "a/b"; one name or none gives "".
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        if (!out.empty())
            out += '/';
        out += names[i];
    }
    return out;
}

std::expected<PlacedPath, std::string> place_directory_path(const DirectoryDeps& folders,
                                                            std::optional<std::string_view> directory,
                                                            std::string_view path) {
    const DirectoryPlace place = directory_place(directory);
    // The root is resolved before the path is checked, so a root failure is reported even for an
    // invalid path.
    auto root = place.root == Root::Data ? folders.facts.folders.data_namespace_folder()
                                         : folders.facts.folders.local_namespace_folder();
    if (!root)
        return std::unexpected("failed to resolve app directory: " + root.error());
    VELUNE_ASSIGN_OR_RETURN(auto components, relative_components(path));

    PlacedPath placed;
    // Only a mapping name whose first checked component is exactly "downloads" leaves the
    // namespace folders.
    if (place.maps_downloads && !components.empty() && components.front() == "downloads") {
        if (!folders.preferences)
            return std::unexpected(std::string("download folders are unavailable"));
        fs::path relative;
        for (const auto& part : components)
            relative /= part;
        VELUNE_ASSIGN_OR_RETURN(auto mapped,
                                preferences::resolve_download_relative_path(*folders.preferences, relative));
        // The mapping joins the download folder with the names after "downloads": taking them off
        // again gives the folder.
        placed.names.assign(components.begin() + 1, components.end());
        placed.base = mapped;
        // For "downloads/a/b.mp4" mapped to D/a/b.mp4, names are "a", "b.mp4", and two parent_path
        // steps leave base = D; a bare "downloads" has no names, so base equals the mapped folder.
        for (std::size_t i = 0; i < placed.names.size(); ++i)
            placed.base = placed.base.parent_path();
        placed.full = std::move(mapped);
        placed.in_download_folder = true;
        return placed;
    }

    // For CACHE and "x/y": base is the local root / files / cache, and full is base / x / y.
    placed.base = *root / kFilesFolder / place.folder;
    placed.full = placed.base;
    for (const auto& part : components)
        placed.full /= part;
    placed.names = std::move(components);
    return placed;
}

std::expected<fs::path, std::string> resolve_directory_path(const DirectoryDeps& folders,
                                                            std::optional<std::string_view> directory,
                                                            std::string_view path) {
    VELUNE_ASSIGN_OR_RETURN(auto placed, place_directory_path(folders, directory, path));
    return std::move(placed.full);
}

std::expected<support::UniqueFd, int> open_base_folder(const fs::path& base) {
    // O_PATH opens the folder only as a handle for later lookups beneath it, not for reading.
    int fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ec;
        fs::create_directories(base, ec);
        // EEXIST does not fail the call, so a folder that appeared in between is accepted; the
        // second open then decides.
        if (ec && ec.value() != EEXIST)
            return std::unexpected(ec.value());
        fd = ::open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    if (fd < 0)
        return std::unexpected(errno);
    return support::UniqueFd(fd);
}

std::expected<PathOption, std::string> resolve_path_option(const DirectoryDeps& folders,
                                                           const Json& options) {
    if (!options.is_object())
        return std::unexpected(std::string("missing path"));
    auto path = options.find("path");
    if (path == options.end() || !path->is_string())
        return std::unexpected(std::string("missing path"));
    PathOption option;
    option.path = path->get<std::string>();
    if (auto directory = options.find("directory"); directory != options.end() && directory->is_string())
        option.directory = directory->get<std::string>();
    VELUNE_ASSIGN_OR_RETURN(auto placed, place_directory_path(folders, option.directory, option.path));
    option.resolved = placed.full;
    // The path was already accepted by place_directory_path, so this second pass only counts
    // components; none means the base folder itself.
    auto components = relative_components(option.path);
    option.empty = components && components->empty();
    option.placed = std::move(placed);
    return option;
}

std::expected<std::string, std::string> file_uri_from_text(std::string_view path, PathStyle style) {
    const auto refuse = [] { return std::unexpected(std::string(kFileUriFailure)); };
    if (style == PathStyle::Posix) {
        if (path.empty() || path.front() != '/')
            return refuse();
        std::string out = "file://";
        // POSIX names may hold a backslash: only "/" separates here.
        std::size_t start = 1;
        bool any = false;
        while (start <= path.size()) {
            auto end = path.find('/', start);
            if (end == std::string_view::npos)
                end = path.size();
            auto part = path.substr(start, end - start);
            if (!part.empty()) {
                if (!support::is_utf8(part))
                    return refuse();
                out += '/';
                support::append_percent_encoded(out, part, support::percent_sets::kFileUrlSegment);
                any = true;
            }
            start = end + 1;
        }
        if (!any)
            out += '/';
        return out;
    }
    // Windows: a drive path or a UNC share; verbatim and device paths have no file URL here.
    if (path.size() >= 3 && is_drive_letter(path[0]) && path[1] == ':' && is_separator(path[2])) {
        std::string out = "file:///";
        out += path[0];
        out += ':';
        auto joined = join_segments(std::move(out), path.substr(3));
        if (joined && joined->size() == 10)
            *joined += '/';
        return joined;
    }
    // Two backslashes start a share; a third character of "?" or "." marks a verbatim or device
    // path, which falls through to the refusal.
    if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '?' && path[2] != '.') {
        auto rest = path.substr(2);
        auto cut = rest.find_first_of("\\/");
        auto server = rest.substr(0, cut);
        if (server.empty() || cut == std::string_view::npos || !support::is_utf8(server))
            return refuse();
        std::string out = "file://";
        support::append_percent_encoded(out, server, support::percent_sets::kFileUrlSegment);
        return join_segments(std::move(out), rest.substr(cut + 1));
    }
    return refuse();
}

std::expected<std::string, std::string> path_to_file_uri(const fs::path& path) {
    // The native text is read as POSIX style, so a relative path is refused.
    return file_uri_from_text(path.native(), PathStyle::Posix);
}

std::expected<void, std::string> validate_download_directory(const DirectoryDeps& folders,
                                                             const fs::path& file, std::uint64_t bytes) {
    const fs::path folder = file.parent_path();
    // The file must have a parent folder and must not be a root: "" and "/" are refused before any
    // volume query.
    if (file.empty() || folder.empty() || file == file.root_path())
        return std::unexpected(std::string("invalid download directory"));
    VELUNE_ASSIGN_OR_RETURN(auto figures, folders.volume(folder));
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping: 100 MiB needs 132 MiB available, and any count within 32 MiB
    // of the maximum needs the maximum.
    const std::uint64_t required = bytes > max - kFreeSpaceReserve ? max : bytes + kFreeSpaceReserve;
    if (figures.available < required)
        return std::unexpected(std::string(kInsufficientSpace));
    return {};
}

std::expected<std::vector<fs::path>, std::string> exposed_folders(const DirectoryDeps& folders) {
    std::vector<fs::path> out;
    static constexpr std::array<std::string_view, 9> kNames{
        "DATA",  "DOCUMENTS", "EXTERNAL",      "EXTERNAL_STORAGE", "LIBRARY", "LIBRARY_NO_CLOUD",
        "CACHE", "TEMPORARY", "EXTERNAL_CACHE"};
    for (auto name : kNames) {
        // An empty path resolves to each name's base folder; one failure fails the whole list.
        VELUNE_ASSIGN_OR_RETURN(auto folder, resolve_directory_path(folders, name, ""));
        out.push_back(std::move(folder));
    }
    if (folders.preferences) {
        VELUNE_ASSIGN_OR_RETURN(auto candidates,
                                preferences::download_directory_candidates(*folders.preferences));
        out.insert(out.end(), candidates.begin(), candidates.end());
    }
    return out;
}

bool is_exposed_path(const DirectoryDeps& folders, const fs::path& path) {
    // Any failure to build the list or to resolve the path answers false.
    auto allowed = exposed_folders(folders);
    if (!allowed)
        return false;
    std::error_code ec;
    const fs::path target = fs::weakly_canonical(path, ec);
    if (ec)
        return false;
    for (const auto& folder : *allowed) {
        const fs::path base = fs::weakly_canonical(folder, ec);
        if (ec)
            continue;
        // A component-wise prefix test: base /a/b contains /a/b/c but not /a/bc, and target !=
        // base keeps the folder itself out.
        auto [mismatch, unused] = std::mismatch(base.begin(), base.end(), target.begin(), target.end());
        (void)unused;
        if (mismatch == base.end() && target != base)
            return true;
    }
    return false;
}

support::ProgramDescriptors& descriptor_accounts(const DirectoryDeps& folders) {
    return folders.descriptors ? *folders.descriptors : support::program_descriptors();
}

}  // namespace zephra_desktop::downloads
