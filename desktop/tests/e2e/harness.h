#pragma once
// What an end-to-end case needs around the real program: child processes, the demo service with its
// report file, the program with folders of its own, the windows on the private display (xdotool) and
// screenshots of them. Every wait polls with a generous limit; nothing sleeps a fixed time.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace zephra_desktop::e2e {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

// Limits for the two-core CI machines: starting the web engine and downloading a pack take seconds.
inline constexpr std::chrono::milliseconds kStartLimit = 60s;
inline constexpr std::chrono::milliseconds kStepLimit = 30s;

// Polls `done` until it holds or `limit` has passed; true when it held.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = 100ms);

// The test process adopts orphaned descendants, so a program that restarted itself is still a child
// that can be waited for.
void adopt_orphans();

// A child process with its output in files.
class Process {
  public:
    Process() = default;
    // `env` is added to the test's own environment and the variables named in `unset` are taken out.
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& stdout_file, const fs::path& stderr_file,
            const std::vector<std::string>& unset = {});
    // Takes over a descendant known only by its id (it must be a child by then, see adopt_orphans).
    static Process adopt(pid_t pid);
    ~Process();
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;

    pid_t pid() const { return pid_; }
    bool running();
    // The exit code once it ended by itself within `limit`; none when it still runs or was killed by
    // a signal (then `signalled` says which).
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    // SIGTERM, then SIGKILL after a grace period; reaps the child.
    void stop();
    int signalled() const { return signal_; }

  private:
    void reap(int status);
    pid_t pid_ = -1;
    bool ended_ = false;
    int exit_code_ = -1;
    int signal_ = 0;
};

// Runs a short command to its end and gives its exit code and standard output.
struct CommandResult {
    int exit_code = -1;
    std::string out;
};
CommandResult run_command(const std::vector<std::string>& argv);

// The demo service (velune-demo-service) on loopback, with its report file and its pack on disk.
class DemoService {
  public:
    // `web`: the web folder to pack; none packs the repository's demo/web. `options` go to the
    // service as they are (such as "--kept-connections", "reset").
    DemoService(const fs::path& work, std::optional<fs::path> web,
                const std::vector<std::string>& options = {});
    ~DemoService();
    const fs::path& config_file() const { return config_; }
    // The lower-case SHA-256 of the pack it serves.
    std::string pack_sha256() const;
    // Every report the pages posted so far, in order.
    std::vector<Json> reports() const;
    // The reports of `window`'s page with `event`, in order.
    std::vector<Json> reports_of(const std::string& window, const std::string& event) const;
    // The same, one line each, for a failure message.
    std::string reports_text() const;
    // The first report with `event` equal to the given name that also satisfies `also`.
    std::optional<Json> wait_report(const std::string& event, std::chrono::milliseconds limit,
                                    const std::function<bool(const Json&)>& also = {}) const;
    // Ends it with SIGTERM; its exit code.
    std::optional<int> stop();

  private:
    fs::path config_, reports_, pack_, out_;
    Process process_;
};

// A window on the private display.
struct Window {
    std::string id;
    int x = 0, y = 0, width = 0, height = 0;
};

// An RGB picture of a window.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;
    // How many pixels lie within `tolerance` of the colour in each channel.
    std::size_t count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance = 0) const;
};

// xdotool and ImageMagick on the display in $DISPLAY.
namespace desktop {
// Ids of the visible windows whose whole title is `title`.
std::vector<std::string> visible_windows(const std::string& title);
// Waits for a visible window with that title.
std::optional<std::string> wait_window(const std::string& title, std::chrono::milliseconds limit);
// Waits until no visible window has that title.
bool wait_window_gone(const std::string& title, std::chrono::milliseconds limit);
// The process that owns the window (_NET_WM_PID).
std::optional<pid_t> window_pid(const std::string& id);
// Brings the window forward, gives it the keyboard and presses the keys, as a person would, `delay`
// apart.
void press_keys(const std::string& id, const std::vector<std::string>& keys,
                std::chrono::milliseconds delay = 100ms);
// The window manager's _NET_WM_STATE atoms of the window (xprop), e.g. "_NET_WM_STATE_FULLSCREEN".
std::string net_wm_state(const std::string& id);
// Whether the window exists at all (mapped or not), as a task bar would still list it.
bool window_exists(const std::string& id);
// Asks the window manager to close the window with its close key (alt+F4) until no visible window has
// `title`. On a loaded machine a key press can reach the display before the window has the focus, so a
// press that changed nothing is repeated.
bool close_with_keys(const std::string& id, const std::string& title, std::chrono::milliseconds limit);
std::optional<Picture> screenshot(const std::string& id);
// Destroys the window's X window from outside (xdotool windowclose), as any client on the display
// can: no close request, the window is simply gone. False when xdotool failed.
bool destroy_window(const std::string& id);
// Where the window lies on the screen and its size.
std::optional<Window> window_box(const std::string& id);
// Moves the pointer to the bottom right corner of the screen; gives where it is then.
std::optional<std::pair<int, int>> pointer_to_corner();
// Waits until the window manager has made the window the active one.
bool wait_active(const std::string& id, std::chrono::milliseconds limit);
}  // namespace desktop

// The program's folders: one home per case, so each run has its own data, state, cache and runtime
// folders and therefore its own single-instance lock.
class ProgramHome {
  public:
    explicit ProgramHome(const fs::path& root);
    std::map<std::string, std::string> environment(const fs::path& service_config) const;
    fs::path resources_dir() const;  // where "state.json" and the pack folders live
    std::optional<Json> read_state() const;
    const fs::path& root() const { return root_; }
    // What the program started as `log_name` (see start_program) wrote, for a failure message.
    std::string program_log(const std::string& log_name = "program") const;

  private:
    fs::path root_;
};

// The program, started with its own folders and the given service configuration, its output in
// `log_name`.out and .err in the home; `extra_env` is added to the home's environment and the
// variables named in `unset` are taken out.
Process start_program(const ProgramHome& home, const fs::path& service_config, const std::string& log_name,
                      const std::map<std::string, std::string>& extra_env = {},
                      const std::vector<std::string>& unset = {});

// A Wayland display of its own: weston's headless backend, which offers no seat (no keyboard, no
// pointer), listening on a socket of its own in `runtime_dir`, a folder of mode 0700 that the program
// is given as its XDG_RUNTIME_DIR too. Its output goes to `log_file`; it ends with the object.
class WaylandCompositor {
  public:
    WaylandCompositor(const fs::path& runtime_dir, const fs::path& log_file);
    // What a program needs to be its client: the runtime folder, the socket's name and GTK's Wayland
    // backend. Start it without DISPLAY as well, so that nothing falls back to an X server.
    std::map<std::string, std::string> client_environment() const;
    std::string log() const;
    pid_t pid() const { return process_.pid(); }

  private:
    fs::path runtime_dir_, log_file_;
    std::string socket_;
    Process process_;
};

// A process of the web engine (WebKitWebProcess) that descends from `program`, with the names of the
// processes between it and the program, nearest first.
struct WebProcess {
    pid_t pid = -1;
    std::vector<std::string> between;
};
std::vector<WebProcess> web_processes_of(pid_t program);

// Checks that the program runs web processes, that each runs under bwrap (WebKit's sandbox), and that
// none of `private_files` (each there on the host) can be seen in the root it runs in.
void expect_web_processes_sandboxed(pid_t program, const std::vector<fs::path>& private_files);

// The criticals (GLib's "CRITICAL" lines) in `output`, leaving out the one that GDK's own start logs in
// every web process on a display without a seat (see docs/platform-gtk.md).
std::vector<std::string> criticals_of_the_program(const std::string& output);

// Paths filled in by the build.
fs::path program_path();
fs::path demo_service_path();
fs::path fixture(const std::string& name);
// A fixture's web folder put together in `work`: the files the fixtures share (fixtures/common) and
// the fixture's own over them, so that its pack holds both.
fs::path web_fixture(const std::string& name, const fs::path& work);

// The product name: the main window's title and the head of every dialog title.
inline const std::string kProduct = "Quillo";

}  // namespace zephra_desktop::e2e
