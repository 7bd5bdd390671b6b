/*
 * Test harness that runs the real program and its helpers as child processes and watches them from
 * outside. Process starts a child with posix_spawn, sends its output to files and tracks its end
 * through waitpid, while run_command runs a short tool to its end and collects its standard output
 * through a pipe. DemoService, ProgramHome, start_program and WaylandCompositor build on Process
 * with their own folders and files, and the desktop functions drive xdotool, xprop and import
 * through run_command, each call wrapped in `timeout 20`. Web processes are found by walking
 * /proc, and the waits here are built on poll_until, which re-reads files or re-runs commands
 * until a condition holds.
 */
#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/bounded_read.h"
#include "support/crypto.h"
#include "support/hex.h"

extern char** environ;

namespace zephra_desktop::e2e {

// Checks `done` before the deadline, so a condition that already holds returns true even with a
// zero limit, and the condition gets one last check after the deadline passes. With a limit of
// 100ms and `every` 50ms, the checks run at about 0, 50 and 100ms.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(every);
    }
}

// Orphaned descendants are re-parented to this process instead of init, which is what lets
// Process::adopt and running() call waitpid on them.
void adopt_orphans() {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

namespace {

// A file that cannot be opened yields an empty string, so the pollers that read output files just
// see "not yet".
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The current environment with `changes` applied and the variables in `unset` taken out.
std::vector<std::string> merged_environment(const std::map<std::string, std::string>& changes,
                                            const std::vector<std::string>& unset) {
    // Entries without '=' are dropped, and the map sorts the names. `unset` is applied after
    // `changes`, so a name in both ends up absent: changes {"DISPLAY": ":1"} with unset
    // {"DISPLAY"} leaves no DISPLAY.
    std::map<std::string, std::string> all;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        const auto equals = text.find('=');
        if (equals != std::string::npos)
            all[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : changes)
        all[name] = value;
    for (const auto& name : unset)
        all.erase(name);
    std::vector<std::string> result;
    for (const auto& [name, value] : all)
        result.push_back(name + "=" + value);
    return result;
}

// The pointers point into the buffers of `texts`, so `texts` must outlive the result and must not
// change. The closing nullptr is the terminator posix_spawn expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> result;
    for (auto& text : texts)
        result.push_back(text.data());
    result.push_back(nullptr);
    return result;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& stdout_file, const fs::path& stderr_file,
                 const std::vector<std::string>& unset) {
    // A copy, because pointers() needs non-const strings.
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = merged_environment(env, unset);
    auto arg_pointers = pointers(args);
    auto env_pointers = pointers(envs);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input comes from /dev/null, and O_APPEND keeps a log that several runs or two
    // streams share from being cut short or overwritten.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // posix_spawn, not posix_spawnp: argv[0] must be a path, because PATH is not searched. argv
    // must not be empty.
    const int error =
        posix_spawn(&pid_, args.front().c_str(), &actions, nullptr, arg_pointers.data(), env_pointers.data());
    // Destroyed before the throw, so a failed start leaks nothing.
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + args.front() + ": " + std::strerror(error));
}

// Only the id is set; running() and stop() then use waitpid on it, which works only for a child of
// this process.
Process Process::adopt(pid_t pid) {
    Process process;
    process.pid_ = pid;
    return process;
}

// A test that fails early still ends its children. A moved-from object has pid -1, so its stop()
// does nothing.
Process::~Process() {
    stop();
}

Process::Process(Process&& other) noexcept
    : pid_(other.pid_), ended_(other.ended_), exit_code_(other.exit_code_), signal_(other.signal_) {
    // Leaves exactly one object owning the child, so the child is not stopped twice.
    other.pid_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        // The child this object held is ended before it takes over the other's.
        stop();
        pid_ = other.pid_;
        ended_ = other.ended_;
        exit_code_ = other.exit_code_;
        signal_ = other.signal_;
        other.pid_ = -1;
    }
    return *this;
}

// Called only with a status that waitpid returned for an ended child. A death by signal leaves
// exit_code_ at -1, which is how wait_exit tells it apart from a normal exit.
void Process::reap(int status) {
    ended_ = true;
    if (WIFEXITED(status))
        exit_code_ = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        signal_ = WTERMSIG(status);
}

bool Process::running() {
    if (pid_ <= 0 || ended_)
        return false;
    int status = 0;
    // WNOHANG returns 0 while the child runs. Any error other than ECHILD, such as EINTR, leaves
    // it counted as running.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_)
        reap(status);
    else if (done < 0 && errno == ECHILD)
        ended_ = true;  // not (or no longer) our child
    return !ended_;
}

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
    // The poll's own result is ignored; ended_ and exit_code_ decide the answer afterwards.
    poll_until([&] { return !running(); }, limit, 50ms);
    if (!ended_ || exit_code_ < 0)
        return std::nullopt;
    return exit_code_;
}

// Sends SIGTERM, then polls every 50ms for up to 5s. After that it sends SIGKILL and blocks in
// waitpid.
void Process::stop() {
    if (!running())
        return;
    ::kill(pid_, SIGTERM);
    if (!poll_until([&] { return !running(); }, 5s, 50ms)) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (::waitpid(pid_, &status, 0) == pid_)
            reap(status);
        // Set even when waitpid failed, so running() never asks about this id again.
        ended_ = true;
    }
}

// On a failed pipe or spawn, or an end by signal, exit_code stays -1. Standard error goes to
// /dev/null, so `out` holds standard output only.
CommandResult run_command(const std::vector<std::string>& argv) {
    CommandResult result;
    int pipe_ends[2];
    // O_CLOEXEC keeps the pipe's ends out of the child, apart from the copy that adddup2 places on
    // descriptor 1.
    if (::pipe2(pipe_ends, O_CLOEXEC) != 0)
        return result;
    std::vector<std::string> args = argv;
    auto arg_pointers = pointers(args);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawnp, so tool names such as "timeout" are found on PATH.
    const int error =
        posix_spawnp(&pid, args.front().c_str(), &actions, nullptr, arg_pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_ends[1]);
    if (error == 0) {
        char buffer[65536];
        // Reads until end of file and retries on EINTR; any other error stops with what was read
        // so far. Reading to the end before waitpid keeps a child from blocking on a full pipe.
        while (true) {
            const ssize_t got = ::read(pipe_ends[0], buffer, sizeof buffer);
            if (got > 0)
                result.out.append(buffer, static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                break;
        }
        int status = 0;
        if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
    }
    ::close(pipe_ends[0]);
    return result;
}

// The four paths sit in `work` and are set before the argument list is built from them. The
// service gets no environment changes.
DemoService::DemoService(const fs::path& work, std::optional<fs::path> web,
                         const std::vector<std::string>& options)
    : config_(work / "service-config.json"),
      reports_(work / "reports.jsonl"),
      pack_(work / "served-pack"),
      out_(work / "demo.out") {
    std::vector<std::string> argv = {demo_service_path().string(),
                                     "--config-out",
                                     config_.string(),
                                     "--report-file",
                                     reports_.string(),
                                     "--pack-out",
                                     pack_.string()};
    if (web) {
        argv.push_back("--web");
        argv.push_back(web->string());
    }
    argv.insert(argv.end(), options.begin(), options.end());
    const fs::path errors = work / "demo.err";
    process_ = Process(argv, {}, out_, errors);
    // The poll also stops when the service dies, so a failed start surfaces at once rather than
    // after kStartLimit, and the service's standard error goes into the exception.
    const bool ready = poll_until(
        [&] { return read_text(out_).find("ready\n") != std::string::npos || !process_.running(); },
        kStartLimit);
    if (!ready || !process_.running())
        throw std::runtime_error("the demo service did not get ready: " + read_text(errors));
}

// Stops with SIGTERM and then SIGKILL if needed; a service that stop() has already ended is left
// alone.
DemoService::~DemoService() {
    process_.stop();
}

std::string DemoService::pack_sha256() const {
    // The pack file itself, or the pack folder ("resource.pak" beside its manifest).
    const fs::path file = fs::is_directory(pack_) ? pack_ / "resource.pak" : pack_;
    // support::read_file gives either the bytes or an error text, and the error text ends up in
    // the exception.
    auto bytes = support::read_file(file);
    if (!bytes)
        throw std::runtime_error("cannot read the served pack: " + bytes.error());
    return support::hex_lower(support::sha256(*bytes));
}

// The whole file is read again on each call. Lines that do not parse, such as a last line that is
// only half written, are kept as {"unparsed": line}, so the count and order still match the file.
std::vector<Json> DemoService::reports() const {
    std::vector<Json> result;
    std::istringstream lines(read_text(reports_));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            continue;
        Json report = Json::parse(line, nullptr, false);
        result.push_back(report.is_discarded() ? Json{{"unparsed", line}} : report);
    }
    return result;
}

std::vector<Json> DemoService::reports_of(const std::string& window, const std::string& event) const {
    std::vector<Json> found;
    for (const auto& report : reports()) {
        // value() throws on a non-object, so the is_object() check has to come first.
        if (report.is_object() && report.value("window", "") == window && report.value("event", "") == event)
            found.push_back(report);
    }
    return found;
}

// One compact dump per report, each ending in a newline.
std::string DemoService::reports_text() const {
    std::string text;
    for (const auto& report : reports())
        text += report.dump() + "\n";
    return text;
}

// Reads the file again on each poll, every 100ms by default, and takes the first match in file
// order. An empty `also` accepts any report with the event. Gives nothing when the limit passes.
std::optional<Json> DemoService::wait_report(const std::string& event, std::chrono::milliseconds limit,
                                             const std::function<bool(const Json&)>& also) const {
    std::optional<Json> found;
    poll_until(
        [&] {
            for (const auto& report : reports()) {
                if (report.is_object() && report.value("event", "") == event && (!also || also(report))) {
                    found = report;
                    return true;
                }
            }
            return false;
        },
        limit);
    return found;
}

// Sends only SIGTERM. A service still running after kStepLimit gives nothing here and is killed by
// the destructor's Process::stop. A service that has already ended gives its stored exit code.
std::optional<int> DemoService::stop() {
    if (process_.running())
        ::kill(process_.pid(), SIGTERM);
    return process_.wait_exit(kStepLimit);
}

// The test is inclusive and per channel. With tolerance 2 and a wanted 100, channel values 98 to
// 102 match. A negative tolerance matches nothing.
std::size_t Picture::count(std::uint8_t r, std::uint8_t g, std::uint8_t b, int tolerance) const {
    std::size_t result = 0;
    auto near = [tolerance](std::uint8_t a, std::uint8_t want) {
        return std::abs(int(a) - int(want)) <= tolerance;
    };
    // `i + 2 < size` leaves out a trailing incomplete pixel.
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        if (near(rgb[i], r) && near(rgb[i + 1], g) && near(rgb[i + 2], b))
            ++result;
    }
    return result;
}

namespace desktop {

namespace {

// xdotool reads --name as an extended regular expression.
std::string whole_title_pattern(const std::string& title) {
    // The anchors keep "Quillo" from matching a longer title, and each special character gets a
    // backslash: "Quillo (beta)" becomes "^Quillo \(beta\)$".
    std::string pattern = "^";
    for (char c : title) {
        if (std::strchr(".[]{}()\\*+?^$|", c) != nullptr)
            pattern += '\\';
        pattern += c;
    }
    return pattern + "$";
}

// Empty lines are dropped, so a trailing newline adds no empty entry.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty())
            lines.push_back(line);
    }
    return lines;
}

}  // namespace

std::vector<std::string> visible_windows(const std::string& title) {
    // The exit code is ignored. When xdotool finds nothing or fails, the output is empty, so the
    // result is empty.
    return split_lines(run_command({"timeout", "20", "xdotool", "search", "--onlyvisible", "--name",
                                    whole_title_pattern(title)})
                           .out);
}

// Polls every 200ms and takes the first id found.
std::optional<std::string> wait_window(const std::string& title, std::chrono::milliseconds limit) {
    std::optional<std::string> found;
    poll_until(
        [&] {
            auto ids = visible_windows(title);
            if (!ids.empty())
                found = ids.front();
            return found.has_value();
        },
        limit, 200ms);
    return found;
}

bool wait_window_gone(const std::string& title, std::chrono::milliseconds limit) {
    return poll_until([&] { return visible_windows(title).empty(); }, limit, 200ms);
}

// stol reads the leading digits and stops at the newline. Output with no number gives nothing.
std::optional<pid_t> window_pid(const std::string& id) {
    auto result = run_command({"timeout", "20", "xdotool", "getwindowpid", id});
    if (result.exit_code != 0)
        return std::nullopt;
    try {
        return static_cast<pid_t>(std::stol(result.out));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void press_keys(const std::string& id, const std::vector<std::string>& keys,
                std::chrono::milliseconds delay) {
    // --sync waits until the window is active. Its result is ignored, and the keys are pressed
    // even if activation failed.
    run_command({"timeout", "20", "xdotool", "windowactivate", "--sync", id});
    std::vector<std::string> argv = {
        "timeout", "20", "xdotool", "key", "--clearmodifiers", "--delay", std::to_string(delay.count())};
    argv.insert(argv.end(), keys.begin(), keys.end());
    run_command(argv);
}

std::string net_wm_state(const std::string& id) {
    // The exit code is ignored, so a failed xprop gives an empty string.
    return run_command({"timeout", "20", "xprop", "-id", id, "_NET_WM_STATE"}).out;
}

bool window_exists(const std::string& id) {
    return run_command({"timeout", "20", "xdotool", "getwindowname", id}).exit_code == 0;
}

bool close_with_keys(const std::string& id, const std::string& title, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Each round presses once and then waits up to 5s. With a 12s limit, rounds start near 0, 5
    // and 10s, so there are at most three presses, and the last round may run past the limit.
    while (std::chrono::steady_clock::now() < end) {
        press_keys(id, {"alt+F4"});
        if (wait_window_gone(title, 5s))
            return true;
    }
    return false;
}

bool destroy_window(const std::string& id) {
    return run_command({"timeout", "20", "xdotool", "windowclose", id}).exit_code == 0;
}

std::optional<Window> window_box(const std::string& id) {
    auto result = run_command({"timeout", "20", "xdotool", "getwindowgeometry", "--shell", id});
    if (result.exit_code != 0)
        return std::nullopt;
    Window box{id};
    // Points into `box`. Each field is erased once it is set, so a repeated line cannot overwrite
    // it, and a field still left at the end means nothing is returned.
    std::map<std::string, int*> fields = {
        {"X", &box.x}, {"Y", &box.y}, {"WIDTH", &box.width}, {"HEIGHT", &box.height}};
    for (const auto& line : split_lines(result.out)) {
        const auto equals = line.find('=');
        // A line without '=' makes substr take the whole line, and the `equals` test then rejects
        // it.
        if (auto field = fields.find(line.substr(0, equals));
            equals != std::string::npos && field != fields.end()) {
            *field->second = std::stoi(line.substr(equals + 1));
            fields.erase(field);
        }
    }
    if (!fields.empty())
        return std::nullopt;
    return box;
}

std::optional<std::pair<int, int>> pointer_to_corner() {
    // The server keeps the pointer on the screen: a move past the corner stops at it.
    if (run_command({"timeout", "20", "xdotool", "mousemove", "100000", "100000"}).exit_code != 0)
        return std::nullopt;
    auto result = run_command({"timeout", "20", "xdotool", "getmouselocation", "--shell"});
    std::optional<int> x, y;
    for (const auto& line : split_lines(result.out)) {
        if (line.rfind("X=", 0) == 0)
            x = std::stoi(line.substr(2));
        if (line.rfind("Y=", 0) == 0)
            y = std::stoi(line.substr(2));
    }
    // The exit code is checked only after parsing; a failed call usually has no X= and Y= lines
    // anyway.
    if (result.exit_code != 0 || !x || !y)
        return std::nullopt;
    return std::pair{*x, *y};
}

bool wait_active(const std::string& id, std::chrono::milliseconds limit) {
    return poll_until(
        [&] {
            auto active = split_lines(run_command({"timeout", "20", "xdotool", "getactivewindow"}).out);
            // Ids are compared as the decimal strings xdotool prints, the same form that
            // visible_windows gives.
            return !active.empty() && active.front() == id;
        },
        limit, 100ms);
}

std::optional<Picture> screenshot(const std::string& id) {
    // `-depth 8` with `ppm:-` asks for a binary PPM on standard output, one byte per channel.
    auto result = run_command({"timeout", "20", "import", "-window", id, "-depth", "8", "ppm:-"});
    if (result.exit_code != 0)
        return std::nullopt;
    // "P6", width, height, maximum, each followed by white space, then the pixels.
    std::size_t at = 0;
    // Skips white space and '#' comments, which run up to the newline, then gives the next token.
    // Nothing comes back at the end of the data.
    auto field = [&]() -> std::optional<std::string> {
        while (at < result.out.size()) {
            if (std::isspace(static_cast<unsigned char>(result.out[at]))) {
                ++at;
            } else if (result.out[at] == '#') {
                while (at < result.out.size() && result.out[at] != '\n')
                    ++at;
            } else {
                break;
            }
        }
        const std::size_t start = at;
        while (at < result.out.size() && !std::isspace(static_cast<unsigned char>(result.out[at])))
            ++at;
        if (start == at)
            return std::nullopt;
        return result.out.substr(start, at - start);
    };
    auto magic = field();
    auto width = field();
    auto height = field();
    auto maximum = field();
    // A maximum of 255 is required, so every sample is exactly one byte.
    if (!magic || *magic != "P6" || !width || !height || !maximum || *maximum != "255")
        return std::nullopt;
    Picture picture;
    picture.width = std::stoi(*width);
    picture.height = std::stoi(*height);
    ++at;  // the single white-space character after the maximum
    // For an 800 by 600 window that is 800 * 600 * 3 = 1,440,000 bytes. Shorter output gives
    // nothing.
    const std::size_t size = static_cast<std::size_t>(picture.width) * picture.height * 3;
    if (result.out.size() < at + size)
        return std::nullopt;
    picture.rgb.assign(result.out.begin() + static_cast<std::ptrdiff_t>(at),
                       result.out.begin() + static_cast<std::ptrdiff_t>(at + size));
    return picture;
}

}  // namespace desktop

// create_directories throws when a folder cannot be made.
ProgramHome::ProgramHome(const fs::path& root) : root_(root) {
    for (const char* name : {"home", "data", "state", "cache", "config", "runtime"})
        fs::create_directories(root_ / name);
    // As the session and GLib make them: the user's own, closed to everyone else.
    ::chmod((root_ / "runtime").c_str(), 0700);
    ::chmod((root_ / "cache").c_str(), 0700);
}

// Every XDG folder points inside the root, so the program's data, state and lock stay apart from
// the user's and from other cases.
std::map<std::string, std::string> ProgramHome::environment(const fs::path& service_config) const {
    return {
        {"HOME", (root_ / "home").string()},
        {"XDG_DATA_HOME", (root_ / "data").string()},
        {"XDG_STATE_HOME", (root_ / "state").string()},
        {"XDG_CACHE_HOME", (root_ / "cache").string()},
        {"XDG_CONFIG_HOME", (root_ / "config").string()},
        {"XDG_RUNTIME_DIR", (root_ / "runtime").string()},
        {"VELUNE_SERVICE_CONFIG", service_config.string()},
    };
}

fs::path ProgramHome::resources_dir() const {
    return root_ / "state" / "com.velune.desktop" / "desktop-resources";
}

// Gives nothing for a missing file or for text that does not parse, such as a file caught halfway
// through being written.
std::optional<Json> ProgramHome::read_state() const {
    const fs::path file = resources_dir() / "state.json";
    if (!fs::exists(file))
        return std::nullopt;
    Json state = Json::parse(read_text(file), nullptr, false);
    if (state.is_discarded())
        return std::nullopt;
    return state;
}

std::string ProgramHome::program_log(const std::string& log_name) const {
    std::string text;
    // Standard output then standard error; a missing file adds nothing.
    for (const char* ext : {".out", ".err"})
        text += read_text(root_ / (log_name + ext));
    return text;
}

Process start_program(const ProgramHome& home, const fs::path& service_config, const std::string& log_name,
                      const std::map<std::string, std::string>& extra_env,
                      const std::vector<std::string>& unset) {
    // `extra_env` overrides the home's variables. merged_environment applies `unset` last, so a
    // name listed there is removed even if it was set here.
    auto env = home.environment(service_config);
    for (const auto& [name, value] : extra_env)
        env[name] = value;
    return Process({program_path().string()}, env, home.root() / (log_name + ".out"),
                   home.root() / (log_name + ".err"), unset);
}

// Weston is stopped by process_'s destructor when the object ends.
WaylandCompositor::WaylandCompositor(const fs::path& runtime_dir, const fs::path& log_file)
    : runtime_dir_(runtime_dir), log_file_(log_file), socket_("velune-wayland") {
    // libwayland and weston refuse a runtime folder that others may enter.
    fs::create_directories(runtime_dir_);
    ::chmod(runtime_dir_.c_str(), 0700);
    // --no-config: a weston.ini of the user's would change the outputs and the shell.
    process_ = Process({"/usr/bin/weston", "--backend=headless-backend.so", "--socket=" + socket_,
                        "--no-config", "--idle-time=0"},
                       {{"XDG_RUNTIME_DIR", runtime_dir_.string()}}, log_file_, log_file_,
                       {"DISPLAY", "WAYLAND_DISPLAY", "WAYLAND_SOCKET"});
    // Waits for the socket file to appear, or for weston to exit, which ends the wait at once.
    const bool listening =
        poll_until([&] { return fs::exists(runtime_dir_ / socket_) || !process_.running(); }, kStartLimit);
    if (!listening || !process_.running())
        throw std::runtime_error("weston did not start: " + log());
}

std::map<std::string, std::string> WaylandCompositor::client_environment() const {
    return {
        {"XDG_RUNTIME_DIR", runtime_dir_.string()}, {"WAYLAND_DISPLAY", socket_}, {"GDK_BACKEND", "wayland"}};
}

std::string WaylandCompositor::log() const {
    return read_text(log_file_);
}

namespace {

// A field of /proc/<pid>/status ("PPid", ...), or -1.
long proc_status_field(pid_t pid, const std::string& field) {
    std::istringstream lines(read_text(fs::path("/proc") / std::to_string(pid) / "status"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.starts_with(field + ":")) {
            try {
                return std::stol(line.substr(field.size() + 1));
            } catch (const std::exception&) {
                return -1;
            }
        }
    }
    return -1;
}

std::string proc_comm(pid_t pid) {
    // The comm file ends with a newline, and the loop strips it.
    std::string name = read_text(fs::path("/proc") / std::to_string(pid) / "comm");
    while (!name.empty() && name.back() == '\n')
        name.pop_back();
    return name;
}

}  // namespace

std::vector<WebProcess> web_processes_of(pid_t program) {
    std::vector<WebProcess> result;
    std::error_code error;
    // Only numeric entries are processes. If /proc cannot be opened, the error code leaves the
    // loop empty.
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const std::string command = read_text(entry.path() / "cmdline");
        // cmdline separates arguments with NUL bytes, so the text up to the first NUL is argv[0].
        // A process that has already gone reads as empty and is skipped.
        if (fs::path(command.substr(0, command.find('\0'))).filename() != "WebKitWebProcess")
            continue;
        WebProcess process{static_cast<pid_t>(std::stol(name)), {}};
        // Up the parents until the program, or the end of the tree when it is not one of its own.
        long at = proc_status_field(process.pid, "PPid");
        // Stops at the program, at init (1), at an unreadable parent (-1), or after 64 steps. For
        // web → A → B → program, `between` holds A's and B's comm, and the program itself is not
        // included.
        for (int depth = 0; at > 1 && at != program && depth < 64; ++depth) {
            process.between.push_back(proc_comm(static_cast<pid_t>(at)));
            at = proc_status_field(static_cast<pid_t>(at), "PPid");
        }
        if (at == program)
            result.push_back(std::move(process));
    }
    return result;
}

void expect_web_processes_sandboxed(pid_t program, const std::vector<fs::path>& private_files) {
    const auto processes = web_processes_of(program);
    EXPECT_FALSE(processes.empty()) << "the program runs no web process";
    for (const auto& file : private_files)
        ASSERT_TRUE(fs::exists(file)) << file;
    for (const auto& process : processes) {
        std::string chain;
        for (const auto& name : process.between)
            chain += name + " ";
        SCOPED_TRACE("web process " + std::to_string(process.pid) + ", under: " + chain);
        // Checks that some ancestor between the web process and the program is named bwrap.
        EXPECT_NE(std::find(process.between.begin(), process.between.end(), "bwrap"), process.between.end());
        // Its root as it sees it: the system's libraries are there, the user's files are not.
        const fs::path root = fs::path("/proc") / std::to_string(process.pid) / "root";
        EXPECT_TRUE(fs::exists(root / "usr/lib")) << root;
        for (const auto& file : private_files)
            EXPECT_FALSE(fs::exists(root / file.relative_path())) << file;
    }
}

std::vector<std::string> criticals_of_the_program(const std::string& output) {
    static const std::string kWebProcess = "(WebKitWebProcess:";
    static const std::string kSeatlessKeymap = "gdk_seat_get_keyboard: assertion 'GDK_IS_SEAT (seat)' failed";
    std::vector<std::string> result;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("CRITICAL") == std::string::npos)
            continue;
        // Skipped only when both the prefix and the exact ending match; any other text after the
        // assertion keeps the line.
        if (line.starts_with(kWebProcess) && line.ends_with(kSeatlessKeymap))
            continue;
        result.push_back(line);
    }
    return result;
}

fs::path program_path() {
    return VELUNE_E2E_PROGRAM;
}

fs::path demo_service_path() {
    return VELUNE_E2E_DEMO_SERVICE;
}

fs::path fixture(const std::string& name) {
    return fs::path(VELUNE_E2E_FIXTURES) / name;
}

fs::path web_fixture(const std::string& name, const fs::path& work) {
    const fs::path web = work / ("web-" + name);
    // The fixture is copied after common, so a file both have ends up as the fixture's version.
    // Files already in `web` from an earlier call stay.
    const auto options = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
    fs::create_directories(web);
    fs::copy(fixture("common"), web, options);
    fs::copy(fixture(name), web, options);
    return web;
}

}  // namespace zephra_desktop::e2e
