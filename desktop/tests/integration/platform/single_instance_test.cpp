// The single-instance hand-off over a real Unix socket: a stalled client cannot hold up a real
// second start; without a private XDG_RUNTIME_DIR the lock and the socket live in a private folder of
// the user's in /tmp, which no web process sees, and a folder there that is not private is refused;
// the socket is reached through a short address however long its folder's path; something in the
// way at their names does not stop the start; and neither side deals with another user's process
// (played by a child process that turns into "nobody", so those cases need root, as in CI).
#include "platform/gtk/single_instance.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <spdlog/sinks/null_sink.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "support/crypto.h"
#include "support/fake_platform.h"
#include "support/hand_off_flood.h"
#include "support/hex.h"
#include "support/log.h"
#include "support/log_file.h"
#include "support/read_only_mount.h"
#include "support/saved_environment.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zephra_desktop::platform::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uid_t kNobody = 65534;

// Points the folders at `dir` for the case's lifetime. At its end the variables a case changes, and
// what settle_runtime_dir() passed over, are as they were before: every later guard of the process
// would otherwise pass XDG_RUNTIME_DIR over for the fallback folder.
struct Folders {
    explicit Folders(const fs::path& dir, bool with_runtime) {
        if (with_runtime) {
            // As the session makes it: the user's own, closed to everyone else.
            fs::create_directories(dir / "runtime");
            ::chmod((dir / "runtime").c_str(), 0700);
            ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    }
    ~Folders() { forget_passed_over_runtime(); }
    Folders(const Folders&) = delete;
    Folders& operator=(const Folders&) = delete;

    testing::SavedEnvironment saved{
        {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "WAYLAND_DISPLAY"}};
};

// A later start of this user with `args`: passes when it was handed over to the running instance.
::testing::AssertionResult handed_to_first(
    const fs::path& data_root, std::vector<std::string> args,
    std::chrono::milliseconds limit = SingleInstanceGuard::kHandOverLimit) {
    SingleInstanceGuard later(limit);
    auto handed = later.acquire(data_root, std::move(args), "/", [](auto, auto) {});
    if (!handed)
        return ::testing::AssertionFailure() << "the later start failed: " << handed.error();
    if (*handed)
        return ::testing::AssertionFailure() << "the later start became the first instance";
    return ::testing::AssertionSuccess();
}

int connect_to(const fs::path& socket_path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A same-user client that sends one byte now and then, forever, neither blocks a real second start
// nor keeps its connection past the overall limit.
TEST(SingleInstance, AStalledClientHoldsUpNeitherTheNextStartNorItsConnection) {
    testing::TempDir dir;
    Folders folders(dir.path(), true);
    std::atomic<int> delivered{0};
    SingleInstanceGuard first(600ms);
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto, auto) { ++delivered; });
    ASSERT_TRUE(acquired && *acquired);

    const fs::path socket_path = testing::hand_off_socket_in(dir / "runtime");
    ASSERT_FALSE(socket_path.empty());
    int slow = connect_to(socket_path);
    ASSERT_GE(slow, 0);
    std::atomic<bool> closed_by_server{false};
    std::thread trickle([&] {
        for (int i = 0; i < 60 && !closed_by_server; ++i) {
            if (::send(slow, "{", 1, MSG_NOSIGNAL) != 1)
                closed_by_server = true;
            std::this_thread::sleep_for(100ms);
        }
    });

    // A second start while the slow client is connected is served at once.
    std::this_thread::sleep_for(150ms);
    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--second"}));
    EXPECT_EQ(delivered.load(), 1);

    trickle.join();
    EXPECT_TRUE(closed_by_server) << "a trickling client keeps its connection past the overall limit";
    ::close(slow);
    first.release();
}

// A same-user process that opens hand-off connections without pause, each with a partial message
// it never finishes, blocks no real second start: every one of three is served.
TEST(SingleInstance, AFloodOfPartialMessagesBlocksNoRealSecondStart) {
    testing::TempDir dir;
    Folders folders(dir.path(), true);
    std::atomic<int> delivered{0};
    SingleInstanceGuard first(5000ms);
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto, auto) { ++delivered; });
    ASSERT_TRUE(acquired && *acquired);
    const fs::path socket_path = testing::hand_off_socket_in(dir / "runtime");
    ASSERT_FALSE(socket_path.empty());

    testing::HandOffFlood flood(socket_path);
    while (flood.opened() < 200)
        std::this_thread::yield();

    for (int start = 1; start <= 3; ++start) {
        ASSERT_TRUE(handed_to_first(dir / "data-root", {"--second"})) << "start " << start;
        EXPECT_EQ(delivered.load(), start);
    }
    flood.stop();
    first.release();
}

// A same-user process that sends malformed hand-over messages without pause (1,500 here) cannot flush
// the program's log: the first few are written and the rest counted into one line, the record written
// before the flood stays, and a real second start is still served.
TEST(SingleInstance, AFloodOfMalformedMessagesLeavesTheLogAFewLines) {
    testing::TempDir dir;
    Folders folders(dir.path(), true);
    support::ManualClock clock;  // the whole flood falls in one interval, however slow the machine
    support::set_log_tally_clock(clock);
    const fs::path log_file = dir / "velune_desktop.log";
    support::install_log_sinks({std::make_shared<support::PrivateRotatingFileSink>(log_file, 40'000)},
                               spdlog::level::warn);
    support::logger("zephra_desktop::startup")->warn("start-up record");
    std::atomic<int> delivered{0};
    SingleInstanceGuard first;
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto, auto) { ++delivered; });
    ASSERT_TRUE(acquired && *acquired);
    const fs::path socket_path = testing::hand_off_socket_in(dir / "runtime");
    ASSERT_FALSE(socket_path.empty());

    constexpr int kMessages = 1500;
    for (int i = 0; i < kMessages; ++i) {
        int fd = connect_to(socket_path);
        ASSERT_GE(fd, 0) << "message " << i;
        ASSERT_EQ(::send(fd, "{\"args\":", 8, MSG_NOSIGNAL), 8);
        ::shutdown(fd, SHUT_WR);
        // The guard closes the connection once it has read and logged the message.
        char byte = 0;
        while (::recv(fd, &byte, 1, 0) > 0) {
        }
        ::close(fd);
    }
    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--second"}));
    EXPECT_EQ(delivered.load(), 1);
    first.release();
    support::write_log_tallies();

    std::ifstream in(log_file);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    const std::string malformed = "single instance: ignored a malformed hand-over message";
    std::size_t written = 0;
    std::size_t counted = 0;
    for (const auto& line : lines) {
        if (line.ends_with("] " + malformed))
            ++written;
        if (line.ends_with(" more records of this kind passed over: " + malformed))
            counted += std::stoul(line.substr(line.rfind("] ") + 2));
    }
    EXPECT_EQ(written, support::kWrittenOfAKind) << testing::joined_lines(lines);
    EXPECT_EQ(written + counted, static_cast<std::size_t>(kMessages)) << testing::joined_lines(lines);
    EXPECT_LE(lines.size(), 20u) << testing::joined_lines(lines);
    EXPECT_NE(lines.at(0).find("start-up record"), std::string::npos) << testing::joined_lines(lines);
    EXPECT_FALSE(fs::exists(support::PrivateRotatingFileSink::earlier_file(log_file)));
    support::set_log_tally_clock(support::system_clock());
    support::install_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::off);
}

// The fallback folder of this user in the system's /tmp.
fs::path fallback_dir() {
    return fs::path(kFallbackParent) / ("velune-" + std::to_string(::geteuid()));
}

// The names the guard gives the lock and the socket of `key`, from a hash of its absolute path.
struct GuardNames {
    std::string lock;
    std::string socket;
};

GuardNames guard_names(const fs::path& key) {
    const std::string text = fs::absolute(key).lexically_normal().string();
    const std::string name =
        "velune-" + support::hex_lower(support::sha256(support::as_bytes(text))).substr(0, 32);
    return {name + ".lock", name + ".sock"};
}

// Without XDG_RUNTIME_DIR: a private folder of this user in /tmp, which no web process sees (each has
// a /tmp of its own), never under a folder that WebKit binds into the web processes' sandbox (the
// cache, data and configuration folders) nor anywhere in the home folder; the hand-over goes on there.
TEST(SingleInstance, WithoutARuntimeFolderAPrivateFolderNoWebProcessSeesServes) {
    testing::TempDir dir;
    Folders folders(dir.path(), false);
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    auto where = single_instance_dir();
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, fallback_dir());
    for (const char* bound : {"XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "HOME"}) {
        const char* value = std::getenv(bound);
        if (value == nullptr)
            continue;
        const auto relative = where->lexically_relative(fs::weakly_canonical(value));
        EXPECT_TRUE(relative.empty() || *relative.begin() == "..") << bound << " holds " << where->string();
    }
    struct stat info {};
    ASSERT_EQ(::lstat(where->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::geteuid());

    std::vector<std::string> args;
    SingleInstanceGuard first;
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto given, auto) { args = given; });
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(*acquired);
    EXPECT_FALSE(testing::hand_off_socket_in(fallback_dir()).empty());
    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--from-second"}));
    EXPECT_EQ(args, std::vector<std::string>{"--from-second"});
    // The folder is the user's, the guard the data root's: another data root starts on its own.
    SingleInstanceGuard other;
    auto own = other.acquire(dir / "other-root", {}, "/", [](auto, auto) {});
    ASSERT_TRUE(own) << own.error();
    EXPECT_TRUE(*own);
    other.release();
    first.release();
    for (const char* root : {"data-root", "other-root"})
        fs::remove(fallback_dir() / guard_names(dir / root).lock);
}

// The fallback folder is used only as a folder of this user that no one else can enter, reached
// without following a link. Anything else at its name is refused and left as it is: in a shared
// folder it may be someone else's, and what it held while open cannot be trusted.
TEST(SingleInstance, AFallbackFolderThatIsNotPrivateToThisUserIsRefused) {
    enum class Made { Nothing, Folder, LinkToAPrivateFolder, File };
    struct Case {
        const char* what;
        Made made;
        mode_t mode;
        bool nobodys;
        std::string reason;  // empty: the folder serves
    };
    const Case cases[] = {
        {"missing: made private", Made::Nothing, 0, false, ""},
        {"private to this user", Made::Folder, 0700, false, ""},
        {"open to everyone", Made::Folder, 0777, false, "it is open to other users (mode 777)"},
        {"open to its group", Made::Folder, 0750, false, "it is open to other users (mode 750)"},
        {"searchable by others", Made::Folder, 0701, false, "it is open to other users (mode 701)"},
        {"another user's", Made::Folder, 0700, true, "it belongs to uid 65534"},
        {"a link to a private folder", Made::LinkToAPrivateFolder, 0700, false, "it is a link"},
        {"a file", Made::File, 0600, false, "it is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.nobodys && ::geteuid() != 0)
            continue;  // only root can give a folder away
        testing::TempDir parent;
        const fs::path at = parent / ("velune-" + std::to_string(::geteuid()));
        switch (c.made) {
            case Made::Nothing:
                break;
            case Made::Folder:
                fs::create_directory(at);
                break;
            case Made::LinkToAPrivateFolder:
                fs::create_directory(parent / "elsewhere");
                ::chmod((parent / "elsewhere").c_str(), 0700);
                fs::create_directory_symlink(parent / "elsewhere", at);
                break;
            case Made::File:
                std::ofstream(at) << "file";
                break;
        }
        if (c.made == Made::Folder || c.made == Made::File) {
            ASSERT_EQ(::chmod(at.c_str(), c.mode), 0);
        }
        if (c.nobodys) {
            ASSERT_EQ(::chown(at.c_str(), kNobody, kNobody), 0);
        }
        auto where = fallback_instance_dir(parent.path());
        struct stat info {};
        ASSERT_EQ(::lstat(at.c_str(), &info), 0);
        if (c.reason.empty()) {
            ASSERT_TRUE(where) << where.error();
            EXPECT_EQ(*where, at);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 07777, 0700u);
            continue;
        }
        ASSERT_FALSE(where) << where->string();
        EXPECT_EQ(where.error(), "single-instance folder " + at.string() + " is not private to this user: " +
                                     c.reason + "; remove it and start again");
        if (c.made != Made::LinkToAPrivateFolder) {
            EXPECT_EQ(info.st_mode & 07777, c.mode) << "what was refused is left as it is";
        }
        EXPECT_EQ(info.st_uid, c.nobodys ? kNobody : ::geteuid());
    }
}

// A runtime folder with a long path: the socket's address stays short (it has room for 107 bytes).
TEST(SingleInstance, ARuntimeFolderWithALongPathServesThroughAShortAddress) {
    testing::TempDir dir;
    const fs::path deep = dir / std::string(60, 'a') / std::string(60, 'b');
    Folders folders(deep, true);
    auto where = single_instance_dir();
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, deep / "runtime");
    ASSERT_GT(where->string().size(), 108u);

    std::vector<std::string> args;
    SingleInstanceGuard first;
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto given, auto) { args = given; });
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(*acquired);
    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--from-second"}));
    EXPECT_EQ(args, std::vector<std::string>{"--from-second"});
}

// Something at the lock's or the socket's name that no unlink removes (a folder with files in it) or
// that must not be followed (a link) is moved aside, kept and logged, and the start goes on: the first
// start listens, and a second start hands over to it.
TEST(SingleInstance, SomethingInTheWayOfTheLockOrTheSocketIsMovedAsideAndTheStartGoesOn) {
    struct Case {
        const char* what;
        bool at_socket;
        bool link;
    };
    for (const Case& c : {Case{"a folder with files at the socket's name", true, false},
                          Case{"a folder with files at the lock's name", false, false},
                          Case{"a link at the lock's name", false, true}}) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        Folders folders(dir.path(), true);
        const fs::path runtime = dir / "runtime";
        const auto names = guard_names(dir / "data-root");
        const std::string name = c.at_socket ? names.socket : names.lock;
        fs::remove(runtime / name);
        if (c.link) {
            fs::create_symlink(dir / "elsewhere", runtime / name);
        } else {
            fs::create_directories(runtime / name / "inside");
            std::ofstream(runtime / name / "inside" / "kept.txt") << "kept";
        }

        testing::LogCapture log("zephra_desktop");
        std::vector<std::string> handed;
        SingleInstanceGuard first;
        auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto given, auto) { handed = given; });
        ASSERT_TRUE(acquired) << acquired.error();
        EXPECT_TRUE(*acquired);
        EXPECT_EQ(
            log.count((runtime / name).string() + " was in the way; moved it aside to " + name + ".invalid-"),
            1u)
            << testing::joined_lines(log.lines());
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(runtime)) {
            if (entry.path().filename().string().starts_with(name + ".invalid-"))
                aside.push_back(entry.path());
        }
        ASSERT_EQ(aside.size(), 1u);
        if (c.link)
            EXPECT_TRUE(fs::is_symlink(aside[0]));
        else
            EXPECT_TRUE(fs::is_regular_file(aside[0] / "inside" / "kept.txt"));

        ASSERT_TRUE(handed_to_first(dir / "data-root", {"--second"}));
        EXPECT_EQ(handed, std::vector<std::string>{"--second"});
        first.release();
    }
}

// Turns this (forked) process into "nobody", supplementary groups and all.
bool become_nobody() {
    return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0;
}

// XDG_RUNTIME_DIR serves only when it is a folder of this user that no one else can enter. Any other
// (shared as /tmp is, open to its group, another user's, missing) is passed over for the private
// fallback folder, with the reason logged, and is left as it is.
TEST(SingleInstance, ARuntimeFolderNotPrivateToThisUserIsPassedOverForTheFallbackFolder) {
    struct Case {
        const char* what;
        mode_t mode;  // 0: no folder there
        bool nobodys;
        std::string reason;  // empty: the runtime folder serves
    };
    const Case cases[] = {
        {"private to this user", 0700, false, ""},
        {"shared with everyone", 01777, false, "it is open to other users (mode 1777)"},
        {"open to its group", 0750, false, "it is open to other users (mode 750)"},
        {"another user's", 0700, true, "it belongs to uid 65534"},
        {"missing", 0, false, "cannot open it: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.nobodys && ::geteuid() != 0)
            continue;  // only root can give a folder away
        testing::TempDir dir;
        Folders folders(dir.path(), false);
        const fs::path runtime = dir / "runtime";
        if (c.mode != 0) {
            fs::create_directory(runtime);
            ASSERT_EQ(::chmod(runtime.c_str(), c.mode), 0);
            if (c.nobodys) {
                ASSERT_EQ(::chown(runtime.c_str(), kNobody, kNobody), 0);
            }
        }
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);

        testing::LogCapture log("zephra_desktop");
        auto where = single_instance_dir();
        ASSERT_TRUE(where) << where.error();
        if (c.reason.empty()) {
            EXPECT_EQ(*where, runtime);
            EXPECT_TRUE(log.lines().empty()) << testing::joined_lines(log.lines());
        } else {
            EXPECT_EQ(*where, fallback_dir());
            EXPECT_EQ(log.count("single instance: not using XDG_RUNTIME_DIR " + runtime.string() + ": " +
                                c.reason + "; " + fallback_dir().string() + " serves"),
                      1u)
                << testing::joined_lines(log.lines());
        }
        struct stat info {};
        if (c.mode != 0) {
            ASSERT_EQ(::stat(runtime.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, c.mode) << "a runtime folder is not ours to change";
        }
    }
}

// At the program's start a runtime folder that cannot serve is replaced in the environment by the
// user's cache folder (what GLib takes without one), so that the web engine, which reads it too, does
// not use it either; the guard still uses its own fallback folder, never the cache folder, and its
// warning names the folder passed over and says why. The Wayland display stays reachable: a link to its
// socket in the cache folder, or else its path in WAYLAND_DISPLAY. A folder that serves is left in
// place.
TEST(SingleInstance, ARuntimeFolderThatCannotServeIsReplacedInTheEnvironmentAtTheStart) {
    struct Case {
        const char* what;
        std::string reason;           // empty: it serves and stays
        bool display_socket = false;  // the display's socket is in it
    };
    const Case cases[] = {
        {"private to this user", ""},
        {"open to everyone", "it is open to other users (mode 777)"},
        {"open to everyone, with the display's socket", "it is open to other users (mode 777)", true},
        {"a regular file", "cannot open it: Not a directory"},
        {"a relative path", "it is not an absolute path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        Folders folders(dir.path(), false);
        fs::path runtime = dir / "runtime";
        const std::string what = c.what;
        if (what == "a regular file") {
            std::ofstream(runtime) << "x";
        } else if (what == "a relative path") {
            runtime = "run/user";
        } else {
            fs::create_directory(runtime);
            ASSERT_EQ(::chmod(runtime.c_str(), what == "private to this user" ? 0700 : 0777), 0);
        }
        support::UniqueFd listener;
        if (c.display_socket) {
            listener = support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, (runtime / "wayland-velune").c_str(), sizeof address.sun_path - 1);
            ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        }
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", "wayland-velune", 1);

        ASSERT_TRUE(settle_runtime_dir());
        testing::LogCapture log("zephra_desktop");
        auto where = single_instance_dir();
        ASSERT_TRUE(where) << where.error();
        const char* left = std::getenv("XDG_RUNTIME_DIR");
        const std::string display = std::getenv("WAYLAND_DISPLAY");
        if (c.reason.empty()) {
            EXPECT_EQ(left, runtime.string());
            EXPECT_EQ(display, "wayland-velune");
            EXPECT_EQ(*where, runtime);
            EXPECT_TRUE(log.lines().empty()) << testing::joined_lines(log.lines());
            continue;
        }
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(fs::path(left), dir / "cache");
        struct stat info {};
        ASSERT_EQ(::stat(left, &info), 0) << "the cache folder was not made";
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        if (c.display_socket) {
            EXPECT_EQ(display, "wayland-velune");
            std::error_code error;
            EXPECT_EQ(fs::read_symlink(dir / "cache" / "wayland-velune", error), runtime / "wayland-velune");
        } else {
            EXPECT_EQ(display,
                      runtime.is_absolute() ? (runtime / "wayland-velune").string() : "wayland-velune");
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "cache" / "wayland-velune")));
        }
        EXPECT_EQ(*where, fallback_dir());
        EXPECT_EQ(log.count("single instance: not using XDG_RUNTIME_DIR " + runtime.string() + ": " +
                            c.reason + "; " + fallback_dir().string() + " serves"),
                  1u)
            << testing::joined_lines(log.lines());
        EXPECT_EQ(
            log.count("runtime folder: not using XDG_RUNTIME_DIR " + runtime.string() + ": " + c.reason +
                      "; the cache folder " + (dir / "cache").string() + " serves in its place"),
            1u)
            << testing::joined_lines(log.lines());
    }
}

// A lock that cannot be made (the private folder is on a read-only file system) fails the start with a
// text that names the folder.
TEST(SingleInstance, ALockThatCannotBeMadeNamesItsFolder) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    testing::TempDir dir;
    Folders folders(dir.path(), false);
    ASSERT_TRUE(single_instance_dir());  // the fallback folder exists, to be mounted over
    const std::string failed = testing::with_read_only_mount(fallback_dir(), [&] {
        SingleInstanceGuard guard;
        auto acquired = guard.acquire(dir / "data-root", {}, "/", [](auto, auto) {});
        return acquired ? std::string("acquired") : acquired.error();
    });
    EXPECT_EQ(failed, "single-instance lock in " + fallback_dir().string() + ": Read-only file system");
}

sockaddr_un unix_address(const fs::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
}

// A process of another user ("nobody") that holds the guard's lock in `folder` and listens at its
// socket there, and answers every connection as a running instance would: reads it to its end and
// acknowledges. Stopped, it tells what reached it.
class OtherUsersInstance {
  public:
    struct Reached {
        long connections = 0;
        long bytes = 0;
    };

    // `made_before`: the lock and the socket are made before the process turns into "nobody" (in a
    // folder only this user enters); else after, as that user's own files.
    OtherUsersInstance(const fs::path& folder, const GuardNames& names, bool made_before) {
        const std::string lock_path = (folder / names.lock).string();
        const sockaddr_un address = unix_address(folder / names.socket);
        int stop[2] = {-1, -1};
        int report[2] = {-1, -1};
        if (::pipe2(stop, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            // A copy of a process with threads: system calls only.
            ::close(stop[1]);
            ::close(report[0]);
            int lock =
                (made_before || become_nobody()) ? ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600) : -1;
            int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) != 0 || listener < 0 ||
                ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
                (made_before && !become_nobody()) || ::listen(listener, 16) != 0)
                ::_exit(1);
            Reached reached;
            if (::write(report[1], "r", 1) != 1)
                ::_exit(1);
            for (;;) {
                pollfd fds[2] = {{listener, POLLIN, 0}, {stop[0], POLLIN, 0}};
                if (::poll(fds, 2, -1) < 0)
                    continue;
                if ((fds[0].revents & POLLIN) != 0) {
                    int client = ::accept(listener, nullptr, nullptr);
                    if (client < 0)
                        continue;
                    ++reached.connections;
                    char buffer[4096];
                    for (ssize_t n; (n = ::recv(client, buffer, sizeof buffer, 0)) > 0;)
                        reached.bytes += n;
                    (void)::send(client, "1", 1, MSG_NOSIGNAL);
                    ::close(client);
                    continue;  // a connection made before the stop is counted first
                }
                if (fds[1].revents != 0)
                    break;
            }
            ::_exit(::write(report[1], &reached, sizeof reached) == sizeof reached ? 0 : 1);
        }
        ::close(stop[0]);
        ::close(report[1]);
        stop_ = stop[1];
        report_ = report[0];
        char ready = 0;
        ready_ = pid_ > 0 && ::read(report_, &ready, 1) == 1 && ready == 'r';
    }

    ~OtherUsersInstance() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        ::close(stop_);
        ::close(report_);
    }
    OtherUsersInstance(const OtherUsersInstance&) = delete;
    OtherUsersInstance& operator=(const OtherUsersInstance&) = delete;

    // It holds the lock and listens.
    bool ready() const { return ready_; }

    Reached stop() {
        Reached reached;
        ::close(stop_);
        stop_ = -1;
        EXPECT_EQ(::read(report_, &reached, sizeof reached), static_cast<ssize_t>(sizeof reached));
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return reached;
    }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    int report_ = -1;
    bool ready_ = false;
};

// Another user's running instance holds the lock and listens at the socket in a shared runtime
// folder (mode 1777). A start of this user passes that folder over and starts as the first instance
// in its own private folder: the other process is handed nothing, and the next start of this user
// hands over to this one.
TEST(SingleInstance, AnotherUsersInstanceInASharedRuntimeFolderIsHandedNothing) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs root";
    testing::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    Folders folders(dir.path(), false);
    const auto names = guard_names(dir / "data-root");
    const fs::path shared = dir / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    OtherUsersInstance other(shared, names, false);
    ASSERT_TRUE(other.ready());
    ::setenv("XDG_RUNTIME_DIR", shared.c_str(), 1);

    std::vector<std::string> handed;
    SingleInstanceGuard first;
    auto acquired =
        first.acquire(dir / "data-root", {"--mine"}, "/", [&](auto given, auto) { handed = given; });
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_TRUE(*acquired) << "the start was handed to another user's process";
    const auto reached = other.stop();
    EXPECT_EQ(reached.connections, 0);
    EXPECT_EQ(reached.bytes, 0);

    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--second"}));
    EXPECT_EQ(handed, std::vector<std::string>{"--second"});
    first.release();
    fs::remove(fallback_dir() / names.lock);
}

// A listener of another user at this user's own socket (made there before that process changed its
// user): a later start hands it nothing and claims no hand-off; it fails with a clear error instead.
TEST(SingleInstance, ALaterStartHandsNothingToAListenerOfAnotherUser) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs root";
    testing::TempDir dir;
    Folders folders(dir.path(), true);
    const auto names = guard_names(dir / "data-root");
    OtherUsersInstance other(dir / "runtime", names, true);
    ASSERT_TRUE(other.ready());

    SingleInstanceGuard second;
    auto handed = second.acquire(dir / "data-root", {"--second"}, "/", [](auto, auto) {});
    ASSERT_FALSE(handed) << "the start was handed to another user's process";
    EXPECT_EQ(handed.error(),
              "single-instance socket: the running instance belongs to another user (uid 65534); the start "
              "was not handed over");
    EXPECT_EQ(other.stop().bytes, 0) << "the arguments reached another user's process";
}

// A connection from another user (who reached the socket through folders opened to others) is closed
// unread: nothing is delivered or acknowledged, and this user's next start is served as before.
TEST(SingleInstance, TheFirstStartClosesAConnectionFromAnotherUserUnread) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "playing another user needs root";
    testing::TempDir dir;
    Folders folders(dir.path(), true);
    std::atomic<int> delivered{0};
    std::vector<std::string> handed;
    SingleInstanceGuard first;
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto given, auto) {
        handed = given;
        ++delivered;
    });
    ASSERT_TRUE(acquired && *acquired);
    const fs::path socket_path = testing::hand_off_socket_in(dir / "runtime");
    ASSERT_FALSE(socket_path.empty());
    for (const auto& [path, mode] :
         {std::pair{dir.path(), 0711}, {dir / "runtime", 0711}, {socket_path, 0666}})
        ASSERT_EQ(::chmod(path.c_str(), static_cast<mode_t>(mode)), 0);

    const sockaddr_un address = unix_address(socket_path);
    const std::string message = R"({"args":["--other"],"cwd":"/"})";
    int outcome[2];
    ASSERT_EQ(::pipe2(outcome, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        // 'c': closed without an answer; 'a': acknowledged; 'x': not reached.
        char result = 'x';
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (become_nobody() && fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
            char ack = 0;
            result = ::recv(fd, &ack, 1, 0) == 1 ? 'a' : 'c';
        }
        ::_exit(::write(outcome[1], &result, 1) == 1 ? 0 : 1);
    }
    ::close(outcome[1]);
    char result = 0;
    EXPECT_EQ(::read(outcome[0], &result, 1), 1);
    ::close(outcome[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(result, 'c');
    EXPECT_EQ(delivered.load(), 0);

    // Private again, so that the next start finds the first in the same folder.
    ASSERT_EQ(::chmod((dir / "runtime").c_str(), 0700), 0);
    ASSERT_TRUE(handed_to_first(dir / "data-root", {"--mine"}));
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(handed, std::vector<std::string>{"--mine"});
    first.release();
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
