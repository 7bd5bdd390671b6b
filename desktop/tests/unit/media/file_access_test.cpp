/*
 * Tests the media file gate. resolve_file_param turns a file parameter into a local path under
 * Windows or POSIX rules, asking a PathExists callback which spelling exists. parse_range_header
 * reads a byte range against a file size, and file_content_type picks a media type by extension.
 * open_served_file and FileGate open a file only when its real location lies inside an allowed
 * folder and it is not a private file. The fixture builds a temporary tree and wires FileAccess's
 * two callbacks to it, and the FileGate test drives an injected clock.
 */
#include "media/file_access.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "support/temp_dir.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;

TEST(ResolveFileParam, WindowsRules) {
    const std::set<std::string> existing = {"C:/My Videos/a.mp4", "D:/x%20y/b.mp4", "D:/x y/b.mp4"};
    const PathExists exists = [&](const std::string& path) { return existing.contains(path); };
    struct Case {
        std::string_view text, expected;
    };
    const Case cases[] = {
        {"file:///C:/My%20Videos/a.mp4", "C:\\My Videos\\a.mp4"},
        {"file://localhost/C:/My%20Videos/a.mp4", "C:\\My Videos\\a.mp4"},
        {"file:///c%3A/a.mp4", "c:\\a.mp4"},
        {"file://server/share/a.mp4", "\\\\server\\share\\a.mp4"},
        {"/C:/My Videos/a.mp4", "C:/My Videos/a.mp4"},
        {"C:/My%20Videos/a.mp4", "C:/My Videos/a.mp4"},  // only the decoded path exists
        {"D:/x%20y/b.mp4", "D:/x%20y/b.mp4"},            // the literal path exists
        {"E:/n%20o/c.mp4", "E:/n%20o/c.mp4"},            // neither exists
        {"file:///home/a.mp4", "/home/a.mp4"},           // no drive: the text without "file://"
        {"a.mp4", "a.mp4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_file_param(c.text, PathStyle::Windows, exists), c.expected) << c.text;
}

TEST(ResolveFileParam, PosixRules) {
    const std::set<std::string> existing = {"/dl/my show/a.mp4"};
    const PathExists exists = [&](const std::string& path) { return existing.contains(path); };
    struct Case {
        std::string_view text, expected;
    };
    // Under POSIX a host other than localhost becomes a leading "//", and "/C:/x" is an ordinary
    // path. "/dl/none%20here.mp4" stays as written because neither spelling exists.
    const Case cases[] = {
        {"file:///dl/my%20show/a.mp4", "/dl/my show/a.mp4"},
        {"file://localhost/dl/a.mp4", "/dl/a.mp4"},
        {"file://server/share/a.mp4", "//server/share/a.mp4"},
        {"/dl/my%20show/a.mp4", "/dl/my show/a.mp4"},
        {"/dl/none%20here.mp4", "/dl/none%20here.mp4"},
        {"/C:/x", "/C:/x"},
        {"a.mp4", "a.mp4"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(resolve_file_param(c.text, PathStyle::Posix, exists), c.expected) << c.text;
}

TEST(ParseRangeHeader, TableAgainstAThousandBytes) {
    using Range = std::optional<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        std::optional<std::string_view> value;
        Range expected;
    };
    // Against 1000 bytes the end is clamped to 999, and an open end means the last byte. Several
    // ranges give the whole file. These all give nullopt: an absent header, a start at or past the
    // size, a start after the end, a suffix range, a capitalized unit, a blank, an overflowing
    // number or a missing dash. "+5" is read as 5.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"bytes=0-", std::pair{0ull, 999ull}},
        {"bytes=500-2000", std::pair{500ull, 999ull}},
        {"bytes=999-", std::pair{999ull, 999ull}},
        {"bytes=+5-9", std::pair{5ull, 9ull}},
        {"bytes=0-99,200-299", std::pair{0ull, 999ull}},
        {"bytes=1000-", std::nullopt},
        {"bytes=600-500", std::nullopt},
        {"bytes=-100", std::nullopt},
        {"Bytes=0-10", std::nullopt},
        {"bytes= 5-10", std::nullopt},
        {"bytes=99999999999999999999-", std::nullopt},
        {"bytes=5", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse_range_header(c.value, 1000), c.expected) << c.value.value_or("(none)");
    // With size zero, "bytes=0-" still yields the pair 0,0 rather than nullopt.
    EXPECT_EQ(parse_range_header("bytes=0-", 0), (Range{std::pair{0ull, 0ull}}));
}

TEST(FileContentType, MediaRowsOfTheRoute) {
    struct Case {
        std::string_view path, type;
    };
    // Extensions match case-insensitively. Unlisted extensions, a name that is only ".m3u8", and
    // names without an extension fall back to octet-stream.
    const Case cases[] = {
        {"/a/x.ts", "video/vnd.dlna.mpeg-tts"},
        {"/a/x.MP4", "video/mp4"},
        {"/a/x.m4v", "video/x-m4v"},
        {"/a/x.aac", "audio/aac"},
        {"/a/x.m4a", "audio/m4a"},
        {"/a/x.mp3", "audio/mpeg"},
        {"/a/x.vtt", "text/vtt"},
        {"/a/x.jpeg", "image/jpeg"},
        {"/a/x.png", "image/png"},
        {"/a/x.webp", "image/webp"},
        {"/a/x.m4s", "application/octet-stream"},
        {"/a/x.key", "application/octet-stream"},
        {"/a/.m3u8", "application/octet-stream"},
        {"/a/noext", "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(file_content_type(c.path, PathStyle::Posix), c.type) << c.path;
    // Under Windows rules a dot in a folder name is not taken as the file's extension.
    EXPECT_EQ(file_content_type("C:\\a.b\\x", PathStyle::Windows), "application/octet-stream");
}

// Builds downloads/show/a.ts with seven bytes, a second allowed folder holding the private state
// file, and a separate outside folder. Tests may replace the callbacks after SetUp, since each
// open call uses what access_ holds then.
class ServedFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(allowed_ / "show");
        fs::create_directories(state_);
        write(allowed_ / "show" / "a.ts", "segment");
        write(outside_.path() / "secret.txt", "secret");
        write(state_ / "desktop-network-state.json", "{}");
        // The state file lies inside the allowed state_ folder yet is private, so being in an
        // allowed folder is not enough.
        access_.allowed_folders = [this] { return std::vector<fs::path>{allowed_, state_}; };
        access_.private_paths = [this] {
            return std::vector<fs::path>{state_ / "desktop-network-state.json"};
        };
    }
    static void write(const fs::path& path, std::string_view text) { std::ofstream(path) << text; }

    testing::TempDir root_;
    testing::TempDir outside_;
    // These are built from root_ in declaration order, so root_ must stay declared before them.
    fs::path allowed_ = root_ / "downloads";
    fs::path state_ = root_ / "Velune";
    FileAccess access_;
};

TEST_F(ServedFileTest, ServesRegularFilesInsideAllowedFolders) {
    auto file = open_served_file((allowed_ / "show" / "a.ts").string(), access_);
    ASSERT_TRUE(file.has_value());
    // Seven is the length of "segment" written in SetUp.
    EXPECT_EQ(file->size(), 7u);
    // A ".." that leads back into the allowed folder is accepted.
    EXPECT_TRUE(open_served_file((allowed_ / "show" / ".." / "show" / "a.ts").string(), access_).has_value());
}

// The allowed folder may itself be a link, and a link elsewhere may lead into it: what counts is
// where the file really is.
TEST_F(ServedFileTest, FoldersAndPathsAreComparedWithTheirLinksResolved) {
    testing::TempDir links;
    fs::create_directory_symlink(allowed_, links.path() / "via-link");
    fs::create_directory_symlink(outside_.path(), links.path() / "outside-link");
    access_.allowed_folders = [&] { return std::vector<fs::path>{links.path() / "via-link"}; };
    EXPECT_TRUE(open_served_file((allowed_ / "show" / "a.ts").string(), access_).has_value());
    EXPECT_TRUE(
        open_served_file((links.path() / "via-link" / "show" / "a.ts").string(), access_).has_value());
    // A path through a link to the outside folder is refused, though it starts outside every
    // allowed folder's link.
    EXPECT_FALSE(
        open_served_file((links.path() / "outside-link" / "secret.txt").string(), access_).has_value());
    EXPECT_FALSE(open_served_file((outside_.path() / "secret.txt").string(), access_).has_value());
}

TEST_F(ServedFileTest, RefusesEverythingElse) {
    // The refused list includes a hard link and a symlink to the private file, so the check goes
    // by the file reached rather than its name. It also includes ".." after a regular file, paths
    // and links leading outside, a pipe, a directory, the private file, a device, network paths in
    // both slash styles, a missing file and an empty path.
    fs::create_symlink(outside_.path() / "secret.txt", allowed_ / "link.txt");
    // mkfifo makes a named pipe, which is not a regular file.
    ASSERT_EQ(::mkfifo((allowed_ / "pipe.ts").c_str(), 0600), 0);
    // The program's own file under other names in an allowed folder.
    fs::create_hard_link(state_ / "desktop-network-state.json", allowed_ / "state-copy.json");
    fs::create_symlink(state_ / "desktop-network-state.json", allowed_ / "state-link.json");
    const std::string refused[] = {
        (allowed_ / "state-copy.json").string(),
        (allowed_ / "state-link.json").string(),
        (allowed_ / "show" / "a.ts" / ".." / "a.ts").string(),
        (outside_.path() / "secret.txt").string(),
        (allowed_ / ".." / ".." / outside_.path().filename() / "secret.txt").string(),
        (allowed_ / "link.txt").string(),
        (allowed_ / "pipe.ts").string(),
        (allowed_ / "show").string(),
        (state_ / "desktop-network-state.json").string(),
        "/dev/zero",
        "//server/share/a.ts",
        "\\\\server\\share\\a.ts",
        (allowed_ / "missing.ts").string(),
        "",
    };
    for (const std::string& path : refused)
        EXPECT_FALSE(open_served_file(path, access_).has_value()) << path;
}

// Files are reopened through the process's own descriptor folder; a forked child must use its own,
// not the one its parent kept.
TEST_F(ServedFileTest, AForkedChildOpensItsOwnFiles) {
    const std::string path = (allowed_ / "show" / "a.ts").string();
    ASSERT_TRUE(open_served_file(path, access_).has_value());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto file = open_served_file(path, access_);
        // The child reads through its own descriptor and exits 0 only on the seven expected bytes.
        // _exit skips the exit handlers and stream flushing inherited from the parent's test
        // runner.
        char buffer[16];
        const bool read = file && ::read(file->fd(), buffer, sizeof buffer) == 7 &&
                          std::string_view(buffer, 7) == "segment";
        ::_exit(read ? 0 : 1);
    }
    // The parent's verdict rests solely on the child's exit status.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The gate keeps the folder list and its resolved forms for a while. A folder that stopped being an
// allowed folder's real location is served from only until that time has passed, and a place that
// became one is served from at once.
TEST_F(ServedFileTest, KeptFolderFormsNeitherOutliveTheirTimeNorKeepNewPlacesOut) {
    testing::TempDir links;
    const fs::path exposed = links.path() / "exposed";
    fs::create_directory_symlink(allowed_, exposed);
    std::vector<fs::path> folders{exposed};
    access_.allowed_folders = [&] { return folders; };
    auto repoint = [&](const fs::path& target) {
        fs::remove(exposed);
        fs::create_directory_symlink(target, exposed);
    };
    FileGate::Clock::time_point now{};
    // The gate keeps its forms for one second and reads time from now, so the test moves time by
    // hand.
    FileGate gate(access_, std::chrono::seconds(1), [&] { return now; });
    const std::string old_file = (allowed_ / "show" / "a.ts").string();
    const std::string new_file = (outside_.path() / "secret.txt").string();

    // The first open builds the kept forms at time zero; then the link is pointed outside.
    ASSERT_TRUE(gate.open(old_file).has_value());
    repoint(outside_.path());
    // At 900 ms the kept forms still name the old real location. At 1100 ms they have expired, so
    // old_file is refused and the renewed forms admit the outside file.
    now += std::chrono::milliseconds(900);
    EXPECT_TRUE(gate.open(old_file).has_value());  // still within the kept time
    now += std::chrono::milliseconds(200);
    EXPECT_FALSE(gate.open(old_file).has_value());
    EXPECT_TRUE(gate.open(new_file).has_value());

    // Re-pointed back and asked at once: the kept forms name the other place, and are renewed.
    repoint(allowed_);
    EXPECT_TRUE(gate.open(old_file).has_value());
    EXPECT_TRUE(gate.open((exposed / "show" / "a.ts").string()).has_value());
    EXPECT_FALSE(gate.open(new_file).has_value());

    // A private file made after the forms were: known by where it would be made.
    const fs::path temporary = allowed_ / "state.tmp";
    access_.private_paths = [&] { return std::vector<fs::path>{temporary}; };
    // A second gate builds its forms while the new private path does not yet exist.
    FileGate saving(access_, std::chrono::seconds(1), [&] { return now; });
    ASSERT_TRUE(saving.open(old_file).has_value());
    write(temporary, "{}");
    // The file is refused by its own path and through the link into the allowed folder.
    EXPECT_FALSE(saving.open(temporary.string()).has_value());
    EXPECT_FALSE(saving.open((exposed / "state.tmp").string()).has_value());

    // The list itself is kept as long: a folder that left it is still served from until then, one
    // that joined it is served from at once (and the renewed forms drop the other).
    folders = {outside_.path()};
    EXPECT_TRUE(gate.open(old_file).has_value());
    EXPECT_TRUE(gate.open(new_file).has_value());
    EXPECT_FALSE(gate.open(old_file).has_value());
}

}  // namespace
}  // namespace zephra_desktop::media
