#include "downloads/filesystem.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "support/beneath.h"
#include "support/downloads_fixture.h"
#include "support/plugin_call.h"
#include "support/unique_fd.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using testing::file_text;
using testing::put_file;

class Filesystem : public ::testing::Test, public testing::FoldersFixture {
  protected:
    std::expected<Json, std::string> call(std::string_view method, Json options) {
        return filesystem_call(folders, testing::plugin_call(), method, options);
    }
    fs::path data_dir() const { return data() / "Velune/files/data"; }
};

TEST_F(Filesystem, ReadAndWriteInBothEncodings) {
    struct Case {
        Json write;
        Json read;
        std::string on_disk;
        Json answer;
    };
    const Case cases[] = {
        {Json{{"path", "t.txt"}, {"data", "héllo"}, {"encoding", "utf8"}},
         Json{{"path", "t.txt"}, {"encoding", "utf8"}}, "héllo", Json{{"data", "héllo"}}},
        {Json{{"path", "b.bin"}, {"data", "AAEC/w=="}}, Json{{"path", "b.bin"}}, std::string("\0\1\2\xff", 4),
         Json{{"data", "AAEC/w=="}}},
        // Only exactly "utf8" is text; the rest reads Base64.
        {Json{{"path", "u.txt"}, {"data", "aGk="}, {"encoding", "UTF8"}},
         Json{{"path", "u.txt"}, {"encoding", "utf-8"}}, "hi", Json{{"data", "aGk="}}},
        {Json{{"path", "bom.txt"}, {"data", "\xEF\xBB\xBFx"}, {"encoding", "utf8"}},
         Json{{"path", "bom.txt"}, {"encoding", "utf8"}}, "\xEF\xBB\xBFx", Json{{"data", "\xEF\xBB\xBFx"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.write.dump());
        auto written = call("writeFile", c.write);
        ASSERT_TRUE(written) << written.error();
        const fs::path path = data_dir() / c.write["path"].get<std::string>();
        EXPECT_EQ(written->at("uri"), "file://" + path.string());
        EXPECT_EQ(file_text(path), c.on_disk);
        EXPECT_EQ(call("readFile", c.read).value(), c.answer);
    }
}

TEST_F(Filesystem, ReadFileErrors) {
    put_file(data_dir() / "latin1.txt", "caf\xe9");
    fs::create_directories(data_dir() / "folder");
    EXPECT_EQ(call("readFile", Json{{"path", "latin1.txt"}, {"encoding", "utf8"}}).error(),
              "file is not valid UTF-8");
    EXPECT_EQ(
        call("readFile", Json{{"path", "missing"}}).error(),
        "failed to read " + (data_dir() / "missing").string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(call("readFile", Json{{"path", "folder"}}).error(),
              "failed to read " + (data_dir() / "folder").string() + ": not a regular file");
    ASSERT_EQ(::mkfifo((data_dir() / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(call("readFile", Json{{"path", "pipe"}}).error(),
              "failed to read " + (data_dir() / "pipe").string() + ": not a regular file");
}

TEST_F(Filesystem, ReadFileStopsAt64MiB) {
    const fs::path big = data_dir() / "big.bin";
    fs::create_directories(data_dir());
    put_file(big, "");
    fs::resize_file(big, kReadFileLimit + 1);  // sparse: no real bytes written
    EXPECT_EQ(call("readFile", Json{{"path", "big.bin"}}).error(),
              "failed to read " + big.string() + ": file larger than 67108864 bytes");
    fs::resize_file(big, kReadFileLimit);
    auto read = call("readFile", Json{{"path", "big.bin"}});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->at("data").get_ref<const std::string&>().size(), (kReadFileLimit + 2) / 3 * 4);
}

TEST_F(Filesystem, WriteFileReplacesWholeOrNotAtAll) {
    put_file(data_dir() / "keep.txt", "old content");
    // A bad payload fails before anything is written; the old content stays.
    EXPECT_TRUE(call("writeFile", Json{{"path", "keep.txt"}, {"data", "aGk"}})
                    .error()
                    .starts_with("invalid base64 file data: "));
    EXPECT_EQ(file_text(data_dir() / "keep.txt"), "old content");
    // A write that cannot complete (the rename target is a folder) leaves no temporary behind.
    fs::create_directories(data_dir() / "dir.txt" / "inner");
    auto failed = call("writeFile", Json{{"path", "dir.txt"}, {"data", "x"}, {"encoding", "utf8"}});
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("failed to write " + (data_dir() / "dir.txt").string() + ": "))
        << failed.error();
    for (const auto& entry : fs::directory_iterator(data_dir()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
    // A success replaces the content whole.
    call("writeFile", Json{{"path", "keep.txt"}, {"data", "new"}, {"encoding", "utf8"}}).value();
    EXPECT_EQ(file_text(data_dir() / "keep.txt"), "new");
}

TEST_F(Filesystem, WriteFileErrorsAndTheFreeSpaceCheck) {
    EXPECT_EQ(call("writeFile", Json{{"path", "sub/x.txt"}}).error(), "missing file data");
    EXPECT_TRUE(fs::is_directory(data_dir() / "sub"));  // the folders stay created
    put_file(data_dir() / "afile", "x");
    EXPECT_EQ(call("writeFile", Json{{"path", "afile/x.txt"}, {"data", ""}}).error(),
              "failed to create parent directory: Not a directory (os error 20)");

    fake_volume(kFreeSpaceReserve + 2);
    // The check looks at the raw option: "downloads/" first, under any directory.
    // Three bytes need one more than the volume has; two are exactly enough.
    for (const char* directory : {"CACHE", "DOCUMENTS"}) {
        auto refused =
            call("writeFile", Json{{"path", "downloads/a.bin"}, {"directory", directory}, {"data", "aGV5"}});
        ASSERT_FALSE(refused) << directory;
        EXPECT_EQ(refused.error(), std::string(kInsufficientSpace));
    }
    EXPECT_TRUE(
        call("writeFile", Json{{"path", "downloads/a.bin"}, {"directory", "DOCUMENTS"}, {"data", "aGk="}}));
    EXPECT_TRUE(
        call("writeFile", Json{{"path", "/downloads/b.bin"}, {"directory", "DOCUMENTS"}, {"data", "aGV5"}}));
    EXPECT_EQ(file_text(downloads() / "b.bin"), "hey");
}

// With every descriptor of the file calls' part in use, and too few left free by downloads, each
// method that reaches the disk is refused at once with its first text and the cause, and touches
// nothing; getUri needs none.
TEST_F(Filesystem, MethodsAreRefusedSayingWhyWhenTheDescriptorsAreAllInUse) {
    support::ProgramDescriptors accounts({.downloads = 8, .file_calls = 4});
    folders.descriptors = &accounts;
    put_file(data_dir() / "there.txt", "x");
    auto held = accounts.file_calls.try_take(1);
    auto downloading = accounts.downloads.try_take(5);
    const std::string cause = "all 4 descriptors the program keeps for file calls are in use";
    const std::string at = data_dir().string();
    struct Case {
        const char* method;
        Json options;
        std::string error;
    };
    const Case cases[] = {
        {"writeFile", Json{{"path", "new/a.txt"}, {"data", ""}},
         "failed to create parent directory: " + cause},
        {"readFile", Json{{"path", "there.txt"}}, "failed to read " + at + "/there.txt: " + cause},
        {"mkdir", Json{{"path", "new"}, {"recursive", true}}, "failed to create " + at + "/new: " + cause},
        {"deleteFile", Json{{"path", "there.txt"}}, "failed to delete " + at + "/there.txt: " + cause},
        {"rmdir", Json{{"path", "new"}}, "failed to remove " + at + "/new: " + cause},
        {"readdir", Json{{"path", ""}}, "failed to read " + at + ": " + cause},
        {"readdir", Json{{"path", "downloads"}, {"directory", "DOCUMENTS"}}, cause},
        {"stat", Json{{"path", "there.txt"}}, "failed to stat " + at + "/there.txt: " + cause},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        auto refused = call(c.method, c.options);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
    }
    EXPECT_FALSE(fs::exists(data_dir() / "new"));
    EXPECT_EQ(file_text(data_dir() / "there.txt"), "x");
    EXPECT_TRUE(call("getUri", Json{{"path", "there.txt"}}));
    // Given back, they serve again, and a call holds none after its answer.
    held.reset();
    EXPECT_TRUE(call("writeFile", Json{{"path", "new/a.txt"}, {"data", ""}}));
    EXPECT_EQ(accounts.file_calls.held(), 0u);
    EXPECT_EQ(accounts.downloads.held(), 5u);
}

// A file call takes its own part first and, when that is in use, what downloads leave free of theirs.
TEST_F(Filesystem, FileCallsUseWhatDownloadsLeaveFreeWhenTheirOwnPartIsInUse) {
    support::ProgramDescriptors accounts({.downloads = 8, .file_calls = 4});
    folders.descriptors = &accounts;
    auto held = accounts.file_calls.try_take(4);
    auto downloading = accounts.downloads.try_take(4);
    EXPECT_TRUE(call("writeFile", Json{{"path", "a.txt"}, {"data", "x"}, {"encoding", "utf8"}}));
    EXPECT_EQ(file_text(data_dir() / "a.txt"), "x");
    EXPECT_EQ(accounts.downloads.held(), 4u);
}

// A name the folder takes for mkdir is a name writeFile takes too: the temporary the write goes
// through must not make a long name too long. 85 CJK characters are 255 bytes, the longest name.
TEST_F(Filesystem, WriteFileTakesEveryNameTheFolderTakes) {
    std::string cjk;
    for (int i = 0; i < 85; ++i)
        cjk += "\xE5\x89\xA7";  // U+5267
    const std::string names[] = {std::string(200, 'a'), std::string(217, 'b'), std::string(218, 'c'),
                                 std::string(255, 'd'), cjk.substr(0, 73 * 3), cjk};
    for (const auto& name : names) {
        SCOPED_TRACE(name.size());
        ASSERT_TRUE(call("mkdir", Json{{"path", "dirs/" + name}, {"recursive", true}}));
        auto written =
            call("writeFile", Json{{"path", "files/" + name}, {"data", "v1"}, {"encoding", "utf8"}});
        ASSERT_TRUE(written) << written.error();
        EXPECT_EQ(file_text(data_dir() / "files" / name), "v1");
        // Over an existing file as well, and the read gives the new content back.
        ASSERT_TRUE(call("writeFile", Json{{"path", "files/" + name}, {"data", "djI="}}));
        EXPECT_EQ(call("readFile", Json{{"path", "files/" + name}, {"encoding", "utf8"}}).value(),
                  (Json{{"data", "v2"}}));
    }
    // Nothing but the files themselves is left in the folder.
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator(data_dir() / "files")) {
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
        ++count;
    }
    EXPECT_EQ(count, std::size(names));
}

TEST_F(Filesystem, FolderMethods) {
    EXPECT_EQ(
        call("mkdir", Json{{"path", "a/b"}}).error(),
        "failed to create " + (data_dir() / "a/b").string() + ": No such file or directory (os error 2)");
    EXPECT_TRUE(call("mkdir", Json{{"path", "a/b"}, {"recursive", true}}));
    EXPECT_TRUE(call("mkdir", Json{{"path", "a/b"}, {"recursive", true}}));
    EXPECT_FALSE(call("mkdir", Json{{"path", "a/b"}, {"recursive", "true"}}));
    put_file(data_dir() / "a/b/f.txt", "x");
    EXPECT_EQ(call("rmdir", Json{{"path", "a"}}).error(),
              "failed to remove " + (data_dir() / "a").string() + ": Directory not empty (os error 39)");
    EXPECT_FALSE(call("deleteFile", Json{{"path", "a/b"}}));
    EXPECT_TRUE(call("deleteFile", Json{{"path", "a/b/f.txt"}}));
    EXPECT_FALSE(fs::exists(data_dir() / "a/b/f.txt"));
    EXPECT_EQ(call("deleteFile", Json{{"path", "a/b/f.txt"}}).error(),
              "failed to delete " + (data_dir() / "a/b/f.txt").string() +
                  ": No such file or directory (os error 2)");
    put_file(data_dir() / "a/b/g.txt", "x");
    EXPECT_TRUE(call("rmdir", Json{{"path", "a"}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(data_dir() / "a"));
}

// A tree `depth` folders deep below `top`, each folder holding a file and an empty folder, and every
// fiftieth a link to `outside`. Made one level at a time: its paths are longer than the system takes.
void make_deep_tree(const fs::path& top, int depth, const fs::path& outside) {
    fs::create_directories(top);
    support::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < depth; ++level) {
        const int file = ::openat(at.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(file, 0);
        ::close(file);
        ASSERT_EQ(::mkdirat(at.get(), "empty", 0755), 0);
        if (level % 50 == 0) {
            ASSERT_EQ(::symlinkat(outside.c_str(), at.get(), "out"), 0);
        }
        ASSERT_EQ(::mkdirat(at.get(), "d", 0755), 0);
        at = support::UniqueFd(::openat(at.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(at);
    }
}

// A recursive rmdir holds a bounded number of descriptors, however deep the tree: one 300 folders deep
// goes at a limit of 32 descriptors (in a child process), and the links in it go, not what they name.
TEST_F(Filesystem, ADeepTreeIsRemovedWithAFewDescriptors) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const fs::path outside = dir.path() / "outside";
    put_file(outside / "kept.txt", "kept");
    make_deep_tree(data_dir() / "deep", 300, outside);
    EXPECT_EXIT(
        {
            rlimit limits{};
            ::getrlimit(RLIMIT_NOFILE, &limits);
            limits.rlim_cur = 32;
            ::setrlimit(RLIMIT_NOFILE, &limits);
            auto removed = call("rmdir", Json{{"path", "deep"}, {"recursive", true}});
            if (!removed)
                std::fprintf(stderr, "%s\n", removed.error().c_str());
            const bool gone = !fs::exists(data_dir() / "deep");
            const bool kept = fs::exists(outside / "kept.txt");
            std::fprintf(stderr, "gone: %d, outside kept: %d\n", gone, kept);
            std::_Exit(removed && gone && kept ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Filesystem, DestructiveMethodsRefuseTheDirectorysWholeFolder) {
    put_file(data_dir() / "precious.txt", "x");
    put_file(downloads() / "show/1.mp4", "v");
    for (const char* path : {"", "/", "//", "a/.."}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(call("rmdir", Json{{"path", path}, {"recursive", true}}));
        EXPECT_FALSE(call("deleteFile", Json{{"path", path}}));
    }
    EXPECT_EQ(call("rmdir", Json{{"path", ""}, {"recursive", true}}).error(), "invalid relative file path");
    EXPECT_TRUE(fs::exists(data_dir() / "precious.txt"));
    EXPECT_TRUE(fs::exists(downloads() / "show/1.mp4"));
}

TEST_F(Filesystem, StatAndGetUri) {
    put_file(data_dir() / "a b.txt", "12345");
    fs::create_directories(data_dir() / "folder");
    fs::create_directory_symlink(data_dir() / "folder", data_dir() / "link");
    auto file = call("stat", Json{{"path", "a b.txt"}}).value();
    EXPECT_EQ(file["type"], "file");
    EXPECT_EQ(file["size"], 5);
    EXPECT_EQ(file["uri"], "file://" + (data_dir() / "a%20b.txt").string());
    EXPECT_GT(file["mtime"].get<std::uint64_t>(), 1'600'000'000'000u);
    EXPECT_FALSE(file.contains("name"));
    EXPECT_EQ(call("stat", Json{{"path", "link"}})->at("type"), "directory");
    EXPECT_EQ(
        call("stat", Json{{"path", "none"}}).error(),
        "failed to stat " + (data_dir() / "none").string() + ": No such file or directory (os error 2)");
    // Before 1970 counts as 0.
    struct timeval times[2] = {{-1000, 0}, {-1000, 0}};
    ASSERT_EQ(::utimes((data_dir() / "a b.txt").c_str(), times), 0);
    EXPECT_EQ(call("stat", Json{{"path", "a b.txt"}})->at("mtime"), 0);
    EXPECT_EQ(call("getUri", Json{{"path", "not/yet.txt"}, {"directory", "CACHE"}}).value(),
              (Json{{"uri", "file://" + (local() / "Velune/files/cache/not/yet.txt").string()}}));
    EXPECT_EQ(call("getUri", Json::object()).error(), "missing path");
    EXPECT_EQ(call("geturi", Json{{"path", "a"}}).error(), "unsupported Filesystem method geturi");
}

TEST_F(Filesystem, OrdinaryListing) {
    put_file(data_dir() / "d/file.txt", "123");
    fs::create_directories(data_dir() / "d/sub");
    fs::create_directory_symlink(data_dir() / "d/sub", data_dir() / "d/link");
    auto listed = call("readdir", Json{{"path", "d"}}).value();
    std::map<std::string, Json> by_name;
    for (const auto& entry : listed["files"])
        by_name[entry["name"]] = entry;
    ASSERT_EQ(by_name.size(), 3u);
    EXPECT_EQ(by_name["file.txt"]["type"], "file");
    EXPECT_EQ(by_name["file.txt"]["size"], 3);
    EXPECT_EQ(by_name["sub"]["type"], "directory");
    EXPECT_EQ(by_name["link"]["type"], "file");  // a link is not followed
    EXPECT_TRUE(by_name["sub"].contains("uri") && by_name["sub"].contains("ctime"));
    EXPECT_EQ(
        call("readdir", Json{{"path", "none"}}).error(),
        "failed to read " + (data_dir() / "none").string() + ": No such file or directory (os error 2)");
}

TEST_F(Filesystem, DownloadListingMergesEveryDownloadFolder) {
    const fs::path chosen = dir.path() / "D";
    const fs::path earlier = dir.path() / "E";
    {
        auto locked = preferences.lock();
        locked.value().current = chosen;
        locked.value().previous = {earlier, dir.path() / "missing"};
    }
    fs::create_directories(chosen / "showA");
    put_file(chosen / "X", "a file hides a later folder of its name");
    put_file(chosen / "loose.mp4", "v");
    fs::create_directories(earlier / "showA");
    fs::create_directories(earlier / "showB");
    fs::create_directories(earlier / "X");
    fs::create_directories(downloads() / "showC");
    auto listed = call("readdir", Json{{"path", "downloads"}, {"directory", "DOCUMENTS"}}).value();
    std::vector<std::string> names;
    for (const auto& entry : listed["files"]) {
        EXPECT_EQ(entry.size(), 2u) << entry.dump();
        EXPECT_EQ(entry["type"], "directory");
        names.push_back(entry["name"]);
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"showA", "showB", "showC"}));

    // With a slash it is an ordinary listing of the first folder, files included.
    auto plain = call("readdir", Json{{"path", "downloads/"}, {"directory", "DOCUMENTS"}}).value();
    EXPECT_EQ(plain["files"].size(), 3u);
    // Under DATA "downloads" is an ordinary folder.
    EXPECT_FALSE(call("readdir", Json{{"path", "downloads"}, {"directory", "DATA"}}));
}

// The folder a directory name maps to is there whenever it is used: on fresh data folders and after
// the cache folder was deleted whole (what clearCache does).
TEST_F(Filesystem, TheFoldersBehindTheNamesExistWhenUsed) {
    for (const char* directory : {"DATA", "DOCUMENTS", "LIBRARY", "CACHE", "TEMPORARY", "EXTERNAL_CACHE"}) {
        SCOPED_TRACE(directory);
        auto listed = call("readdir", Json{{"path", ""}, {"directory", directory}});
        ASSERT_TRUE(listed) << listed.error();
        EXPECT_EQ(*listed, (Json{{"files", Json::array()}}));
    }
    EXPECT_TRUE(call("mkdir", Json{{"path", "offline"}}));
    EXPECT_TRUE(fs::is_directory(data_dir() / "offline"));

    fs::remove_all(local() / "Velune");
    EXPECT_EQ(call("readdir", Json{{"path", ""}, {"directory", "CACHE"}}).value(),
              (Json{{"files", Json::array()}}));
    fs::remove_all(local() / "Velune");
    EXPECT_TRUE(call("mkdir", Json{{"path", "thumbs"}, {"directory", "CACHE"}}));
    EXPECT_TRUE(fs::is_directory(local() / "Velune/files/cache/thumbs"));
}

// Every method resolves its path beneath the directory's folder: a link planted inside that leads
// out (to a folder or to a file) is refused, one that stays inside works. Both ways of resolving:
// the kernel's (openat2) and the walk where the kernel lacks it.
class FilesystemLinks : public Filesystem, public ::testing::WithParamInterface<bool> {
  protected:
    void SetUp() override { support::set_walk_beneath_for_testing(GetParam()); }
    void TearDown() override { support::set_walk_beneath_for_testing(false); }
};

TEST_P(FilesystemLinks, LinksThatLeadOutAreRefusedLinksInsideWork) {
    const fs::path outside = dir.path() / "outside";
    put_file(outside / "secret.txt", "secret");
    put_file(outside / "sub/f.txt", "f");
    put_file(data_dir() / "real/f.txt", "inside");
    fs::create_directory_symlink(outside, data_dir() / "out");
    fs::create_symlink(outside / "secret.txt", data_dir() / "secret");
    fs::create_directories(data_dir() / "real");
    fs::create_directory_symlink(fs::relative(outside, data_dir() / "real"), data_dir() / "real/up");  // out
    fs::create_directory_symlink("real", data_dir() / "in");
    fs::create_symlink("real/f.txt", data_dir() / "infile");
    fs::create_directory_symlink(data_dir() / "real", data_dir() / "absin");  // absolute, inside
    fs::create_symlink("../real/f.txt", data_dir() / "real/sibling");         // up a level, still inside

    struct Case {
        const char* method;
        Json options;
    };
    const Case refused[] = {
        {"readFile", Json{{"path", "out/secret.txt"}}},
        {"readFile", Json{{"path", "secret"}}},
        {"readFile", Json{{"path", "real/up/secret.txt"}}},
        {"writeFile", Json{{"path", "out/new.txt"}, {"data", "x"}, {"encoding", "utf8"}}},
        {"writeFile", Json{{"path", "out/deeper/new.txt"}, {"data", "x"}, {"encoding", "utf8"}}},
        {"deleteFile", Json{{"path", "out/secret.txt"}}},
        {"rmdir", Json{{"path", "out/sub"}, {"recursive", true}}},
        {"rmdir", Json{{"path", "real/up/sub"}}},
        {"mkdir", Json{{"path", "out/made"}}},
        {"mkdir", Json{{"path", "out/made/deeper"}, {"recursive", true}}},
        {"readdir", Json{{"path", "out"}}},
        {"readdir", Json{{"path", "real/up/sub"}}},
        {"stat", Json{{"path", "out/secret.txt"}}},
        {"stat", Json{{"path", "secret"}}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::string(c.method) + " " + c.options.dump());
        auto answer = call(c.method, c.options);
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_NE(answer.error().find("path leads outside its folder"), std::string::npos) << answer.error();
    }
    EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
    EXPECT_EQ(file_text(outside / "sub/f.txt"), "f");
    EXPECT_FALSE(fs::exists(outside / "new.txt"));
    EXPECT_FALSE(fs::exists(outside / "deeper"));
    EXPECT_FALSE(fs::exists(outside / "made"));
    // Writing over a link to a file outside replaces the link inside, never the file it names.
    ASSERT_TRUE(call("writeFile", Json{{"path", "secret"}, {"data", "mine"}, {"encoding", "utf8"}}));
    EXPECT_EQ(file_text(outside / "secret.txt"), "secret");
    EXPECT_EQ(file_text(data_dir() / "secret"), "mine");

    EXPECT_EQ(call("readFile", Json{{"path", "in/f.txt"}, {"encoding", "utf8"}}).value(),
              (Json{{"data", "inside"}}));
    EXPECT_EQ(call("readFile", Json{{"path", "absin/f.txt"}, {"encoding", "utf8"}}).value(),
              (Json{{"data", "inside"}}));
    EXPECT_EQ(call("readFile", Json{{"path", "infile"}, {"encoding", "utf8"}}).value(),
              (Json{{"data", "inside"}}));
    EXPECT_EQ(call("readFile", Json{{"path", "real/sibling"}, {"encoding", "utf8"}}).value(),
              (Json{{"data", "inside"}}));
    ASSERT_TRUE(call("writeFile", Json{{"path", "in/g.txt"}, {"data", "g"}, {"encoding", "utf8"}}));
    EXPECT_EQ(file_text(data_dir() / "real/g.txt"), "g");
    ASSERT_TRUE(call("mkdir", Json{{"path", "in/made"}}));
    ASSERT_TRUE(call("mkdir", Json{{"path", "in/made/a/b"}, {"recursive", true}}));
    EXPECT_TRUE(fs::is_directory(data_dir() / "real/made/a/b"));
    EXPECT_EQ(call("stat", Json{{"path", "infile"}})->at("size"), 6);
    EXPECT_EQ(call("stat", Json{{"path", "in"}})->at("type"), "directory");
    auto listed = call("readdir", Json{{"path", "in"}});
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->at("files").size(), 5u);  // f.txt, g.txt, made, up, sibling
    ASSERT_TRUE(call("deleteFile", Json{{"path", "in/g.txt"}}));
    ASSERT_TRUE(call("rmdir", Json{{"path", "in/made"}, {"recursive", true}}));
    EXPECT_FALSE(fs::exists(data_dir() / "real/made"));
    // The links themselves can go; what they name stays.
    ASSERT_TRUE(call("deleteFile", Json{{"path", "out"}}));
    EXPECT_TRUE(fs::exists(outside / "secret.txt"));
}

INSTANTIATE_TEST_SUITE_P(Resolution, FilesystemLinks, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Walk" : "Openat2"; });

// A temporary of a write that never reached its rename (the process was killed) is not the page's:
// readdir never shows one, and the first write into its folder removes it.
TEST_F(Filesystem, TemporariesAreHiddenAndStaleOnesGoAtTheNextWrite) {
    const std::string stale = ".notes.txt.0123456789abcdef0123456789abcdef.tmp";
    put_file(data_dir() / "notes.txt", "v1");
    put_file(data_dir() / stale, "half");
    put_file(data_dir() / ".config.tmp", "a file of the page's");
    auto listed = call("readdir", Json{{"path", ""}}).value();
    std::vector<std::string> names;
    for (const auto& entry : listed["files"])
        names.push_back(entry["name"]);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".config.tmp", "notes.txt"}));
    EXPECT_TRUE(fs::exists(data_dir() / stale));

    ASSERT_TRUE(call("writeFile", Json{{"path", "other.txt"}, {"data", "x"}, {"encoding", "utf8"}}));
    EXPECT_FALSE(fs::exists(data_dir() / stale));
    EXPECT_TRUE(fs::exists(data_dir() / ".config.tmp"));
    EXPECT_EQ(file_text(data_dir() / "notes.txt"), "v1");
}

TEST(UnixMillis, DropsSubMillisecondsAndTimesBefore1970) {
    EXPECT_EQ(unix_millis(1, 999'999'999), 1999u);
    EXPECT_EQ(unix_millis(0, 0), 0u);
    EXPECT_EQ(unix_millis(-1, 500'000'000), 0u);
}

}  // namespace
}  // namespace zephra_desktop::downloads
