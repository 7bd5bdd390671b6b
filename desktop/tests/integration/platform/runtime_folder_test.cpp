// What takes the place of a runtime folder passed over at the start is held to the rule the runtime
// folder is held to: the user's cache folder when it meets it, else the program's own folder in its
// private folder in /tmp, and when that cannot serve either the start ends with a text that names all
// three. Cases that play another user or mount need root, as in CI.
#include "platform/gtk/runtime_folder.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "platform/gtk/single_instance.h"
#include "support/fake_platform.h"
#include "support/read_only_mount.h"
#include "support/saved_environment.h"
#include "support/temp_dir.h"
#include "support/unique_fd.h"

namespace zephra_desktop::platform::gtk::runtime_folder_test {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

// The program's own runtime folder: "runtime" in this user's private folder in the system's /tmp.
fs::path own_runtime_folder() {
    return fs::path(kFallbackParent) / ("velune-" + std::to_string(::geteuid())) / kPrivateRuntimeName;
}

// The environment and what settle_runtime_dir() passed over, put back at the case's end.
struct Settling {
    ~Settling() { forget_passed_over_runtime(); }
    testing::SavedEnvironment saved{{"XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "WAYLAND_DISPLAY"}};
};

// A runtime folder open to everyone (so passed over), holding a listening socket as a Wayland
// compositor's, and a cache folder made as `make_cache` makes it, in the environment.
struct PassedOverFolders {
    PassedOverFolders(const fs::path& root, const std::function<void(const fs::path&)>& make_cache)
        : runtime(root / "runtime"),
          cache(root / "cache"),
          display("wayland-velune-" + std::to_string(::getpid())) {
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0777);
        listener = support::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (runtime / display).c_str(), sizeof address.sun_path - 1);
        bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        make_cache(cache);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        ::setenv("WAYLAND_DISPLAY", display.c_str(), 1);
    }
    // The link to the display's socket in the program's own folder is this case's to remove.
    ~PassedOverFolders() { ::unlink((own_runtime_folder() / display).c_str()); }

    fs::path runtime, cache;
    std::string display;
    support::UniqueFd listener;
    bool bound = false;
};

// The cache folder serves in place of a runtime folder passed over only when it is a folder (not a
// link) of this user that no one else can enter: else the program's own folder serves, made 0700.
// The warning names the folder passed over, the cache folder and why it did not serve, and what
// serves; the cache folder is left as it is; the Wayland display is reachable through a link in
// whichever folder serves, and WAYLAND_DISPLAY keeps its name.
TEST(RuntimeFolder, ACacheFolderThatCannotServeInItsPlaceLeavesItToTheProgramsOwnFolder) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> make_cache;
        std::string reason;  // empty: the cache folder serves
        bool needs_root = false;
    };
    const Case cases[] = {
        {"private to this user",
         [](const fs::path& cache) {
             fs::create_directory(cache);
             ::chmod(cache.c_str(), 0700);
         },
         ""},
        {"open to everyone",
         [](const fs::path& cache) {
             fs::create_directory(cache);
             ::chmod(cache.c_str(), 0777);
         },
         "it is open to other users (mode 777)"},
        {"a link to a folder open to everyone",
         [](const fs::path& cache) {
             fs::create_directory(cache.parent_path() / "shared");
             ::chmod((cache.parent_path() / "shared").c_str(), 0777);
             fs::create_directory_symlink(cache.parent_path() / "shared", cache);
         },
         "it is a link"},
        {"another user's",
         [](const fs::path& cache) {
             fs::create_directory(cache);
             ::chmod(cache.c_str(), 0700);
             [[maybe_unused]] int changed = ::chown(cache.c_str(), kNobody, kNobody);
         },
         "it belongs to uid 65534", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_root && ::geteuid() != 0)
            continue;  // only root can give a folder away
        Settling settling;
        testing::TempDir dir;
        PassedOverFolders folders(dir.path(), c.make_cache);
        ASSERT_TRUE(folders.bound);
        struct stat cache_before {};
        ASSERT_EQ(::lstat(folders.cache.c_str(), &cache_before), 0);

        auto settled = settle_runtime_dir();
        ASSERT_TRUE(settled) << settled.error();
        testing::LogCapture log("zephra_desktop");
        ASSERT_TRUE(single_instance_dir());

        const fs::path serves = c.reason.empty() ? folders.cache : own_runtime_folder();
        const char* now = std::getenv("XDG_RUNTIME_DIR");
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(fs::path(now), serves);
        struct stat info {};
        ASSERT_EQ(::lstat(serves.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        EXPECT_EQ(info.st_uid, ::geteuid());
        EXPECT_EQ(info.st_mode & 07777, 0700u);

        const std::string passed = "runtime folder: not using XDG_RUNTIME_DIR " + folders.runtime.string() +
                                   ": it is open to other users (mode 777); ";
        const std::string line =
            c.reason.empty() ? passed + "the cache folder " + folders.cache.string() + " serves in its place"
                             : passed + "nor the cache folder " + folders.cache.string() + ": " + c.reason +
                                   "; " + own_runtime_folder().string() + " serves in its place";
        EXPECT_EQ(log.count(line), 1u) << testing::joined_lines(log.lines());

        struct stat cache_after {};
        ASSERT_EQ(::lstat(folders.cache.c_str(), &cache_after), 0);
        EXPECT_EQ(cache_after.st_mode, cache_before.st_mode) << "the cache folder is not ours to change";
        EXPECT_EQ(cache_after.st_uid, cache_before.st_uid);

        EXPECT_EQ(std::string(std::getenv("WAYLAND_DISPLAY")), folders.display);
        std::error_code error;
        EXPECT_EQ(fs::read_symlink(serves / folders.display, error), folders.runtime / folders.display);
        if (!c.reason.empty()) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(folders.cache / folders.display)))
                << "the display's link was put in a folder that was passed over";
        }
    }
}

// When the program's own folder cannot serve either (here its private folder is a read-only file
// system, in a mount namespace of a child's own), the start is refused with a text that names the
// three folders and why none serves, and XDG_RUNTIME_DIR is left unset.
TEST(RuntimeFolder, WhenNoFolderCanServeTheStartIsRefusedWithTheReasons) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    Settling settling;
    testing::TempDir dir;
    PassedOverFolders folders(dir.path(), [](const fs::path& cache) {
        fs::create_directory(cache);
        ::chmod(cache.c_str(), 0777);
    });
    ASSERT_TRUE(single_instance_dir());  // the private folder exists, to be mounted over
    const std::string text = testing::with_read_only_mount(own_runtime_folder().parent_path(), [] {
        auto settled = settle_runtime_dir();
        const std::string said = settled ? std::string("settled") : settled.error();
        return said + (std::getenv("XDG_RUNTIME_DIR") == nullptr ? "|unset" : "|set");
    });
    EXPECT_EQ(text, "runtime folder: not using XDG_RUNTIME_DIR " + folders.runtime.string() +
                        ": it is open to other users (mode 777); nor the cache folder " +
                        folders.cache.string() +
                        ": it is open to other users (mode 777); nor the program's own folder " +
                        own_runtime_folder().string() + ": cannot make it: Read-only file system|unset");
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk::runtime_folder_test
