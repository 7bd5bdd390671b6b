#pragma once
// The runtime folder ($XDG_RUNTIME_DIR) the program and its web engine use, and the private folder of
// the program's own in /tmp that serves where no folder of the user's can.
//
// GTK, GLib and the web engine read $XDG_RUNTIME_DIR: the engine binds from it into its sandbox and
// puts its D-Bus and accessibility proxies' sockets (webkitgtk/), its sandbox records (.flatpak/) and
// GTK its settings' socket (dconf/) there. Whatever serves as the runtime folder is therefore held to
// one rule: an absolute path to a folder (not a link) of this user that no one else can enter and that
// takes new files.
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/types.h"
#include "support/unique_fd.h"

namespace zephra_desktop::platform::gtk {

// The user's folder named by the XDG variable `variable` when it holds an absolute path, else `under_home`
// in the home folder ($HOME when absolute, else the password database's); an error without a home.
Result<std::filesystem::path> xdg_folder(const char* variable, const char* under_home);

// Where the private folder lies: no web process sees it (each has a /tmp of its own).
inline constexpr const char* kFallbackParent = "/tmp";
// The runtime folder of the program's own, inside its private folder ("/tmp/velune-{uid}/runtime").
inline constexpr const char* kPrivateRuntimeName = "runtime";

// Why the folder open at `fd` is not private to this user (a folder of ours that no one else can
// enter), or nothing when it is. In any other folder another user could swap what the program puts
// there: the web engine's sockets, or the single-instance lock and socket (and be handed this user's
// starts).
std::string why_not_private(int fd);

// Why `path` cannot serve as this user's runtime folder, or nothing when it can; `fd` then holds it
// open (O_PATH). The folder is looked at without following a link and opened the same way, so that
// what was checked is what is used.
std::string why_runtime_unusable(const std::string& path, support::UniqueFd& fd);

// The private folder "velune-{uid}" in `parent`, open, made (0700) when missing. Anything else at its
// name (a link, a file, a folder of another user or one open to others) is refused, not repaired: in
// a shared folder it may be someone else's, and what it held while open cannot be trusted.
Result<std::pair<std::filesystem::path, support::UniqueFd>> open_private_folder(
    const std::filesystem::path& parent);

// The runtime folder settle_runtime_dir() passed over, why, and what took its place.
struct PassedOverRuntime {
    std::string path;
    std::string why;
    // The folder now in XDG_RUNTIME_DIR.
    std::string replacement;
    // The user's cache folder (empty: there is none), and why it did not take the place (empty: it did).
    std::string cache;
    std::string cache_refused;
    // The warning that names them.
    std::string describe() const;
};

// What settle_runtime_dir() passed over in this process; none when the runtime folder served, or
// when there was none.
const std::optional<PassedOverRuntime>& passed_over_runtime();
// Forgets it: for a test that settled the folder and puts the environment back as it found it.
void forget_passed_over_runtime();

// Judges $XDG_RUNTIME_DIR before GTK and the web engine read it; first thing in main, before any
// thread starts. One that cannot serve is replaced in this process's environment, so that the web
// engine does not use it either: by the user's cache folder (made 0700 when missing), what GLib takes
// for a session without one, when that folder meets the same rule; else by the program's own private
// folder "/tmp/velune-{uid}/runtime", made 0700 when missing and checked the same way. An error when
// that cannot serve either (the variable is then unset, and the start is to end there). The
// Wayland display stays reachable for the program and its web processes: the new folder gets a link
// to the display's socket in the old one (else WAYLAND_DISPLAY gets the socket's path).
Result<void> settle_runtime_dir();

}  // namespace zephra_desktop::platform::gtk
