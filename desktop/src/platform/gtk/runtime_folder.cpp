#include "platform/gtk/runtime_folder.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "support/expected.h"

namespace zephra_desktop::platform::gtk {
namespace {

std::string errno_text(std::string_view what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

std::optional<PassedOverRuntime>& passed_over_record() {
    static std::optional<PassedOverRuntime> passed;
    return passed;
}

// The user's cache folder ($XDG_CACHE_HOME, else ~/.cache), which GLib takes as the runtime folder
// when there is none; empty when there is no home to find it in.
std::filesystem::path cache_folder() {
    auto cache = xdg_folder("XDG_CACHE_HOME", ".cache");
    return cache && cache->is_absolute() ? *cache : std::filesystem::path();
}

// The runtime folder of the program's own in its private folder, made (0700) when missing; an error
// when it cannot serve, which names it and says why.
Result<std::string> private_runtime_folder() {
    const std::filesystem::path private_folder =
        std::filesystem::path(kFallbackParent) / fmt::format("velune-{}", ::geteuid());
    const std::string runtime = (private_folder / kPrivateRuntimeName).string();
    auto folder = open_private_folder(kFallbackParent);
    if (!folder)
        return std::unexpected(fmt::format("{}: {}", runtime, folder.error()));
    if (::mkdirat(folder->second.get(), kPrivateRuntimeName, 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("{}: {}", runtime, errno_text("cannot make it")));
    support::UniqueFd fd;
    if (std::string why = why_runtime_unusable(runtime, fd); !why.empty())
        return std::unexpected(fmt::format("{}: {}; remove it and start again", runtime, why));
    return runtime;
}

// Keeps the Wayland display the session named reachable once the runtime folder `passed` is replaced
// by `runtime`. libwayland, and WebKit's sandbox when it binds the display's socket into a web process,
// look a bare WAYLAND_DISPLAY up in the runtime folder: the new one gets a link of that name to the
// socket. Where there is no place for the link, the variable gets the socket's path, which is enough
// for the program's own connection.
void keep_wayland_display(const std::filesystem::path& passed, const std::filesystem::path& runtime) {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0' || *display == '/' || !passed.is_absolute())
        return;
    const std::filesystem::path socket = passed / display;
    struct stat info {};
    if (::lstat(socket.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        // Made beside it and moved over a link left by an earlier start; never over anything else.
        const std::filesystem::path link = runtime / display;
        const std::filesystem::path made = runtime / fmt::format(".{}.velune-{}", display, ::getpid());
        struct stat there {};
        const bool free = ::lstat(link.c_str(), &there) != 0 || S_ISLNK(there.st_mode);
        ::unlink(made.c_str());
        if (free && ::symlink(socket.c_str(), made.c_str()) == 0) {
            if (::rename(made.c_str(), link.c_str()) == 0)
                return;
            ::unlink(made.c_str());
        }
    }
    ::setenv("WAYLAND_DISPLAY", socket.c_str(), 1);
}

// What the warning and the error say of the folders passed over.
std::string passed_over_text(const PassedOverRuntime& passed) {
    std::string text =
        fmt::format("runtime folder: not using XDG_RUNTIME_DIR {}: {}", passed.path, passed.why);
    if (passed.cache_refused.empty())
        return text;
    if (passed.cache.empty())
        return text + fmt::format("; nor the cache folder: {}", passed.cache_refused);
    return text + fmt::format("; nor the cache folder {}: {}", passed.cache, passed.cache_refused);
}

}  // namespace

Result<std::filesystem::path> xdg_folder(const char* variable, const char* under_home) {
    if (const char* value = std::getenv(variable); value != nullptr && *value == '/')
        return std::filesystem::path(value);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/')
        home = g_get_home_dir();
    if (home == nullptr || *home == '\0')
        return std::unexpected("cannot determine the home folder");
    return std::filesystem::path(home) / under_home;
}

std::string why_not_private(int fd) {
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return errno_text("cannot inspect it");
    if (!S_ISDIR(info.st_mode))
        return "it is not a folder";
    if (info.st_uid != ::geteuid())
        return fmt::format("it belongs to uid {}", info.st_uid);
    if ((info.st_mode & 0077) != 0)
        return fmt::format("it is open to other users (mode {:o})", info.st_mode & 07777);
    return {};
}

std::string why_runtime_unusable(const std::string& path, support::UniqueFd& fd) {
    if (!path.starts_with('/'))
        return "it is not an absolute path";
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno_text("cannot open it");
    if (S_ISLNK(info.st_mode))
        return "it is a link";
    fd = support::UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return errno_text("cannot open it");
    if (std::string why = why_not_private(fd.get()); !why.empty())
        return why;
    // A read-only one would stop the single-instance lock and the web engine's sockets alike.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno_text("it takes no new files");
    return {};
}

Result<std::pair<std::filesystem::path, support::UniqueFd>> open_private_folder(
    const std::filesystem::path& parent) {
    const std::filesystem::path dir = parent / fmt::format("velune-{}", ::geteuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text(fmt::format("single-instance folder {}", dir.string())));
    auto refuse = [&dir](std::string_view why) {
        return std::unexpected(fmt::format(
            "single-instance folder {} is not private to this user: {}; remove it and start again",
            dir.string(), why));
    };
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return std::unexpected(errno_text(fmt::format("single-instance folder {}", dir.string())));
    if (S_ISLNK(info.st_mode))
        return refuse("it is a link");
    if (!S_ISDIR(info.st_mode))
        return refuse("it is not a folder");
    // The name is checked without following a link, then opened the same way: what was checked is
    // what is used, whatever comes to stand at the name later.
    support::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd)
        return refuse(errno_text("cannot open it"));
    if (std::string why = why_not_private(fd.get()); !why.empty())
        return refuse(why);
    return std::pair(dir, std::move(fd));
}

std::string PassedOverRuntime::describe() const {
    if (cache_refused.empty())
        return passed_over_text(*this) +
               fmt::format("; the cache folder {} serves in its place", replacement);
    return passed_over_text(*this) + fmt::format("; {} serves in its place", replacement);
}

const std::optional<PassedOverRuntime>& passed_over_runtime() {
    return passed_over_record();
}

void forget_passed_over_runtime() {
    passed_over_record().reset();
}

Result<void> settle_runtime_dir() {
    passed_over_record().reset();
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime == nullptr || *runtime == '\0')
        return {};
    support::UniqueFd fd;
    std::string why = why_runtime_unusable(runtime, fd);
    if (why.empty())
        return {};
    PassedOverRuntime passed{runtime, std::move(why), {}, {}, {}};
    // What GLib takes without a runtime folder, made as GLib makes it when missing, and set rather
    // than left to GLib: GDK opens no Wayland display while the variable is unset. It must be as
    // private as the folder it replaces: another user who could enter it could swap the sockets that
    // web processes bind into their sandbox.
    const std::filesystem::path cache = cache_folder();
    if (cache.empty()) {
        passed.cache_refused = "there is no home folder to find it in";
    } else {
        passed.cache = cache.string();
        g_mkdir_with_parents(cache.c_str(), 0700);
        support::UniqueFd cache_fd;
        passed.cache_refused = why_runtime_unusable(passed.cache, cache_fd);
    }
    if (passed.cache_refused.empty()) {
        passed.replacement = passed.cache;
    } else {
        auto own = private_runtime_folder();
        if (!own) {
            ::unsetenv("XDG_RUNTIME_DIR");
            return std::unexpected(
                fmt::format("{}; nor the program's own folder {}", passed_over_text(passed), own.error()));
        }
        passed.replacement = *own;
    }
    ::setenv("XDG_RUNTIME_DIR", passed.replacement.c_str(), 1);
    keep_wayland_display(passed.path, passed.replacement);
    passed_over_record() = std::move(passed);
    return {};
}

}  // namespace zephra_desktop::platform::gtk
