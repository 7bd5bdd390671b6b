/*
 * Carries out the Filesystem plugin's methods on paths resolved beneath a base folder. Each method
 * resolves its options to a placed path, takes a share of the descriptor account, then opens the
 * base folder and works relative to its descriptor. Writes go to a uniquely named temporary in the
 * target folder, which is then renamed over the file. A process-wide registry guarded by one mutex
 * records the temporaries still being written and the folders already swept, so the first write
 * into a folder removes leftovers of earlier processes but not a live temporary. Listings hide
 * those temporaries, and kMethods maps each method name to its handler for dispatch and for the
 * plugin row.
 */
#include "downloads/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <utility>

#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/beneath.h"
#include "support/bounded_read.h"
#include "support/crypto.h"
#include "support/expected.h"
#include "support/folder_entries.h"
#include "support/os_error.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "windows/preferences.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;

namespace {

// Reads the current errno, so it must be called straight after the failing system call, before
// anything else can change errno.
std::string os_error() {
    return support::describe_os_error(errno);
}

// Error text shaped as '<what> <path>: <cause>', e.g. 'failed to read /x/a.txt: not a regular
// file'.
std::string failure(std::string_view what, const fs::path& path, const std::string& cause) {
    return fmt::format("{} {}: {}", what, path.string(), cause);
}

// True only for the exact string 'utf8'; a missing, non-string or other value means base64, for
// readFile and writeFile alike.
bool utf8_encoding(const Json& options) {
    auto it = options.find("encoding");
    return it != options.end() && it->is_string() && it->get_ref<const std::string&>() == "utf8";
}

// True only for a boolean true; any other type, including the string 'true', counts as not
// recursive.
bool recursive_option(const Json& options) {
    auto it = options.find("recursive");
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

// What a call holds of the descriptor account while it works: the base folder, the folders opened on
// the way beneath it, and the file or listing at the end.
constexpr std::size_t kFileCallDescriptors = 4;

// The call's descriptors, or the cause of the refusal: file work never takes the program's last ones.
// The file calls' own part first, then what downloads leave free of theirs; downloads never take the
// file calls' part, so however many run, a file call finds its descriptors.
std::expected<support::DescriptorLease, std::string> take_descriptors(const DirectoryDeps& folders) {
    auto& accounts = descriptor_accounts(folders);
    auto lease = accounts.file_calls.try_take(kFileCallDescriptors, true);
    if (!lease)
        lease = accounts.downloads.try_take(kFileCallDescriptors, true);
    // Both accounts are short: the shortage is reported, and its text becomes the refusal, which
    // callers prefix with their own failure words.
    if (!lease) {
        accounts.file_calls.report_shortage();
        return std::unexpected(accounts.file_calls.shortage());
    }
    return std::move(*lease);
}

// The placed path opened beneath its folder, which is made first when it is missing.
std::expected<support::UniqueFd, int> open_placed(const PlacedPath& placed, int flags) {
    VELUNE_ASSIGN_OR_RETURN(auto base, open_base_folder(placed.base));
    // The relative path is opened against the base folder's descriptor, not against the process's
    // working folder; errors come back as numbers for describe_beneath_error.
    return support::open_beneath(base.get(), placed.relative(), flags);
}

// The folder that holds the placed path's last name, beneath its base; made with its missing
// ancestors when `create`.
std::expected<support::UniqueFd, int> open_placed_parent(const PlacedPath& placed, bool create) {
    VELUNE_ASSIGN_OR_RETURN(auto base, open_base_folder(placed.base));
    // With create, the descriptor of the made or found parent is what write_file then works in.
    if (create)
        return support::make_folders_beneath(base.get(), placed.parent_relative());
    // Without create, the parent must already exist; O_PATH is enough because the descriptor only
    // serves as the base of the *at calls that follow.
    return support::open_beneath(base.get(), placed.parent_relative(), O_PATH | O_DIRECTORY);
}

// ---- our temporaries ------------------------------------------------------------------------------------

// ".{name}.{32 hex digits}.tmp": the temporaries writeFile renames into place.
bool is_temporary_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    constexpr std::size_t kUnique = 32;
    // The shortest match is 38 bytes: the leading '.', an empty file name, '.', 32 digits and
    // '.tmp'. Example: '.a.txt.' followed by 32 hex digits and '.tmp' is 43 bytes and passes.
    if (name.size() < 2 + kUnique + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
        return false;
    const std::string_view unique = name.substr(name.size() - kSuffix.size() - kUnique, kUnique);
    // The byte just before the 32 digits must be the '.' that temporary_name puts after the file's
    // name.
    if (name[name.size() - kSuffix.size() - kUnique - 1] != '.')
        return false;
    // Only digits and lowercase a to f count; any other character in those 32 places makes the
    // entry one of the page's own files.
    return std::all_of(unique.begin(), unique.end(),
                       [](char c) { return support::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); });
}

// The temporaries of writes in progress in this process, and the folders already swept: a temporary
// of another name was left by an earlier process (killed between its write and its rename) and is
// removed the first time this process writes into that folder.
// A folder by its identity; the birth time tells a new folder from a removed one whose number the
// file system gave out again.
using FolderId = std::tuple<dev_t, ino_t, std::int64_t, std::uint32_t>;

// Gives nothing when statx fails, and write_file then refuses the write.
std::optional<FolderId> folder_id(int folder_fd) {
    struct statx info {};
    if (::statx(folder_fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &info) != 0)
        return std::nullopt;
    // A file system that reports no birth time gives 0 seconds and 0 nanoseconds, so such folders
    // are told apart by device and inode alone.
    const bool born = (info.stx_mask & STATX_BTIME) != 0;
    return FolderId{makedev(info.stx_dev_major, info.stx_dev_minor), info.stx_ino,
                    born ? info.stx_btime.tv_sec : 0, born ? info.stx_btime.tv_nsec : 0};
}

// in_flight holds the (folder, temporary name) pairs of writes under way in this process and is
// erased as each write ends; swept only grows for the life of the process.
struct Temporaries {
    std::mutex mutex;
    std::set<std::pair<FolderId, std::string>> in_flight;
    std::set<FolderId> swept;
};

// One registry for the whole process, built on first use; every access to its sets shown here is
// made under its mutex.
Temporaries& temporaries() {
    static Temporaries instance;
    return instance;
}

void sweep_stale_temporaries(int folder_fd, const FolderId& folder) {
    auto& registry = temporaries();
    std::lock_guard lock(registry.mutex);
    // insert reports false for a folder swept before, so each folder is swept at most once per
    // process; it is marked even if the opening below fails, so a failed sweep is not retried.
    if (!registry.swept.insert(folder).second)
        return;
    // Listing needs a descriptor opened for reading, so one is opened on '.' of the parent, naming
    // the same folder.
    const int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)support::for_each_entry(fd, [&](int dir_fd, const std::string& name) {
        // A name of the temporary shape that is not registered as in flight was left by another
        // process and is unlinked; unlink failures are ignored and the walk goes on.
        if (is_temporary_name(name) && !registry.in_flight.count({folder, name}))
            ::unlinkat(dir_fd, name.c_str(), 0);
        return true;
    });
}

std::expected<Json, std::string> read_file(const PathOption& option, const Json& options) {
    const fs::path& path = option.resolved;
    // O_NONBLOCK keeps the open from waiting on a pipe with no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling terminal; such files are refused just below.
    auto opened = open_placed(option.placed, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened)
        return std::unexpected(
            failure("failed to read", path, support::describe_beneath_error(opened.error())));
    const int fd = opened->get();
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return std::unexpected(failure("failed to read", path, os_error()));
    // A folder, a pipe or a device has no whole content to hand over.
    if (!S_ISREG(info.st_mode))
        return std::unexpected(failure("failed to read", path, "not a regular file"));
    // The fstat size is passed with the limit; a TooLarge failure is reported with the limit in
    // bytes, and any other failure with its own text.
    auto bytes = support::read_to_end(fd, static_cast<std::uint64_t>(info.st_size), kReadFileLimit);
    if (!bytes) {
        const bool too_large = bytes.error().kind == support::ReadFailure::Kind::TooLarge;
        return std::unexpected(failure(
            "failed to read", path,
            too_large ? fmt::format("file larger than {} bytes", kReadFileLimit) : bytes.error().text));
    }
    // With utf8 the bytes are returned as text only after a UTF-8 check; otherwise the content
    // goes out as base64.
    if (utf8_encoding(options)) {
        if (!support::is_utf8(*bytes))
            return std::unexpected(std::string("file is not valid UTF-8"));
        return Json{{"data", std::string(bytes->begin(), bytes->end())}};
    }
    return Json{{"data", support::base64_encode(*bytes)}};
}

// The temporary's name: "." + the file's name + "." + a unique part + ".tmp". A name may be as long
// as the system allows (255 bytes), so only as much of the file's name is kept as leaves room for the
// rest, cut between characters.
std::string temporary_name(std::string_view name) {
    constexpr std::size_t kLongestName = 255;
    const std::string unique = "." + support::uuid_v4_hex() + ".tmp";
    // Example: the unique part ('.', 32 hex digits, '.tmp') is 37 bytes, so room is 255 - 1 - 37 =
    // 217, the 1 being the leading '.'. At most 217 bytes of the file's name are kept, and the
    // whole name stays within 255 bytes.
    const std::size_t room = kLongestName - 1 - unique.size();
    std::size_t kept = 0;
    while (kept < name.size()) {
        // A byte that starts no valid sequence counts as length 1, so invalid names still advance
        // byte by byte; a multi-byte character that would cross the room is dropped whole.
        const std::size_t length = std::max<std::size_t>(support::utf8_sequence_length(name.substr(kept)), 1);
        if (kept + length > room)
            break;
        kept += length;
    }
    return "." + std::string(name.substr(0, kept)) + unique;
}

std::expected<Json, std::string> write_file(const DirectoryDeps& folders, const PathOption& option,
                                            const Json& options) {
    const fs::path& path = option.resolved;
    // The parent and its missing ancestors are made before the data is checked, so a call with bad
    // data can still leave new folders behind.
    auto parent = open_placed_parent(option.placed, true);
    if (!parent)
        return std::unexpected("failed to create parent directory: " +
                               support::describe_beneath_error(parent.error()));
    auto data = options.find("data");
    if (data == options.end() || !data->is_string())
        return std::unexpected(std::string("missing file data"));
    const auto& text = data->get_ref<const std::string&>();
    support::Bytes bytes;
    // utf8 writes the string's bytes as they are; any other encoding decodes base64, and a
    // decoding failure ends the call before anything is written.
    if (utf8_encoding(options)) {
        bytes.assign(text.begin(), text.end());
    } else {
        auto decoded = support::base64_decode(text);
        if (!decoded)
            return std::unexpected("invalid base64 file data: " + decoded.error());
        bytes = std::move(*decoded);
    }
    // Only that exact prefix is checked against the download folder with the byte count;
    // 'downloads' itself or 'Downloads/x' is not.
    if (option.path.starts_with("downloads/")) {
        VELUNE_RETURN_IF_ERROR(validate_download_directory(folders, path, bytes.size()));
    }
    // The folder itself is no file to write.
    if (option.placed.names.empty())
        return std::unexpected(failure("failed to write", path, support::describe_os_error(EISDIR)));
    const std::string& name = option.placed.names.back();
    // The folder's identity keys both the temporary's registry entry and the sweep.
    const auto folder = folder_id(parent->get());
    if (!folder)
        return std::unexpected(failure("failed to write", path, os_error()));

    // A temporary sibling renamed over the file: a failed or interrupted write keeps the old content.
    // Each write has its own temporary name, so two writes of one file do not share it.
    const std::string temp_name = temporary_name(name);
    auto& registry = temporaries();
    const auto key = std::make_pair(*folder, temp_name);
    {
        std::lock_guard lock(registry.mutex);
        // Registering before the sweep below means the sweep of this same folder skips this
        // write's temporary.
        registry.in_flight.insert(key);
    }
    sweep_stale_temporaries(parent->get(), *folder);
    auto written = support::write_file_atomically_at(parent->get(), name, temp_name, bytes);
    {
        std::lock_guard lock(registry.mutex);
        // Unregistered whether the write succeeded or failed, so the set keeps no stale names.
        registry.in_flight.erase(key);
    }
    if (!written)
        return std::unexpected(failure("failed to write", path, written.error()));
    // A failing URI conversion turns a completed write into an error.
    VELUNE_ASSIGN_OR_RETURN(auto uri, path_to_file_uri(path));
    return Json{{"uri", uri}};
}

std::uint64_t timespec_millis(const struct statx_timestamp& t) {
    return unix_millis(t.tv_sec, t.tv_nsec);
}

// The file information of `name` in the folder `at` (empty name with AT_EMPTY_PATH: `at` itself);
// `path` is its full path for the URI. `error` holds the system's text when the system failed.
std::expected<Json, std::string> file_info(int at, const char* name, int flags, const fs::path& path,
                                           std::string& error) {
    struct statx info {};
    if (::statx(at, name, flags, STATX_BASIC_STATS | STATX_BTIME, &info) != 0) {
        error = os_error();
        return std::unexpected(error);
    }
    auto uri = path_to_file_uri(path);
    // Clearing `error` marks this failure as not the system's, so callers pass uri.error() on
    // without their own prefix.
    if (!uri) {
        error.clear();
        return std::unexpected(uri.error());
    }
    // Anything that is not a folder, including links, pipes and devices, is reported as 'file'.
    const bool directory = S_ISDIR(info.stx_mode);
    // Without a recorded birth time the last change of the contents is the closest there is.
    const auto& born = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    // Example: an mtime of 1 s and 500000000 ns gives 1500 ms.
    return Json{{"type", directory ? "directory" : "file"},
                {"size", static_cast<std::uint64_t>(info.stx_size)},
                {"mtime", timespec_millis(info.stx_mtime)},
                {"ctime", timespec_millis(born)},
                {"uri", *uri}};
}

// Names as the system gives them; invalid UTF-8 becomes U+FFFD.
std::string display_name(std::string_view name) {
    std::string out;
    while (!name.empty()) {
        std::size_t length = support::utf8_sequence_length(name);
        // Each invalid byte is replaced on its own. Example: the bytes 'a', 0xFF, 'b' give 'a',
        // U+FFFD, 'b', and two bad bytes in a row give two U+FFFD.
        if (length == 0) {
            out += "\xEF\xBF\xBD";
            length = 1;
        } else {
            out.append(name.substr(0, length));
        }
        name.remove_prefix(length);
    }
    return out;
}

std::expected<Json, std::string> download_listing(const DirectoryDeps& folders) {
    // Without preferences there is no list of download folders, so the merged listing is refused.
    if (!folders.preferences)
        return std::unexpected(std::string("download folders are unavailable"));
    VELUNE_ASSIGN_OR_RETURN(auto candidates,
                            preferences::download_directory_candidates(*folders.preferences));
    // met holds every name seen across all candidate folders, so the first folder with a name
    // wins. The name is marked before its type is checked, so a file in an earlier folder hides a
    // sub-folder of that name in a later one.
    std::set<std::string> met;
    Json files = Json::array();
    for (const auto& folder : candidates) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A candidate folder that does not exist is skipped; any other failure to open it ends the
        // listing with that error.
        if (fd < 0 && errno == ENOENT)
            continue;
        int error_number = fd < 0 ? errno : 0;
        if (fd >= 0) {
            auto read = support::for_each_entry(fd, [&](int dir_fd, const std::string& name) {
                if (!met.insert(name).second)
                    return true;
                struct stat info {};
                // AT_SYMLINK_NOFOLLOW means a link to a folder is not listed as a folder.
                if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
                    error_number = errno;
                    return false;
                }
                if (S_ISDIR(info.st_mode))
                    files.push_back(Json{{"name", display_name(name)}, {"type", "directory"}});
                return true;
            });
            if (!read)
                error_number = read.error();
        }
        // The first folder that fails stops the whole listing, and the names gathered from earlier
        // folders are dropped.
        if (error_number != 0)
            return std::unexpected(support::describe_os_error(error_number));
    }
    return Json{{"files", std::move(files)}};
}

std::expected<Json, std::string> ordinary_listing(const PlacedPath& placed) {
    const fs::path& path = placed.full;
    auto opened = open_placed(placed, O_RDONLY | O_DIRECTORY);
    if (!opened)
        return std::unexpected(
            failure("failed to read", path, support::describe_beneath_error(opened.error())));
    Json files = Json::array();
    std::optional<std::string> failed;
    auto read = support::for_each_entry(opened->release(), [&](int dir_fd, const std::string& name) {
        // Our temporaries are no files of the page's.
        if (is_temporary_name(name))
            return true;
        std::string error;
        // Entries are inspected without following links; path / name gives each entry its own URI.
        auto info = file_info(dir_fd, name.c_str(), AT_SYMLINK_NOFOLLOW, path / name, error);
        if (!info) {
            // A system failure is prefixed, and a URI failure is passed on as it is; returning
            // false stops the walk, so one bad entry fails the whole listing.
            failed = error.empty() ? info.error() : "failed to inspect directory entry: " + error;
            return false;
        }
        Json item = std::move(*info);
        item["name"] = display_name(name);
        files.push_back(std::move(item));
        return true;
    });
    // An entry's failure takes precedence over the walk's own result.
    if (failed)
        return std::unexpected(std::move(*failed));
    if (!read)
        return std::unexpected("failed to read directory entry: " + support::describe_os_error(read.error()));
    return Json{{"files", std::move(files)}};
}

}  // namespace

// Negative seconds give 0 instead of wrapping to a huge unsigned value. Example: 2 s and 999999999
// ns give 2999 ms, since the part below one millisecond is dropped.
std::uint64_t unix_millis(std::int64_t seconds, std::int64_t nanoseconds) {
    if (seconds < 0)
        return 0;
    return static_cast<std::uint64_t>(seconds) * 1000 + static_cast<std::uint64_t>(nanoseconds) / 1'000'000;
}

namespace {

using commands::PluginCallContext;

std::expected<Json, std::string> read_method(const DirectoryDeps& folders, const PluginCallContext&,
                                             const Json& options) {
    // The path is resolved before the lease is taken, so an invalid path is refused without
    // touching the descriptor account.
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    // The lease is kept in `descriptors` for the rest of the method, while read_file opens its
    // descriptors.
    auto descriptors = take_descriptors(folders);
    if (!descriptors)
        return std::unexpected(failure("failed to read", option.resolved, descriptors.error()));
    return read_file(option, options);
}

std::expected<Json, std::string> write_method(const DirectoryDeps& folders, const PluginCallContext&,
                                              const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    auto descriptors = take_descriptors(folders);
    // This refusal is worded as a parent-folder failure, like the first failure write_file can
    // report.
    if (!descriptors)
        return std::unexpected("failed to create parent directory: " + descriptors.error());
    return write_file(folders, option, options);
}

std::expected<Json, std::string> get_uri(const DirectoryDeps& folders, const PluginCallContext&,
                                         const Json& options) {
    // getUri only resolves and converts the path; it opens nothing and so takes no descriptors.
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    VELUNE_ASSIGN_OR_RETURN(auto uri, path_to_file_uri(option.resolved));
    return Json{{"uri", uri}};
}

std::expected<Json, std::string> stat_path(const DirectoryDeps& folders, const PluginCallContext&,
                                           const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    const fs::path& path = option.resolved;
    auto descriptors = take_descriptors(folders);
    if (!descriptors)
        return std::unexpected(failure("failed to stat", path, descriptors.error()));
    // O_PATH opens without needing read permission and works for folders and files alike.
    auto opened = open_placed(option.placed, O_PATH);
    if (!opened)
        return std::unexpected(
            failure("failed to stat", path, support::describe_beneath_error(opened.error())));
    std::string error;
    auto info = file_info(opened->get(), "", AT_EMPTY_PATH, path, error);
    // An empty error means the URI conversion failed, and that failure is returned without the
    // stat prefix.
    if (!info && !error.empty())
        return std::unexpected(failure("failed to stat", path, error));
    return info;
}

std::expected<Json, std::string> make_folder(const DirectoryDeps& folders, const PluginCallContext&,
                                             const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    const fs::path& path = option.resolved;
    auto descriptors = take_descriptors(folders);
    if (!descriptors)
        return std::unexpected(failure("failed to create", path, descriptors.error()));
    // recursive makes the path and every missing ancestor beneath the base.
    if (recursive_option(options)) {
        auto base = open_base_folder(option.placed.base);
        // A failure to open the base is carried into `made`, so one message covers both cases.
        auto made = base ? support::make_folders_beneath(base->get(), option.placed.relative())
                         : std::expected<support::UniqueFd, int>(std::unexpected(base.error()));
        if (!made)
            return std::unexpected(
                failure("failed to create", path, support::describe_beneath_error(made.error())));
        return Json::object();
    }
    if (option.placed.names.empty())  // the folder itself, which is always there
        return std::unexpected(failure("failed to create", path, support::describe_os_error(EEXIST)));
    // Without recursive, the parent must already exist.
    auto parent = open_placed_parent(option.placed, false);
    if (!parent)
        return std::unexpected(
            failure("failed to create", path, support::describe_beneath_error(parent.error())));
    // Mode 0755 is reduced by the process umask; an existing name fails with the system's EEXIST
    // text.
    if (::mkdirat(parent->get(), option.placed.names.back().c_str(), 0755) != 0)
        return std::unexpected(failure("failed to create", path, os_error()));
    return Json::object();
}

std::expected<Json, std::string> list_folder(const DirectoryDeps& folders, const PluginCallContext&,
                                             const Json& options) {
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    // Only the exact path 'downloads' under these three directories is merged; 'downloads/x' or
    // other directories get the ordinary listing of one folder.
    const bool merged =
        option.path == "downloads" && (option.directory == "DOCUMENTS" || option.directory == "EXTERNAL" ||
                                       option.directory == "EXTERNAL_STORAGE");
    auto descriptors = take_descriptors(folders);
    if (!descriptors)
        return std::unexpected(merged ? descriptors.error()
                                      : failure("failed to read", option.resolved, descriptors.error()));
    return merged ? download_listing(folders) : ordinary_listing(option.placed);
}

// deleteFile (`file`) and rmdir: the empty path names the directory's whole folder.
std::expected<Json, std::string> remove_path(const DirectoryDeps& folders, const Json& options, bool file) {
    VELUNE_ASSIGN_OR_RETURN(auto option, resolve_path_option(folders, options));
    const fs::path& path = option.resolved;
    // option.empty is the empty path, and names.empty() is the base folder itself; both are
    // refused, so neither method can remove the directory's whole folder.
    if (option.empty || option.placed.names.empty())
        return std::unexpected(std::string("invalid relative file path"));
    const std::string& name = option.placed.names.back();
    const char* what = file ? "failed to delete" : "failed to remove";
    auto descriptors = take_descriptors(folders);
    if (!descriptors)
        return std::unexpected(failure(what, path, descriptors.error()));
    auto parent = open_placed_parent(option.placed, false);
    if (!parent)
        return std::unexpected(failure(what, path, support::describe_beneath_error(parent.error())));
    if (file) {
        // unlinkat without flags removes files and links but fails on a folder.
        if (::unlinkat(parent->get(), name.c_str(), 0) != 0)
            return std::unexpected(failure(what, path, os_error()));
        return Json::object();
    }
    // rmdir
    if (recursive_option(options)) {
        struct stat info {};
        // The entry is checked without following links, so a link to a folder is refused with
        // ENOTDIR instead of the linked folder's contents being removed.
        if (::fstatat(parent->get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(failure(what, path, os_error()));
        if (!S_ISDIR(info.st_mode))
            return std::unexpected(failure(what, path, support::describe_os_error(ENOTDIR)));
        if (auto removed = support::remove_tree_at(parent->get(), name); !removed)
            return std::unexpected(failure(what, path, support::describe_os_error(removed.error())));
    } else if (::unlinkat(parent->get(), name.c_str(), AT_REMOVEDIR) != 0) {
        return std::unexpected(failure(what, path, os_error()));
    }
    return Json::object();
}

constexpr std::string_view kPlugin = "Filesystem";

// Each entry pairs the name the page calls with its handler; deleteFile and rmdir share
// remove_path and differ only by the file flag.
constexpr commands::Method<DirectoryDeps> kMethods[] = {
    {"readFile", read_method},
    {"writeFile", write_method},
    {"deleteFile", [](const DirectoryDeps& folders, const PluginCallContext&,
                      const Json& options) { return remove_path(folders, options, true); }},
    {"mkdir", make_folder},
    {"rmdir", [](const DirectoryDeps& folders, const PluginCallContext&,
                 const Json& options) { return remove_path(folders, options, false); }},
    {"readdir", list_folder},
    {"getUri", get_uri},
    {"stat", stat_path},
};

}  // namespace

std::expected<Json, std::string> filesystem_call(const DirectoryDeps& folders, const PluginCallContext& call,
                                                 std::string_view method, const Json& options) {
    // Dispatches `method` through kMethods under the plugin name 'Filesystem'.
    return commands::call_method(kPlugin, kMethods, folders, call, method, options);
}

commands::PluginRow filesystem_row(DirectoryDeps folders) {
    // One const copy of the deps is shared by every method row, and the methods run on the
    // blocking pool because they make blocking system calls.
    return {kPlugin, support::Pool::Blocking,
            commands::method_rows(kMethods, std::make_shared<const DirectoryDeps>(std::move(folders)))};
}

}  // namespace zephra_desktop::downloads
