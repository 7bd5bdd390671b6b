/*
 * Tests how page-facing paths map onto disk: resolve_directory_path turns a directory name and a
 * relative path into a folder under the fixture's data or local root, or under a download folder
 * for a "downloads/" path. Relative paths are normalised in both separator styles, and any ".."
 * segment, rooted path or drive component is refused. The file also covers the path option parser,
 * file URI building for Windows and POSIX text, the free-space check against a reserve, volume
 * figures of a real folder, and is_exposed_path. The resolve helper reports results relative to
 * the fixture folder so expectations stay short.
 */
#include "downloads/directories.h"

#include <gtest/gtest.h>

#include "support/downloads_fixture.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

// The fixture's folders, preferences and facts are fresh per test, so preference edits and root
// overrides do not leak.
class Directories : public ::testing::Test, public testing::FoldersFixture {
  protected:
    // Folds success and failure into one string: a path relative to the fixture folder with
    // forward slashes, or "error: " plus the message.
    std::string resolve(std::optional<std::string_view> directory, std::string_view path) {
        auto resolved = resolve_directory_path(folders, directory, path);
        if (!resolved)
            return "error: " + resolved.error();
        return resolved->lexically_relative(dir.path()).generic_string();
    }
};

TEST_F(Directories, EachNameHasItsOwnFolderAndTheCacheSideHoldsOnlyCaches) {
    struct Case {
        std::optional<std::string_view> directory;
        std::string_view path;
        std::string expected;
    };
    // Names match exactly: no name, "data" and any unknown text fall back to DATA. CACHE,
    // TEMPORARY and EXTERNAL_CACHE live under the local root, the rest under the data root, each
    // in its lowercase folder under Velune/files. An empty path gives the folder itself.
    const Case cases[] = {
        {std::nullopt, "a.txt", "data/Velune/files/data/a.txt"},
        {"DATA", "a.txt", "data/Velune/files/data/a.txt"},
        {"data", "a.txt", "data/Velune/files/data/a.txt"},  // another spelling is any other text
        {"SOMETHING", "a", "data/Velune/files/data/a"},
        {"DOCUMENTS", "a", "data/Velune/files/documents/a"},
        {"EXTERNAL", "a", "data/Velune/files/external/a"},
        {"EXTERNAL_STORAGE", "a", "data/Velune/files/external_storage/a"},
        {"LIBRARY", "a", "data/Velune/files/library/a"},
        {"LIBRARY_NO_CLOUD", "a", "data/Velune/files/library_no_cloud/a"},
        {"CACHE", "a/b.txt", "local/Velune/files/cache/a/b.txt"},
        {"TEMPORARY", "a", "local/Velune/files/temporary/a"},
        {"EXTERNAL_CACHE", "a", "local/Velune/files/external_cache/a"},
        // The network state file and the image cache are never reachable as a directory's file.
        {"DATA", "", "data/Velune/files/data"},
        {"CACHE", "", "local/Velune/files/cache"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.directory.value_or("(none)")) + " " + std::string(c.path));
        EXPECT_EQ(resolve(c.directory, c.path), c.expected);
    }
}

TEST_F(Directories, RelativePathsInBothStyles) {
    struct Case {
        std::string_view path;
        std::string expected;
    };
    // Leading, doubled and trailing separators and inner "." segments are dropped in either style.
    // A rooted backslash, UNC or verbatim prefix, any "..", a leading "." segment, a NUL byte, or
    // any component that is a letter with a colon is refused. "1:" is not a drive, so it stays a
    // plain name.
    const Case cases[] = {
        {"///a/b", "data/Velune/files/data/a/b"},
        {"a\\b", "data/Velune/files/data/a/b"},
        {"a//b/", "data/Velune/files/data/a/b"},
        {"a/./b", "data/Velune/files/data/a/b"},
        {"a\\.\\b", "data/Velune/files/data/a/b"},
        {"\\a", "error: invalid relative file path"},
        {"\\\\server\\share\\x", "error: invalid relative file path"},
        {"\\\\?\\C:\\x", "error: invalid relative file path"},
        {"a/../b", "error: invalid relative file path"},
        {"a\\..\\b", "error: invalid relative file path"},
        {"..", "error: invalid relative file path"},
        {"./a", "error: invalid relative file path"},
        {".\\a", "error: invalid relative file path"},
        {"C:a", "error: invalid relative file path"},
        {"C:/a", "error: invalid relative file path"},
        {"C:\\a", "error: invalid relative file path"},
        {"/C:/a", "error: invalid relative file path"},
        // A drive further in: on Windows, joining "D:" to the folder would replace it.
        {"a/D:/x", "error: invalid relative file path"},
        {"a\\D:x", "error: invalid relative file path"},
        {"a/b/z:", "error: invalid relative file path"},
        {"a/1:/x", "data/Velune/files/data/a/1:/x"},
        {std::string_view("a\0b", 3), "error: invalid relative file path"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        EXPECT_EQ(resolve("DATA", c.path), c.expected);
    }
}

// Only DOCUMENTS, EXTERNAL and EXTERNAL_STORAGE map a first component of exactly "downloads". E
// already holds "show", so show paths resolve into that earlier folder. "other" is absent there
// and goes to the current folder D.
TEST_F(Directories, DownloadsGoToTheDownloadFoldersUnderThreeNamesOnly) {
    const fs::path chosen = dir.path() / "D";
    const fs::path earlier = dir.path() / "E";
    {
        auto locked = preferences.lock();
        locked.value().current = chosen;
        locked.value().previous = {earlier};
    }
    fs::create_directories(earlier / "show");
    EXPECT_EQ(resolve("DOCUMENTS", "downloads/show/1.mp4"), "E/show/1.mp4");
    EXPECT_EQ(resolve("EXTERNAL", "downloads\\show\\1.mp4"), "E/show/1.mp4");
    EXPECT_EQ(resolve("EXTERNAL_STORAGE", "downloads/other/1.mp4"), "D/other/1.mp4");
    EXPECT_EQ(resolve("DOCUMENTS", "downloads"), "D");
    EXPECT_EQ(resolve("DOCUMENTS", "/downloads/x"), "D/x");
    // The downloads mapping still applies the relative-path rules to the rest of the path.
    EXPECT_EQ(resolve("DOCUMENTS", "downloads/C:/x"), "error: invalid relative file path");
    // Not mapped: another directory, another spelling, a longer first component.
    EXPECT_EQ(resolve("DATA", "downloads/x"), "data/Velune/files/data/downloads/x");
    EXPECT_EQ(resolve("CACHE", "downloads/x"), "local/Velune/files/cache/downloads/x");
    EXPECT_EQ(resolve("DOCUMENTS", "Downloads/x"), "data/Velune/files/documents/Downloads/x");
    EXPECT_EQ(resolve("DOCUMENTS", "downloadsx"), "data/Velune/files/documents/downloadsx");
}

TEST_F(Directories, AnUnknownRootIsReported) {
    // A failing local root only breaks the local-side names; DATA still resolves from the data
    // root.
    facts.folders.local_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("no local folder"));
    };
    EXPECT_EQ(resolve("CACHE", "a"), "error: failed to resolve app directory: no local folder");
    EXPECT_EQ(resolve("DATA", "a"), "data/Velune/files/data/a");
}

TEST_F(Directories, PathOptionNeedsAStringPath) {
    // A missing or non-string path is refused. A non-string directory counts as no directory, so
    // DATA applies. "//" normalises to nothing, which sets empty and resolves to the folder
    // itself.
    EXPECT_EQ(resolve_path_option(folders, Json::array()).error(), "missing path");
    EXPECT_EQ(resolve_path_option(folders, Json{{"path", 3}}).error(), "missing path");
    auto option = resolve_path_option(folders, Json{{"path", "a"}, {"directory", 7}});
    ASSERT_TRUE(option);
    EXPECT_EQ(option->resolved, data() / "Velune/files/data/a");
    EXPECT_FALSE(option->empty);
    auto whole = resolve_path_option(folders, Json{{"path", "//"}, {"directory", "CACHE"}});
    ASSERT_TRUE(whole);
    EXPECT_TRUE(whole->empty);
    EXPECT_EQ(whole->resolved, local() / "Velune/files/cache");
}

TEST(FileUri, BothPathStyles) {
    struct Case {
        std::string_view path;
        PathStyle style;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\Users\\x\\a b.txt", PathStyle::Windows, "file:///C:/Users/x/a%20b.txt"},
        {"C:/Users/x/#1.mp4", PathStyle::Windows, "file:///C:/Users/x/%231.mp4"},
        {"C:\\", PathStyle::Windows, "file:///C:/"},
        {"\\\\server\\share\\x", PathStyle::Windows, "file://server/share/x"},
        {"D:\\Media\\Quillo下载\\a?{}`<>\"%.mp4", PathStyle::Windows,
         "file:///D:/Media/Quillo%E4%B8%8B%E8%BD%BD/a%3F%7B%7D%60%3C%3E%22%25.mp4"},
        {"relative\\x", PathStyle::Windows, "error"},
        {"\\\\?\\C:\\x", PathStyle::Windows, "error"},
        {"C:x", PathStyle::Windows, "error"},
        {"/home/u/a b/c#d", PathStyle::Posix, "file:///home/u/a%20b/c%23d"},
        {"/home//u/", PathStyle::Posix, "file:///home/u"},
        {"/", PathStyle::Posix, "file:///"},
        {"/a\\b", PathStyle::Posix, "file:///a%5Cb"},
        {"relative", PathStyle::Posix, "error"},
        {"/bad\xff", PathStyle::Posix, "error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.path));
        auto uri = file_uri_from_text(c.path, c.style);
        EXPECT_EQ(uri ? *uri : "error", c.expected);
        if (!uri) {
            EXPECT_EQ(uri.error(), "failed to create file URI");
        }
    }
}

TEST_F(Directories, FreeSpaceCheck) {
    const fs::path file = dir.path() / "a.bin";
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t available;
        std::uint64_t bytes;
        bool allowed;
    };
    // A download is allowed when available >= bytes + kFreeSpaceReserve: reserve+100 against 100
    // passes, reserve+99 fails. 31 MiB is refused even for one byte, so the reserve is at least 31
    // MiB. For kMax the sum saturates at kMax, which kMax-1 does not cover.
    const Case cases[] = {
        {kFreeSpaceReserve + 100, 100, true},
        {kFreeSpaceReserve + 99, 100, false},
        {31ull * 1024 * 1024, 1, false},
        {kMax - 1, kMax, false},  // the requirement saturates instead of wrapping
        {kMax, kMax - kFreeSpaceReserve, true},
    };
    for (const auto& c : cases) {
        // Each case sets the faked volume's available bytes before the check.
        fake_volume(c.available);
        auto checked = validate_download_directory(folders, file, c.bytes);
        EXPECT_EQ(checked.has_value(), c.allowed) << c.available << " " << c.bytes;
        if (!checked) {
            EXPECT_EQ(checked.error(), std::string(kInsufficientSpace));
        }
    }
    // Neither a bare relative name nor the root offers a parent folder to check.
    EXPECT_EQ(validate_download_directory(folders, "a.bin", 0).error(), "invalid download directory");
    EXPECT_EQ(validate_download_directory(folders, "/", 0).error(), "invalid download directory");
    // With the real volume query, a missing parent folder surfaces the OS error text unchanged.
    folders.volume = volume_figures;
    EXPECT_EQ(validate_download_directory(folders, dir.path() / "missing" / "a.bin", 0).error(),
              "No such file or directory (os error 2)");
}

TEST_F(Directories, VolumeFiguresOfARealFolder) {
    // Reads the disk holding the fixture folder; the test expects free and available to agree
    // there.
    auto figures = volume_figures(dir.path());
    ASSERT_TRUE(figures);
    EXPECT_GT(figures->total, 0u);
    EXPECT_EQ(figures->free, figures->available);
    EXPECT_LE(figures->available, figures->total);
}

// Only the mapped Velune/files folders and the download folders count. The network state file, the
// image cache and the preferences file stay hidden, even when reached through ".." from an exposed
// folder.
TEST_F(Directories, OnlyTheMappedFoldersAreExposed) {
    put_file(data() / "Velune/files/documents/a.txt", "a");
    put_file(data() / "Velune/desktop-network-state.json", "{}");
    put_file(downloads() / "show/1.mp4", "v");
    put_file(local() / "Velune/images/k.img", "i");
    EXPECT_TRUE(is_exposed_path(folders, data() / "Velune/files/documents/a.txt"));
    EXPECT_TRUE(is_exposed_path(folders, downloads() / "show/1.mp4"));
    EXPECT_FALSE(is_exposed_path(folders, data() / "Velune/desktop-network-state.json"));
    EXPECT_FALSE(is_exposed_path(folders, local() / "Velune/images/k.img"));
    EXPECT_FALSE(is_exposed_path(folders, data() / "desktop-preferences.json"));
    EXPECT_FALSE(is_exposed_path(folders, downloads() / "../desktop-network-state.json"));
    // A link inside an exposed folder that leads out of it is judged by where it leads.
    fs::create_directories(downloads());
    fs::create_symlink(data() / "Velune/desktop-network-state.json", downloads() / "link");
    EXPECT_FALSE(is_exposed_path(folders, downloads() / "link"));
}

}  // namespace
}  // namespace zephra_desktop::downloads
