/*
 * Exercises the file helpers against real files in temporary folders: whole and bounded reads,
 * atomic replacement through a named temporary with an exact mode, private folder creation,
 * piecewise reads, and the page buffer. Error texts are compared as whole strings, so the form
 * "system message (os error N)" is part of what these tests hold. Some tests change process-wide
 * state (the umask, a registered logger, the folder flush hook) and set it back within the same
 * test, so later tests see the defaults.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "support/temp_dir.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Binary mode keeps every byte, NUL included. The stream is a temporary, so it is flushed and
// closed at the end of this statement, before any later line reads the file.
void put(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A failed read is recorded as a test failure and gives an empty string, so the caller's own
// comparison fails too and the test does not crash.
std::string text_of(const fs::path& path) {
    auto bytes = read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? std::string(as_text(*bytes)) : std::string();
}

// The text is the system's message followed by the error number in parentheses, as read_file and
// the other helpers report it.
TEST(Files, DescribesOsErrorsWithTheirNumber) {
    EXPECT_EQ(describe_os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(describe_os_error(EISDIR), "Is a directory (os error 21)");
}

TEST(Files, ReadsWholeFilesAndReportsThePathFreeSystemText) {
    TempDir dir;
    // 200000 bytes of i * 7 cut to a char. Since 7 is odd the bytes cycle through all 256 values,
    // NUL included, so the read must be binary-exact.
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7);
    put(dir / "big", big);
    EXPECT_EQ(text_of(dir / "big"), big);
    put(dir / "empty", "");
    EXPECT_EQ(text_of(dir / "empty"), "");

    // The error carries no path, only the system text and its number.
    EXPECT_EQ(read_file(dir / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(dir.path()).error(), "Is a directory (os error 21)");
}

TEST(Files, ReplacesTheFileWholeWithExactlyTheGivenMode) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    put(target, "old contents that are longer than the new ones");
    ::chmod(target.c_str(), 0644);

    // With umask 0077, a mode taken only from open's mode argument would lose the group read bit
    // of 0640. The check below proves the helper sets the mode outright.
    mode_t previous = ::umask(0077);  // must neither narrow nor widen the requested mode
    // The second argument is a bare name for the temporary, created beside the target, as the
    // check of dir / "state.pending" shows.
    auto written = write_file_atomically(target, "state.pending", as_bytes("new"), fs::perms(0640));
    ::umask(previous);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(text_of(target), "new");
    // On success the temporary name is gone, because it was renamed over the target.
    EXPECT_FALSE(fs::exists(dir / "state.pending"));
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    // A new file, the default mode, and a stale temporary from an earlier crash overwritten.
    put(dir / "prefs.pending", "stale stale stale");
    // With umask 0, the default mode shows as the helper sets it: 0644, as checked below.
    previous = ::umask(0);
    // The stale temporary is longer than "{}", so the exact content check also proves it was
    // truncated rather than partly overwritten.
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
    // Opening a directory as the temporary fails with EISDIR. The old target is untouched, and the
    // directory, which the helper did not create, stays.
    auto blocked = write_file_atomically(target, "state.pending", as_bytes("new"));
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), "Is a directory (os error 21)");
    EXPECT_EQ(text_of(target), "old");
    EXPECT_TRUE(fs::is_directory(dir / "state.pending"));

    // A non-empty folder at the destination: the rename fails after the temporary was written.
    const fs::path folder_target = dir / "taken";
    fs::create_directory(folder_target);
    put(folder_target / "inside", "kept");
    // rename of a file over a non-empty directory fails with EISDIR. The temporary already written
    // is removed, and the directory's content is kept.
    auto renamed = write_file_atomically(folder_target, "taken.pending", as_bytes("new"));
    ASSERT_FALSE(renamed.has_value());
    EXPECT_EQ(renamed.error(), "Is a directory (os error 21)");
    EXPECT_FALSE(fs::exists(dir / "taken.pending"));
    EXPECT_EQ(text_of(folder_target / "inside"), "kept");

    // A missing folder.
    auto missing = write_file_atomically(dir / "nope" / "state.json", "state.pending", as_bytes("x"));
    // A missing parent folder fails at the first step with ENOENT.
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// lstat reports the entry itself, so a symlink's own bits are returned, not its target's. The
// 07777 mask keeps the permission bits plus the setuid, setgid and sticky bits.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Files, BoundedReadsTakeOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    put(dir / "exact", std::string(1000, 'x'));
    // A limit equal to the file size is accepted. One byte over, below, is TooLarge, which counts
    // as invalid content rather than a system failure.
    auto exact = read_bounded_file(dir / "exact", 1000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 1000u);
    // A capacity under 2000 shows the buffer is sized from the file's 1000 bytes, not grown far
    // past them.
    EXPECT_LT(exact->capacity(), 2000u) << "the buffer fits what the file holds";

    auto over = read_bounded_file(dir / "exact", 999);
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().kind, ReadFailure::Kind::TooLarge);
    EXPECT_TRUE(over.error().invalid_content());

    // A sparse file claiming 100 GB is refused from its size, without a buffer of that size.
    const fs::path sparse = dir / "sparse";
    {
        int fd = ::open(sparse.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate makes a sparse file: stat reports 100 GB while almost no disk is used, so only
        // a check of the size before any allocation can refuse it cheaply.
        ASSERT_EQ(::ftruncate(fd, 100'000'000'000LL), 0);
        ::close(fd);
    }
    auto huge = read_bounded_file(sparse, 1024 * 1024);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, ReadFailure::Kind::TooLarge);
    // read_file applies kDefaultReadLimit and turns TooLarge into the text "file is larger than N
    // bytes".
    EXPECT_EQ(read_file(sparse).error(),
              "file is larger than " + std::to_string(kDefaultReadLimit) + " bytes");

    // A FIFO with no writer would block in open itself; it is refused at once instead.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The read runs on its own thread so its return can be timed. Ten seconds separates a prompt
    // refusal from a read stuck waiting for a writer.
    auto pending = std::async(std::launch::async, [&] { return read_bounded_file(fifo, 1024); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "read blocked on a FIFO";
    auto piped = pending.get();
    ASSERT_FALSE(piped.has_value());
    EXPECT_EQ(piped.error().kind, ReadFailure::Kind::NotRegular);
    EXPECT_EQ(piped.error().text, "not a regular file");

    // /dev/zero is a character device that never ends. It is refused by kind before any reading.
    auto device = read_bounded_file("/dev/zero", 1024);
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error().kind, ReadFailure::Kind::NotRegular);

    // The system's refusals stay apart from invalid content.
    auto missing = read_bounded_file(dir / "missing", 10);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, ReadFailure::Kind::Unreadable);
    EXPECT_FALSE(missing.error().invalid_content());
    EXPECT_EQ(missing.error().error_number, ENOENT);
    auto folder = read_bounded_file(dir.path(), 10);
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error().kind, ReadFailure::Kind::Unreadable);
    EXPECT_EQ(folder.error().text, "Is a directory (os error 21)");
}

TEST(Files, PrivateFoldersAreCreatedAndTightened) {
    TempDir dir;
    // Under umask 0022 a plain mkdir would give 0755. The helper must give 0700 to the leaf and to
    // every parent it creates.
    const mode_t previous = ::umask(0022);
    const fs::path fresh = dir / "a" / "b" / "root";
    auto created = ensure_private_folder(fresh);
    ASSERT_TRUE(created.has_value()) << created.error();
    // The result reports whether an existing folder had to be tightened, so a freshly created
    // folder gives false.
    EXPECT_FALSE(*created);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u) << "missing parents are private too";

    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    auto tightened = ensure_private_folder(open);
    ASSERT_TRUE(tightened.has_value());
    EXPECT_TRUE(*tightened);
    EXPECT_EQ(mode_of(open), 0700u);
    // A folder already at 0700 needs no change, so the result is false.
    EXPECT_FALSE(ensure_private_folder(open).value()) << "already private";
    ::umask(previous);

    put(dir / "file", "x");
    // A regular file at the path fails with ENOTDIR, number 20.
    EXPECT_EQ(ensure_private_folder(dir / "file").error(), "Not a directory (os error 20)");
}

// A link planted at the temporary name is removed, never followed: its target keeps its content and
// mode, and the real file becomes a plain file.
TEST(Files, ReplacementNeverFollowsALinkAtTheTemporaryName) {
    // Each case pairs a target and temporary name with a mode and a Flush choice. Both Flush
    // values are covered, so each write path is checked against planted links.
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
        // If the helper opened the temporary name following links, it would write "new" into
        // victim and change its mode. The checks below prove it did not.
        fs::create_symlink(victim, dir / c.temp);
        // A dangling link must not create its target either.
        fs::create_symlink(elsewhere / "created", dir / (std::string(c.temp) + ".x"));

        auto written = write_file_atomically(dir / c.file, c.temp, as_bytes("new"), c.mode, c.flush);
        ASSERT_TRUE(written.has_value()) << c.temp << ": " << written.error();
        EXPECT_EQ(text_of(victim), "precious") << c.temp;
        EXPECT_EQ(mode_of(victim), 0640u) << c.temp;
        // symlink_status checks the entry itself: the target must be a regular file, not a link
        // left in place by the rename.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / c.file))) << c.temp;
        EXPECT_EQ(text_of(dir / c.file), "new") << c.temp;
        EXPECT_EQ(mode_of(dir / c.file), static_cast<mode_t>(c.mode)) << c.temp;
        // Neither a link nor a file remains under the temporary name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.temp))) << c.temp;

        // Opening this dangling link with create-if-missing while following links would create
        // elsewhere / "created". The check shows it is removed instead.
        auto dangling = write_file_atomically(dir / "other", std::string(c.temp) + ".x", as_bytes("y"));
        ASSERT_TRUE(dangling.has_value()) << dangling.error();
        EXPECT_FALSE(fs::exists(elsewhere / "created")) << c.temp;
    }
}

// A folder flush hook that always fails with EIO, using the system-call form of returning -1 and
// setting errno.
int failing_flush(int) {
    errno = EIO;
    return -1;
}

TEST(Files, AFailedFolderFlushAfterTheRenameStillCountsAsWritten) {
    TempDir dir;
    put(dir / "state.json", "old");
    // A ring buffer holding up to 8 formatted records, under a logger named so the test can
    // capture the helper's warnings.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    spdlog::register_logger(std::make_shared<spdlog::logger>("zephra_desktop::files", sink));
    // The hook is cleared and the logger dropped right after the call, so later tests flush and
    // log normally.
    set_folder_flush_for_testing(&failing_flush);
    auto written = write_file_atomically(dir / "state.json", "state.pending", as_bytes("new"));
    set_folder_flush_for_testing(nullptr);
    spdlog::drop("zephra_desktop::files");
    // The rename had already replaced the file, so the failed flush only logs a warning and the
    // write still succeeds.
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(text_of(dir / "state.json"), "new");
    auto records = sink->last_formatted();
    // Exactly one record: the warning, naming the folder, the file and the error with its number
    // 5.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("[warning] failed to flush folder " + dir.path().string() +
                              " after replacing state.json: Input/output error (os error 5)"),
              std::string::npos)
        << records[0];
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
        auto read = read_regular_file(dir / c.name, c.size, [&](ByteView piece) {
            pieces.append(as_text(piece));
            ++piece_count;
        });
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        EXPECT_EQ(read->size(), c.size) << c.name;
        EXPECT_TRUE(as_text(read->view()) == contents) << c.name;
        EXPECT_TRUE(pieces == contents) << c.name << ": the pieces are the file, in order";
        // More than 1 MiB must arrive in more than one callback.
        if (c.size > (1u << 20)) {
            EXPECT_GT(piece_count, 1u) << c.name;
        }
    }

    // A file longer than its size says (the kernel's own files say 0) is read to its end, and the
    // pieces past that size are handed on too.
    std::string pieces;
    // /proc/version reports size 0 from stat yet has content. It must be read to its end, and
    // every piece is still passed to the callback.
    auto version =
        read_regular_file("/proc/version", 4096, [&](ByteView piece) { pieces.append(as_text(piece)); });
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_FALSE(version->empty());
    EXPECT_EQ(as_text(version->view()), as_text(read_file("/proc/version").value()));
    EXPECT_EQ(pieces, as_text(version->view()));
}

TEST(Files, ReadsRegularFilesUpToTheirLimit) {
    TempDir dir;
    const std::string contents(10000, 'x');
    put(dir / "file", contents);
    auto exact = read_regular_file(dir / "file", contents.size());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), contents.size());
    // A limit one below the size fails with the limit in the text: 9999.
    EXPECT_EQ(read_regular_file(dir / "file", contents.size() - 1).error(), "file is larger than 9999 bytes");

    // A sparse file claiming 100 GB is refused from its size, without a buffer of that size.
    const fs::path sparse = dir / "sparse";
    put(sparse, "head");
    fs::resize_file(sparse, 100'000'000'000ULL);
    // 1 << 30 is 1073741824, the number that appears in the message.
    EXPECT_EQ(read_regular_file(sparse, 1u << 30).error(), "file is larger than 1073741824 bytes");

    // A file that claims less than it holds (the kernel's own say 0) is stopped once it passes the
    // limit while it is read.
    const std::size_t version = read_regular_file("/proc/version", 4096).value().size();
    // The length must exceed 10 so that length - 1 is still a meaningful limit.
    ASSERT_GT(version, 10u);
    EXPECT_EQ(read_regular_file("/proc/version", version).value().size(), version);
    EXPECT_EQ(read_regular_file("/proc/version", version - 1).error(),
              "file is larger than " + std::to_string(version - 1) + " bytes");
}

TEST(Files, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    // Nobody writes to this FIFO: a blocking open or read would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The FIFO and the device share the helper's own text. The folder and the missing path below
    // give system errors with their numbers.
    EXPECT_EQ(read_regular_file(dir / "fifo", 4096).error(), "not a regular file");
    EXPECT_EQ(read_regular_file("/dev/zero", 4096).error(), "not a regular file");
    EXPECT_EQ(read_regular_file(dir.path(), 4096).error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_regular_file(dir / "missing", 4096).error(), "No such file or directory (os error 2)");
}

TEST(Files, PageBufferKeepsWhatIsWrittenWhilePagesArePopulated) {
    // (12 << 20) + 5 = 12582917 bytes, so the buffer ends 5 bytes into a page.
    PageBuffer buffer((12u << 20) + 5);
    ASSERT_EQ(buffer.size(), (12u << 20) + 5);
    {
        // The population runs beside the writes and must never overwrite them.
        std::jthread populate = buffer.populate_in_background();
        for (std::size_t i = 0; i < buffer.size(); ++i)
            buffer.data()[i] = static_cast<std::uint8_t>(i % 251);
    }
    // A stride of 997 samples bytes at changing offsets within pages across the whole buffer.
    for (std::size_t i = 0; i < buffer.size(); i += 997)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>(i % 251)) << i;

    // Trimmed to a range that starts and ends inside pages: the range stays, the rest goes.
    const std::size_t offset = (3u << 20) + 77;
    const std::size_t length = (4u << 20) + 1000;
    // Offset 3145805 and length 4195304 both fall inside pages. Afterwards byte i must hold what
    // was at offset + i, so the kept range now starts at data().
    buffer.keep_only(offset, length);
    ASSERT_EQ(buffer.size(), length);
    for (std::size_t i = 0; i < length; ++i)
        ASSERT_EQ(buffer.data()[i], static_cast<std::uint8_t>((offset + i) % 251)) << i;

    PageBuffer moved = std::move(buffer);
    // The moved-from buffer is left empty, and keep_only(0, 0) empties a buffer completely.
    EXPECT_TRUE(buffer.empty());
    EXPECT_EQ(moved.size(), length);
    moved.keep_only(0, 0);
    EXPECT_TRUE(moved.empty());
}

}  // namespace
}  // namespace zephra_desktop::support
