/*
 * Tests write_file_atomically, which writes the bytes under a temporary name in the target's
 * folder and renames that file over the target, replacing it whole. The tests check that the
 * resulting mode is exactly the requested one whatever the umask, and that a failure keeps the old
 * file and leaves no temporary of its own. They also check that a link planted at the temporary
 * name is never followed, and that a failed folder flush after the rename is only logged as a
 * warning. The folder flush is swapped in through set_folder_flush_for_testing, and the warning is
 * captured by registering a logger under the name the writer logs to.
 */
#include "support/atomic_file.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>

#include "support/temp_dir.h"
#include "unit/support/file_helpers.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::TempDir;
using testing::text_of;

TEST(AtomicFile, ReplacesTheFileWholeWithExactlyTheGivenMode) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    // The old content is longer than the new, so any leftover tail would show up in the text
    // check.
    put(target, "old contents that are longer than the new ones");
    ::chmod(target.c_str(), 0644);

    mode_t previous = ::umask(0077);  // must neither narrow nor widen the requested mode
    auto written = write_file_atomically(target, "state.pending", as_bytes("new"), fs::perms(0640));
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(text_of(target), "new");
    EXPECT_FALSE(fs::exists(dir / "state.pending"));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // The result is exactly 0640: neither the old 0644 nor the 0600 that the 0077 umask would
    // give.
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A new file, the default mode, and a stale temporary from an earlier crash overwritten.
    put(dir / "prefs.pending", "stale stale stale");
    // With the umask cleared, the default mode is 0644.
    previous = ::umask(0);
    ASSERT_TRUE(write_file_atomically(dir / "prefs.json", "prefs.pending", as_bytes("{}")).has_value());
    ::umask(previous);
    EXPECT_EQ(text_of(dir / "prefs.json"), "{}");
    ASSERT_EQ(::stat((dir / "prefs.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir / "prefs.pending"));

    // A narrower requested mode is kept as given too.
    ASSERT_TRUE(
        write_file_atomically(dir / "secret", "secret.tmp", as_bytes("x"), fs::perms(0600)).has_value());
    ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(AtomicFile, FailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    put(target, "old");

    // A folder where the temporary should go: it cannot be opened as a file, and is not ours to remove.
    fs::create_directory(dir / "state.pending");
    auto blocked = write_file_atomically(target, "state.pending", as_bytes("new"));
    ASSERT_FALSE(blocked.has_value());
    // Errors read as the system's error text followed by "(os error N)" with the errno value.
    EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
    EXPECT_EQ(text_of(target), "old");
    EXPECT_TRUE(fs::is_directory(dir / "state.pending"));

    // A non-empty folder at the destination: the rename fails after the temporary was written.
    const fs::path folder_target = dir / "taken";
    fs::create_directory(folder_target);
    put(folder_target / "inside", "kept");
    // A file cannot be renamed over a non-empty folder. The temporary written before the rename is
    // removed, and the folder's content stays.
    auto renamed = write_file_atomically(folder_target, "taken.pending", as_bytes("new"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "taken.pending"));
    EXPECT_EQ(text_of(folder_target / "inside"), "kept");

    // A missing folder.
    auto missing = write_file_atomically(dir / "nope" / "state.json", "state.pending", as_bytes("x"));
    // A missing parent folder fails at the first step, with the not-found error.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// A link planted at the temporary name is removed, never followed: its target keeps its content and
// mode, and the real file becomes a plain file.
TEST(AtomicFile, ReplacementNeverFollowsALinkAtTheTemporaryName) {
    struct Case {
        std::string_view file;
        std::string_view temp;
        fs::perms mode;
        Flush flush;
    };
    const Case cases[] = {
        {"state.json", "state.pending", fs::perms(0600), Flush::ToDisk},
        {"desktop-preferences.json", "desktop-preferences.pending", fs::perms(0600), Flush::ToDisk},
        {"desktop-network-state.json", "desktop-network-state.json.tmp", fs::perms(0600), Flush::None},
        {"resource.pak.staged", "resource.pak.pending", fs::perms(0644), Flush::ToDisk},
        {"manifest.json.staged", "manifest.json.pending", fs::perms(0644), Flush::ToDisk},
    };
    for (const auto& c : cases) {
        TempDir dir;
        TempDir elsewhere;
        const fs::path victim = elsewhere / "victim";
        put(victim, "precious");
        ::chmod(victim.c_str(), 0640);
        // If the writer followed this link, it would overwrite victim's content and mode.
        fs::create_symlink(victim, dir / c.temp);
        // A dangling link must not create its target either.
        fs::create_symlink(elsewhere / "created", dir / (std::string(c.temp) + ".x"));

        auto written = write_file_atomically(dir / c.file, c.temp, as_bytes("new"), c.mode, c.flush);
        ASSERT_TRUE(written.has_value()) << c.temp << ": " << written.error();
        EXPECT_EQ(text_of(victim), "precious") << c.temp;
        EXPECT_EQ(mode_of(victim), 0640u) << c.temp;
        // symlink_status inspects the entry itself, so a link left at the target name would fail
        // this check.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file))) << c.temp;
        EXPECT_EQ(text_of(dir / c.file), "new") << c.temp;
        EXPECT_EQ(mode_of(dir / c.file), static_cast<mode_t>(c.mode)) << c.temp;
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.temp))) << c.temp;

        // The ".x" link points at a path that does not exist. Opening it with create would make
        // elsewhere/created appear.
        auto dangling = write_file_atomically(dir / "other", std::string(c.temp) + ".x", as_bytes("y"));
        ASSERT_TRUE(dangling.has_value()) << dangling.error();
        EXPECT_FALSE(fs::exists(elsewhere / "created")) << c.temp;
    }
}

// Replaces the folder flush and fails with EIO, whose text appears in the expected warning.
int failing_flush(int) {
    errno = EIO;
    return -1;
}

TEST(AtomicFile, AFailedFolderFlushAfterTheRenameStillCountsAsWritten) {
    TempDir dir;
    put(dir / "state.json", "old");
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    // An eight-record ring buffer is attached to a logger registered as zephra_desktop::files, so
    // the warning written under that name can be read back.
    spdlog::register_logger(std::make_shared<spdlog::logger>("zephra_desktop::files", sink));
    set_folder_flush_for_testing(&failing_flush);
    auto written = write_file_atomically(dir / "state.json", "state.pending", as_bytes("new"));
    // The hook and the logger are reset before any ASSERT, which would return early and leave them
    // in place for later tests.
    set_folder_flush_for_testing(nullptr);
    spdlog::drop("zephra_desktop::files");
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(text_of(dir / "state.json"), "new");
    auto records = sink->last_formatted();
    // Exactly one record is logged: the flush failure, with the folder and the replaced file's
    // name.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("[warning] failed to flush folder " + dir.path().string() +
                              " after replacing state.json: Input/output error (os error 5)"),
              std::string::npos)
        << records[0];
}

}  // namespace
}  // namespace zephra_desktop::support
