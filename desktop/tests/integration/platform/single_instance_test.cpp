// The single-instance hand-off over a real Unix socket: a stalled client cannot hold up a real
// second start, and without XDG_RUNTIME_DIR the lock and the socket live in the user's own cache
// folder, reached through a short address however long that folder's path.
#include "platform/gtk/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <thread>

#include "support/hand_off_flood.h"
#include "support/temp_dir.h"

namespace zephra_desktop::platform::gtk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Points the folders at `dir` for the test's lifetime (each test runs in its own process).
struct Folders {
    explicit Folders(const fs::path& dir, bool with_runtime) {
        if (with_runtime) {
            fs::create_directories(dir / "runtime");
            ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
        ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    }
};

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
    SingleInstanceGuard second(5000ms);
    auto handed = second.acquire(dir / "data-root", {"--second"}, "/", [](auto, auto) {});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed);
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
        SingleInstanceGuard second(5000ms);
        auto handed = second.acquire(dir / "data-root", {"--second"}, "/", [](auto, auto) {});
        ASSERT_TRUE(handed) << "start " << start << ": " << handed.error();
        EXPECT_FALSE(*handed);
        EXPECT_EQ(delivered.load(), start);
    }
    flood.stop();
    first.release();
}

// Without XDG_RUNTIME_DIR: a private folder in the user's cache folder, whatever the length of its
// path (the socket address has room for 107 bytes only).
TEST(SingleInstance, WithoutARuntimeFolderTheUsersOwnCacheFolderServes) {
    testing::TempDir dir;
    const fs::path deep = dir / std::string(60, 'a') / std::string(60, 'b');
    Folders folders(deep, false);
    auto where = single_instance_dir();
    ASSERT_TRUE(where) << where.error();
    EXPECT_EQ(*where, deep / "cache" / "velune-instance");
    struct stat info {};
    ASSERT_EQ(::lstat(where->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, ::getuid());
    ASSERT_GT(where->string().size(), 108u);

    std::vector<std::string> args;
    SingleInstanceGuard first;
    auto acquired = first.acquire(dir / "data-root", {}, "/", [&](auto given, auto) { args = given; });
    ASSERT_TRUE(acquired) << acquired.error();
    ASSERT_TRUE(*acquired);
    SingleInstanceGuard second;
    auto handed = second.acquire(dir / "data-root", {"--from-second"}, "/", [](auto, auto) {});
    ASSERT_TRUE(handed) << handed.error();
    EXPECT_FALSE(*handed);
    EXPECT_EQ(args, std::vector<std::string>{"--from-second"});

    // A folder open to others is tightened; a link in its place is refused.
    first.release();
    ::chmod(where->c_str(), 0755);
    ASSERT_TRUE(single_instance_dir());
    ASSERT_EQ(::lstat(where->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    fs::remove_all(*where);
    fs::create_directories(dir / "elsewhere");
    fs::create_symlink(dir / "elsewhere", *where);
    auto linked = single_instance_dir();
    ASSERT_FALSE(linked);
    EXPECT_NE(linked.error().find("is not private to this user"), std::string::npos) << linked.error();
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
