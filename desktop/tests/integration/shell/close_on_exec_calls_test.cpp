// The program's executable defines the C library's descriptor-making calls (shell/close_on_exec_calls.cpp),
// and this program links the same definitions, exported the same way: what a library opens for the
// program, reaching them through the process's dynamic symbol table, is closed on exec from its start,
// and what a library hands to a child on purpose still reaches it.
#include <dlfcn.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixmounts.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/descriptors.h"
#include "support/http_client.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The definition a library's call binds to.
template <typename Fn>
Fn* library_symbol(const char* name) {
    return reinterpret_cast<Fn*>(::dlsym(RTLD_DEFAULT, name));
}

bool closed_on_exec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

int status_flags(int fd) {
    return ::fcntl(fd, F_GETFL);
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using SocketFn = int(int, int, int);
using SocketPairFn = int(int, int, int, int*);
using PipeFn = int(int*);
using OpenFn = int(const char*, int, ...);
using OpenAtFn = int(int, const char*, int, ...);
using CheckedOpenFn = int(const char*, int);
using CheckedOpenAtFn = int(int, const char*, int);
using CreatFn = int(const char*, mode_t);
using FopenFn = FILE*(const char*, const char*);

class CloseOnExecCalls : public ::testing::Test {
  protected:
    CloseOnExecCalls() {
        std::ofstream(dir_ / "there") << "what was there";
        folder_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    ~CloseOnExecCalls() override { ::close(folder_); }

    testing::TempDir dir_{"velune-cloexec"};
    int folder_ = -1;
};

// Sockets, socket pairs and pipes: the flag is added to those asked for (non-blocking stays).
TEST_F(CloseOnExecCalls, SocketsAndPipesAreClosedOnExecAndKeepTheFlagsAskedFor) {
    auto* socket_fn = library_symbol<SocketFn>("socket");
    auto* pair_fn = library_symbol<SocketPairFn>("socketpair");
    auto* pipe_fn = library_symbol<PipeFn>("pipe");
    struct Case {
        std::string name;
        std::function<std::vector<int>()> open;
        bool non_blocking;
    };
    const auto one = [](int fd) { return fd < 0 ? std::vector<int>{} : std::vector<int>{fd}; };
    const auto two = [](int result, const int(&fds)[2]) {
        return result != 0 ? std::vector<int>{} : std::vector<int>{fds[0], fds[1]};
    };
    const Case cases[] = {
        {"a TCP socket (a connection)", [&] { return one(socket_fn(AF_INET, SOCK_STREAM, 0)); }, false},
        {"an IPv6 datagram socket (libcurl's probe)", [&] { return one(socket_fn(AF_INET6, SOCK_DGRAM, 0)); },
         false},
        {"a non-blocking unix socket",
         [&] { return one(socket_fn(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0)); }, true},
        {"a socket pair (libcurl's wake-up pair)",
         [&] {
             int fds[2] = {-1, -1};
             return two(pair_fn(AF_UNIX, SOCK_STREAM, 0, fds), fds);
         },
         false},
        {"a non-blocking packet socket pair",
         [&] {
             int fds[2] = {-1, -1};
             return two(pair_fn(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0, fds), fds);
         },
         true},
        {"a pipe",
         [&] {
             int fds[2] = {-1, -1};
             return two(pipe_fn(fds), fds);
         },
         false},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        const std::vector<int> fds = each.open();
        ASSERT_FALSE(fds.empty()) << std::strerror(errno);
        for (const int fd : fds) {
            EXPECT_TRUE(closed_on_exec(fd)) << fd;
            EXPECT_EQ((status_flags(fd) & O_NONBLOCK) != 0, each.non_blocking) << fd;
            ::close(fd);
        }
    }
}

// Every way a library opens a file (with and without _FORTIFY_SOURCE's checking variants, the 64-bit
// names, a stream): the file asked for, opened as asked (its access, its flags, the mode a new file
// is made with, under a umask of 022), and closed on exec.
TEST_F(CloseOnExecCalls, FilesOpenedAsAskedAreClosedOnExec) {
    const std::string there = (dir_ / "there").string();
    const std::string made = (dir_ / "made").string();
    struct Case {
        std::string name;
        std::function<int()> open;  // the descriptor, or -1
        int access;                 // O_RDONLY, O_WRONLY or O_RDWR
        int kept_flags;             // status flags that must stay as asked
        mode_t made_mode;           // the mode of the file it makes; 0: it makes none
    };
    const std::string long_mode = "r" + std::string(40, 'b');  // letters the C library passes over
    std::vector<FILE*> streams;
    const auto stream = [&](const char* name, const std::string& path, const char* mode) {
        FILE* opened = library_symbol<FopenFn>(name)(path.c_str(), mode);
        if (!opened)
            return -1;
        streams.push_back(opened);
        return ::fileno(opened);
    };
    const Case cases[] = {
        {"open, read-only", [&] { return library_symbol<OpenFn>("open")(there.c_str(), O_RDONLY); }, O_RDONLY,
         0, 0},
        {"open64, appending without blocking",
         [&] { return library_symbol<OpenFn>("open64")(there.c_str(), O_WRONLY | O_APPEND | O_NONBLOCK); },
         O_WRONLY, O_APPEND | O_NONBLOCK, 0},
        {"open, making a file",
         [&] { return library_symbol<OpenFn>("open")(made.c_str(), O_RDWR | O_CREAT | O_EXCL, 0640); },
         O_RDWR, 0, 0640},
        {"open64, a nameless file (O_TMPFILE)",
         [&] { return library_symbol<OpenFn>("open64")(dir_.path().c_str(), O_RDWR | O_TMPFILE, 0600); },
         O_RDWR, 0, 0},
        {"openat, in a folder",
         [&] { return library_symbol<OpenAtFn>("openat")(folder_, "there", O_RDONLY); }, O_RDONLY, 0, 0},
        {"openat64, making a file",
         [&] { return library_symbol<OpenAtFn>("openat64")(folder_, "made", O_WRONLY | O_CREAT, 0640); },
         O_WRONLY, 0, 0640},
        {"__open_2", [&] { return library_symbol<CheckedOpenFn>("__open_2")(there.c_str(), O_RDONLY); },
         O_RDONLY, 0, 0},
        {"__open64_2", [&] { return library_symbol<CheckedOpenFn>("__open64_2")(there.c_str(), O_RDWR); },
         O_RDWR, 0, 0},
        {"__openat_2",
         [&] { return library_symbol<CheckedOpenAtFn>("__openat_2")(folder_, "there", O_RDONLY); }, O_RDONLY,
         0, 0},
        {"__openat64_2",
         [&] { return library_symbol<CheckedOpenAtFn>("__openat64_2")(folder_, "there", O_RDONLY); },
         O_RDONLY, 0, 0},
        {"creat", [&] { return library_symbol<CreatFn>("creat")(made.c_str(), 0640); }, O_WRONLY, 0, 0640},
        {"creat64", [&] { return library_symbol<CreatFn>("creat64")(made.c_str(), 0640); }, O_WRONLY, 0,
         0640},
        {"fopen \"r\"", [&] { return stream("fopen", there, "r"); }, O_RDONLY, 0, 0},
        {"fopen64 \"rb+\"", [&] { return stream("fopen64", there, "rb+"); }, O_RDWR, 0, 0},
        {"fopen \"a\"", [&] { return stream("fopen", there, "a"); }, O_WRONLY, O_APPEND, 0},
        {"fopen \"re\" (asked already)", [&] { return stream("fopen", there, "re"); }, O_RDONLY, 0, 0},
        {"fopen with a mode of 41 letters", [&] { return stream("fopen", there, long_mode.c_str()); },
         O_RDONLY, 0, 0},
        {"fopen \"r,ccs=UTF-8\" (a character set)", [&] { return stream("fopen", there, "r,ccs=UTF-8"); },
         O_RDONLY, 0, 0},
        {"fopen64 \"w\", making a file (0666 less the umask)", [&] { return stream("fopen64", made, "w"); },
         O_WRONLY, 0, 0644},
    };
    const mode_t umask_before = ::umask(022);
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        fs::remove(made);
        const int fd = each.open();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_TRUE(closed_on_exec(fd));
        const int flags = status_flags(fd);
        EXPECT_EQ(flags & O_ACCMODE, each.access);
        EXPECT_EQ(flags & (O_APPEND | O_NONBLOCK), each.kept_flags);
        struct stat opened {};
        ASSERT_EQ(::fstat(fd, &opened), 0);
        if (each.made_mode != 0) {
            struct stat named {};
            ASSERT_EQ(::stat(made.c_str(), &named), 0);
            EXPECT_EQ(named.st_ino, opened.st_ino);
            EXPECT_EQ(named.st_mode & 07777, each.made_mode);
        } else if (S_ISREG(opened.st_mode) && opened.st_nlink > 0) {
            struct stat named {};
            ASSERT_EQ(::stat(there.c_str(), &named), 0);
            EXPECT_EQ(named.st_ino, opened.st_ino);
        }
        if (!streams.empty() && ::fileno(streams.back()) == fd) {
            ::fclose(streams.back());
            streams.pop_back();
        } else {
            ::close(fd);
        }
    }
    ::umask(umask_before);
    EXPECT_EQ(read_all(dir_ / "there"), "what was there");
}

// What the calls refuse fails as the C library's would, with its error.
TEST_F(CloseOnExecCalls, RefusedCallsFailWithTheSystemsError) {
    struct Case {
        std::string name;
        std::function<bool()> fails;
        int error;
    };
    const std::string missing = (dir_ / "missing").string();
    const Case cases[] = {
        {"a socket of no such type",
         [] { return library_symbol<SocketFn>("socket")(AF_UNIX, 0x7fff, 0) == -1; }, EINVAL},
        {"a TCP socket pair",
         [] {
             int fds[2] = {-1, -1};
             return library_symbol<SocketPairFn>("socketpair")(AF_INET, SOCK_STREAM, 0, fds) == -1;
         },
         EOPNOTSUPP},
        {"open of a missing file",
         [&] { return library_symbol<OpenFn>("open")(missing.c_str(), O_RDONLY) == -1; }, ENOENT},
        {"openat of a file that is there, exclusively",
         [&] {
             return library_symbol<OpenAtFn>("openat")(folder_, "there", O_WRONLY | O_CREAT | O_EXCL, 0600) ==
                    -1;
         },
         EEXIST},
        {"fopen of a missing file",
         [&] { return library_symbol<FopenFn>("fopen")(missing.c_str(), "r") == nullptr; }, ENOENT},
        {"fopen with no such mode",
         [&] { return library_symbol<FopenFn>("fopen")((dir_ / "there").c_str(), "z") == nullptr; }, EINVAL},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        errno = 0;
        EXPECT_TRUE(each.fails());
        EXPECT_EQ(errno, each.error) << std::strerror(errno);
    }
}

// A checking variant asked to make a file has no mode to give it: the program ends there, as with the
// C library's.
TEST_F(CloseOnExecCalls, ACheckedOpenThatWouldMakeAFileEndsTheProgram) {
    const std::string made = (dir_ / "made").string();
    EXPECT_DEATH(library_symbol<CheckedOpenFn>("__open_2")(made.c_str(), O_WRONLY | O_CREAT),
                 "invalid open call: O_CREAT or O_TMPFILE without mode");
    EXPECT_FALSE(fs::exists(made));
}

// GLib's watch of the mount table (what a file dialog's places start) opens /proc/self/mountinfo with
// open64 and no flag, on GLib's own thread: closed on exec all the same.
TEST_F(CloseOnExecCalls, TheMountTableGLibWatchesIsClosedOnExec) {
    const auto mount_tables = [] {
        std::vector<testing::Descriptor> found;
        for (auto& descriptor : testing::own_descriptors()) {
            if (descriptor.target.ends_with("/mountinfo"))
                found.push_back(std::move(descriptor));
        }
        return found;
    };
    ASSERT_TRUE(mount_tables().empty()) << testing::describe(mount_tables());
    GUnixMountMonitor* monitor = g_unix_mount_monitor_get();
    std::vector<testing::Descriptor> watched;
    for (int i = 0; i < 200 && watched.empty(); ++i) {
        std::this_thread::sleep_for(50ms);
        watched = mount_tables();
    }
    ASSERT_EQ(watched.size(), 1u) << "GLib opened no mount table";
    EXPECT_TRUE(watched.front().close_on_exec) << testing::describe(watched);
    g_object_unref(monitor);
}

// The way the web engine starts its processes (GLib's spawn, leaving the descriptors open, with some
// handed over under a number of their own or under the same number): the child gets what it was
// handed, though the library opened it close-on-exec, and nothing else.
TEST_F(CloseOnExecCalls, WhatALibraryHandsToAChildStillReachesIt) {
    const auto open_fn = library_symbol<OpenFn>("open");
    const int same = open_fn((dir_ / "there").c_str(), O_RDONLY);
    std::ofstream(dir_ / "moved") << "moved";
    const int moved = open_fn((dir_ / "moved").c_str(), O_RDONLY);
    std::ofstream(dir_ / "kept") << "kept";
    FILE* kept = library_symbol<FopenFn>("fopen")((dir_ / "kept").c_str(), "r");
    ASSERT_GE(same, 0);
    ASSERT_GE(moved, 0);
    ASSERT_NE(kept, nullptr);
    ASSERT_TRUE(closed_on_exec(same) && closed_on_exec(moved));

    GSubprocessLauncher* launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_INHERIT_FDS));
    const int same_number = same;
    const int moved_to = std::max(same, moved) + 1;  // a number no other source takes
    g_subprocess_launcher_take_fd(launcher, same, same_number);
    g_subprocess_launcher_take_fd(launcher, moved, moved_to);
    GError* error = nullptr;
    GSubprocess* child = g_subprocess_launcher_spawn(
        launcher, &error, "/bin/sh", "-c", "for f in /proc/self/fd/*; do readlink \"$f\"; done", nullptr);
    ASSERT_NE(child, nullptr) << error->message;
    gchar* out = nullptr;
    ASSERT_TRUE(g_subprocess_communicate_utf8(child, nullptr, nullptr, &out, nullptr, &error))
        << error->message;
    const std::string listing = out;
    g_free(out);
    g_object_unref(child);
    g_object_unref(launcher);
    ::fclose(kept);

    EXPECT_NE(listing.find((dir_ / "there").string()), std::string::npos) << listing;
    EXPECT_NE(listing.find((dir_ / "moved").string()), std::string::npos) << listing;
    EXPECT_EQ(listing.find((dir_ / "kept").string()), std::string::npos) << listing;
}

// What an HTTP client keeps between requests (each idle handle's wake-up pair, which libcurl makes
// with socketpair(), its kept connections) is closed on exec, like all it opens: a child started
// meanwhile (the web engine's) inherits none of it.
TEST(HttpClientDescriptors, NothingTheClientKeepsIsInheritedByChildren) {
    testing::HttpServer server;
    server.route("/echo", [](const testing::RecordedRequest& request, testing::Responder& out) {
        out.send(200, {}, request.method + ":" + request.body);
    });
    const auto before = testing::own_descriptors();
    support::http::HttpClient client;
    {
        // Requests at once take handles of their own: all of them stay in the pool afterwards.
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 3; ++i) {
                    support::http::Request request;
                    request.url = server.url("/echo");
                    EXPECT_TRUE(client.fetch(request).has_value());
                }
            });
        }
    }
    std::vector<testing::Descriptor> kept;
    for (auto& descriptor : testing::opened_since(before, testing::own_descriptors())) {
        // The server's side of the connections is the test's, not the client's.
        if (!(descriptor.tcp && descriptor.tcp->local_port == server.port()))
            kept.push_back(std::move(descriptor));
    }
    const auto connections = std::count_if(kept.begin(), kept.end(), [&](const testing::Descriptor& d) {
        return d.tcp && d.tcp->remote_port == server.port();
    });
    EXPECT_GE(connections, 1) << testing::describe(kept);
    EXPECT_GE(kept.size(), static_cast<std::size_t>(connections) + 2) << "no wake-up pair\n"
                                                                      << testing::describe(kept);
    for (const auto& descriptor : kept)
        EXPECT_TRUE(descriptor.close_on_exec) << testing::describe({descriptor});
}

}  // namespace
}  // namespace zephra_desktop
