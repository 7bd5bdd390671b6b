#include "support/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string text_of(const fs::path& path) {
    auto bytes = read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? std::string(as_text(*bytes)) : std::string();
}

TEST(Files, DescribesOsErrorsWithTheirNumber) {
    EXPECT_EQ(describe_os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(describe_os_error(EISDIR), "Is a directory (os error 21)");
}

TEST(Files, ReadsWholeFilesAndReportsThePathFreeSystemText) {
    TempDir dir;
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    put(dir / "big", big);
    EXPECT_EQ(text_of(dir / "big"), big);
    put(dir / "empty", "");
    EXPECT_EQ(text_of(dir / "empty"), "");

    EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(Files, ReplacesTheFileWholeWithExactlyTheGivenMode) {
    TempDir dir;
    const fs::path target = dir / "state.json";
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
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A new file, the default mode, and a stale temporary from an earlier crash overwritten.
    put(dir / "prefs.pending", "stale stale stale");
    previous = ::umask(0);
    ASSERT_TRUE(write_file_atomically(dir / "prefs.json", "prefs.pending", as_bytes("{}")).has_value());
    ::umask(previous);
    EXPECT_EQ(text_of(dir / "prefs.json"), "{}");
    ASSERT_EQ(::stat((dir / "prefs.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(dir / "prefs.pending"));

    ASSERT_TRUE(
        write_file_atomically(dir / "secret", "secret.tmp", as_bytes("x"), fs::perms(0600)).has_value());
    ASSERT_EQ(::stat((dir / "secret").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
}

TEST(Files, FailedReplacementKeepsTheOldFileAndLeavesNoTemporary) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    put(target, "old");

    // A folder where the temporary should go: it cannot be opened as a file, and is not ours to remove.
    fs::create_directory(dir / "state.pending");
    auto blocked = write_file_atomically(target, "state.pending", as_bytes("new"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
    EXPECT_EQ(text_of(target), "old");
    EXPECT_TRUE(fs::is_directory(dir / "state.pending"));

    // A non-empty folder at the destination: the rename fails after the temporary was written.
    const fs::path folder_target = dir / "taken";
    fs::create_directory(folder_target);
    put(folder_target / "inside", "kept");
    auto renamed = write_file_atomically(folder_target, "taken.pending", as_bytes("new"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "taken.pending"));
    EXPECT_EQ(text_of(folder_target / "inside"), "kept");

    // A missing folder.
    auto missing = write_file_atomically(dir / "nope" / "state.json", "state.pending", as_bytes("x"));
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Files, ReadsRegularFilesIntoPagesPieceByPiece) {
    TempDir dir;
    struct Case {
        std::string name;
        std::size_t size;
    };
    // Empty, less than a page, and large enough for huge pages and several pieces.
    for (const Case& c : {Case{"empty", 0}, Case{"small", 3000}, Case{"large", (5u << 20) + 123}}) {
        std::string contents(c.size, '\0');
        for (std::size_t i = 0; i < contents.size(); ++i)
            contents[i] = static_cast<char>(i * 31 + i / 4096);
        put(dir / c.name, contents);
        std::string pieces;
        std::size_t piece_count = 0;
        auto read = read_regular_file(dir / c.name, [&](ByteView piece) {
            pieces.append(as_text(piece));
            ++piece_count;
        });
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(read->size(), c.size) << c.name;
        EXPECT_TRUE(as_text(read->view()) == contents) << c.name;
        EXPECT_TRUE(pieces == contents) << c.name << ": the pieces are the file, in order";
        if (c.size > (1u << 20)) {
            EXPECT_GT(piece_count, 1u) << c.name;
        }
    }

    // A file longer than its size says (the kernel's own files say 0) is read to its end, and the
    // pieces past that size are handed on too.
    std::string pieces;
    auto version = read_regular_file("/proc/version", [&](ByteView piece) { pieces.append(as_text(piece)); });
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_FALSE(version->empty());
    EXPECT_EQ(as_text(version->view()), as_text(read_file("/proc/version").value()));
    EXPECT_EQ(pieces, as_text(version->view()));
}

TEST(Files, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    // Nobody writes to this FIFO: a blocking open or read would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir / "fifo").error(), "not a regular file");
    EXPECT_EQ(read_regular_file("/dev/zero").error(), "not a regular file");
    EXPECT_EQ(read_regular_file(dir.path()).error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_regular_file(dir / "missing").error(), "No such file or directory (os error 2)");
}

TEST(Files, PageBufferKeepsWhatIsWrittenWhilePagesArePopulated) {
    PageBuffer buffer((12u << 20) + 5);
    ASSERT_EQ(buffer.size(), (12u << 20) + 5);
    {
        // The population runs beside the writes and must never overwrite them.
        std::jthread populate = buffer.populate_in_background();
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer.data()[i] = static_cast<std::uint8_t>(i % 251);
    }
    for (std::size_t i = 0; i < buffer.size(); i += 997)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>(i % 251)) << i;

    // Trimmed to a range that starts and ends inside pages: the range stays, the rest goes.
    const std::size_t offset = (3u << 20) + 77;
    const std::size_t length = (4u << 20) + 1000;
    buffer.keep_only(offset, length);
    ASSERT_EQ(buffer.size(), length);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>((offset + i) % 251)) << i;

    PageBuffer moved = std::move(buffer);
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.size(), length);
    moved.keep_only(0, 0);
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace zephra_desktop::support
