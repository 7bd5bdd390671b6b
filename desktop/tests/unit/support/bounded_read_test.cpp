#include "support/bounded_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <string>

#include "support/temp_dir.h"
#include "unit/support/file_helpers.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using testing::put;
using testing::TempDir;
using testing::text_of;

TEST(BoundedRead, ReadsWholeFilesAndReportsThePathFreeSystemText) {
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

TEST(BoundedRead, BoundedReadsTakeOnlyRegularFilesWithinTheLimit) {
    TempDir dir;
    put(dir / "exact", std::string(1000, 'x'));
    auto exact = read_bounded_file(dir / "exact", 1000);
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), 1000u);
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
        ASSERT_EQ(::ftruncate(fd, 100'000'000'000LL), 0);
        ::close(fd);
    }
    auto huge = read_bounded_file(sparse, 1024 * 1024);
    ASSERT_FALSE(huge.has_value());
    EXPECT_EQ(huge.error().kind, ReadFailure::Kind::TooLarge);
    EXPECT_EQ(read_file(sparse).error(),
              "file is larger than " + std::to_string(kDefaultReadLimit) + " bytes");

    // A FIFO with no writer would block in open itself; it is refused at once instead.
    const fs::path fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto pending = std::async(std::launch::async, [&] { return read_bounded_file(fifo, 1024); });
    ASSERT_EQ(pending.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "read blocked on a FIFO";
    auto piped = pending.get();
    ASSERT_FALSE(piped.has_value());
    EXPECT_EQ(piped.error().kind, ReadFailure::Kind::NotRegular);
    EXPECT_EQ(piped.error().text, "not a regular file");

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

TEST(BoundedRead, ReadsRegularFilesIntoPagesPieceByPiece) {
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
        if (c.size > (1u << 20)) {
            EXPECT_GT(piece_count, 1u) << c.name;
        }
    }

    // A file longer than its size says (the kernel's own files say 0) is read to its end, and the
    // pieces past that size are handed on too.
    std::string pieces;
    auto version =
        read_regular_file("/proc/version", 4096, [&](ByteView piece) { pieces.append(as_text(piece)); });
    ASSERT_TRUE(version.has_value()) << version.error();
    EXPECT_FALSE(version->empty());
    EXPECT_EQ(as_text(version->view()), as_text(read_file("/proc/version").value()));
    EXPECT_EQ(pieces, as_text(version->view()));
}

TEST(BoundedRead, ReadsRegularFilesUpToTheirLimit) {
    TempDir dir;
    const std::string contents(10000, 'x');
    put(dir / "file", contents);
    auto exact = read_regular_file(dir / "file", contents.size());
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), contents.size());
    EXPECT_EQ(read_regular_file(dir / "file", contents.size() - 1).error(), "file is larger than 9999 bytes");

    // A sparse file claiming 100 GB is refused from its size, without a buffer of that size.
    const fs::path sparse = dir / "sparse";
    put(sparse, "head");
    fs::resize_file(sparse, 100'000'000'000ULL);
    EXPECT_EQ(read_regular_file(sparse, 1u << 30).error(), "file is larger than 1073741824 bytes");

    // A file that claims less than it holds (the kernel's own say 0) is stopped once it passes the
    // limit while it is read.
    const std::size_t version = read_regular_file("/proc/version", 4096).value().size();
    ASSERT_GT(version, 10u);
    EXPECT_EQ(read_regular_file("/proc/version", version).value().size(), version);
    EXPECT_EQ(read_regular_file("/proc/version", version - 1).error(),
              "file is larger than " + std::to_string(version - 1) + " bytes");
}

TEST(BoundedRead, RefusesWhatIsNotARegularFileWithoutWaiting) {
    TempDir dir;
    // Nobody writes to this FIFO: a blocking open or read would wait for ever.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(read_regular_file(dir / "fifo", 4096).error(), "not a regular file");
    EXPECT_EQ(read_regular_file("/dev/zero", 4096).error(), "not a regular file");
    EXPECT_EQ(read_regular_file(dir.path(), 4096).error(), "Is a directory (os error 21)");
    EXPECT_EQ(read_regular_file(dir / "missing", 4096).error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace zephra_desktop::support
