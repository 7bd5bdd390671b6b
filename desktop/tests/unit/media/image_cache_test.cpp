#include "media/image_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "support/crypto.h"
#include "support/descriptors.h"
#include "support/hex.h"
#include "support/temp_dir.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1024 * 1024;

CachedImage image_of(std::size_t size, char fill = 'x') {
    return {"image/png", std::make_shared<const support::Bytes>(size, static_cast<std::uint8_t>(fill))};
}

TEST(ProxyCacheKey, HashesTheCanonicalMessage) {
    const std::string message("a.jpg\0user-agent\0UA\0", 20);
    EXPECT_EQ(proxy_cache_key("  a.jpg \n", {}, "UA"),
              support::hex_lower(support::sha256(support::as_bytes(message))));
    // A given User-Agent takes the place of the playback one.
    EXPECT_EQ(proxy_cache_key("a.jpg", {{"User-Agent", "UA"}}, "Other"), proxy_cache_key("a.jpg", {}, "UA"));
    EXPECT_NE(proxy_cache_key("a.jpg", {{"user-agent", "Other"}}, "UA"), proxy_cache_key("a.jpg", {}, "UA"));
    // A name with a blank is not a user agent header for the test, but sorts like one.
    EXPECT_NE(proxy_cache_key("a.jpg", {{" User-Agent", "UA"}}, "UA"), proxy_cache_key("a.jpg", {}, "UA"));
    EXPECT_EQ(proxy_cache_key("a.jpg", {{"Referer", " x "}, {"X-A", "1"}}, "UA"),
              proxy_cache_key("a.jpg", {{" x-a ", "1"}, {"REFERER", "x"}}, "UA"));
}

TEST(ImageMemoryCache, EvictsLeastRecentlyUsedByCount) {
    ImageMemoryCache cache;
    for (int i = 0; i < 256; ++i)
        cache.store("k" + std::to_string(i), image_of(1));
    ASSERT_TRUE(cache.lookup("k0").has_value());  // refreshed: k1 is now the oldest
    EXPECT_TRUE(cache.contains("k1"));            // a look-up without refresh changes nothing
    cache.store("k256", image_of(1));
    EXPECT_EQ(cache.size(), 256u);
    EXPECT_TRUE(cache.contains("k0"));
    EXPECT_FALSE(cache.contains("k1"));
}

TEST(ImageMemoryCache, EvictsByBytesAtTheStrictLimit) {
    ImageMemoryCache cache;
    cache.store("a", image_of(20 * kMiB));
    cache.store("b", image_of(20 * kMiB));
    cache.store("c", image_of(22 * kMiB));
    ImageMemoryCache exact;
    exact.store("a", image_of(20 * kMiB));
    exact.store("b", image_of(20 * kMiB));
    exact.store("c", image_of(22 * kMiB));
    exact.store("d", image_of(2 * kMiB));
    EXPECT_EQ(exact.size(), 4u);
    EXPECT_EQ(exact.total_bytes(), 64 * kMiB);
    cache.store("d", image_of(4 * kMiB));
    EXPECT_FALSE(cache.contains("a"));
    EXPECT_TRUE(cache.contains("b"));
    EXPECT_EQ(cache.total_bytes(), 46 * kMiB);
    cache.store("b", image_of(1 * kMiB));  // replaced: only the new length counts
    EXPECT_EQ(cache.total_bytes(), 27 * kMiB);
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.total_bytes(), 0u);
}

TEST(DiskCache, StoresAndReadsBack) {
    testing::TempDir dir;
    const fs::path images = dir / "images";
    store_image_on_disk(images, "k", image_of(10, 'i'));
    auto read = read_disk_image(images, "k");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->mime, "image/png");
    EXPECT_EQ(read->bytes->size(), 10u);
    for (const auto& entry : fs::directory_iterator(images))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp"));
    EXPECT_FALSE(read_disk_image(images, "missing").has_value());
}

TEST(DiskCache, UnusableMimeTextsFallBackToJpeg) {
    testing::TempDir dir;
    for (std::string_view text : {"text/html", "IMAGE/PNG", "image/png\r\nX-Evil: 1", "image/\x01"}) {
        store_image_on_disk(dir.path(), "k", image_of(3));
        std::ofstream(image_mime_file(dir.path(), "k"), std::ios::trunc) << text;
        EXPECT_EQ(read_disk_image(dir.path(), "k")->mime, "image/jpeg") << text;
    }
    fs::remove(image_mime_file(dir.path(), "k"));
    EXPECT_EQ(read_disk_image(dir.path(), "k")->mime, "image/jpeg");
}

TEST(DiskCache, OversizedEntryIsAMissAndDeleted) {
    testing::TempDir dir;
    auto sized = [&](const std::string& key, std::uintmax_t size) {
        const fs::path path = image_cache_file(dir.path(), key);
        std::ofstream(path).close();
        fs::resize_file(path, size);
    };
    sized("big", kImageLimit + 1);
    std::ofstream(image_mime_file(dir.path(), "big")) << "image/png";
    EXPECT_FALSE(read_disk_image(dir.path(), "big").has_value());
    EXPECT_FALSE(fs::exists(image_cache_file(dir.path(), "big")));
    EXPECT_FALSE(fs::exists(image_mime_file(dir.path(), "big")));
    sized("edge", kImageLimit);
    EXPECT_TRUE(read_disk_image(dir.path(), "edge").has_value());
}

TEST(DiskCache, TrimDeletesOldestImgFilesOnly) {
    testing::TempDir dir;
    const auto now = fs::file_time_type::clock::now();
    auto put = [&](const std::string& name, std::size_t size, int age) {
        const fs::path path = dir / name;
        std::ofstream(path) << std::string(size, 'x');
        fs::last_write_time(path, now - std::chrono::hours(age));
    };
    put("old.img", 40, 5);
    put("old.mime", 9, 5);
    put("mid.img", 40, 4);
    put("new.img", 40, 1);
    put("upper.IMG", 500, 9);
    put("k.img.tmp", 500, 9);
    trim_image_folder(dir.path(), 120);  // exactly at the limit: nothing goes
    EXPECT_TRUE(fs::exists(dir / "old.img"));
    trim_image_folder(dir.path(), 80);
    EXPECT_FALSE(fs::exists(dir / "old.img"));
    EXPECT_FALSE(fs::exists(dir / "old.mime"));
    EXPECT_TRUE(fs::exists(dir / "mid.img"));
    EXPECT_TRUE(fs::exists(dir / "new.img"));
    EXPECT_TRUE(fs::exists(dir / "upper.IMG"));
    EXPECT_TRUE(fs::exists(dir / "k.img.tmp"));
}

// The descriptors the cache reads through are closed on exec: a child the web engine starts meanwhile
// inherits none. The entry's files are named pipes here, so that each read waits, with its descriptor
// open, until the test has looked at it and written the file.
TEST(DiskCache, TheFilesItReadsAreClosedOnExec) {
    testing::TempDir dir;
    const fs::path image = image_cache_file(dir.path(), "k");
    const fs::path mime = image_mime_file(dir.path(), "k");
    ASSERT_EQ(::mkfifo(image.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(mime.c_str(), 0600), 0);
    auto read = std::async(std::launch::async, [&] { return read_disk_image(dir.path(), "k"); });
    // Should a check fail midway, each read still waiting is given an end of file, so that the read
    // ends and the test with it.
    struct EndsReads {
        const std::vector<fs::path> pipes;
        std::future<std::optional<CachedImage>>& read;
        ~EndsReads() {
            for (int i = 0; i < 1000 && read.valid() &&
                            read.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready;
                 ++i) {
                for (const fs::path& pipe : pipes) {
                    const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        ::close(fd);
                }
            }
        }
    } ends_reads{{image, mime}, read};
    for (const auto& [path, text] :
         {std::pair{image, std::string("png bytes")}, std::pair{mime, std::string("image/png")}}) {
        SCOPED_TRACE(path.filename().string());
        // Opening the writing end waits for the cache to open the reading end.
        const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        std::vector<testing::Descriptor> readers;
        for (int i = 0; i < 500 && readers.empty(); ++i) {
            for (auto& descriptor : testing::own_descriptors()) {
                if (descriptor.target == path.string() && descriptor.number != writer)
                    readers.push_back(std::move(descriptor));
            }
            if (readers.empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(readers.size(), 1u);
        EXPECT_TRUE(readers.front().close_on_exec) << testing::describe(readers);
        ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        ::close(writer);
    }
    const auto entry = read.get();
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->mime, "image/png");
    EXPECT_EQ(entry->bytes->size(), 9u);
}

// The file the cache writes is closed on exec too. A write is too quick to be seen from outside, so
// the process may write no byte to a file (RLIMIT_FSIZE): the write that meets the limit raises
// SIGXFSZ in the writing thread, whose handler looks at the descriptors open at that moment. In a
// child process of its own, as the limit and the handler are the whole process's.
char cache_folder[4096];  // the temporaries' folder, with a '/' at its end
std::atomic<int> temporaries_open{0};
std::atomic<int> temporaries_inheritable{0};

void look_at_open_temporaries(int) {
    const int saved_errno = errno;  // the interrupted write reads errno after the handler
    char name[32] = "/proc/self/fd/";
    const std::size_t prefix = std::strlen(name);
    for (int fd = 3; fd < 4096; ++fd) {
        // The number in decimal after the prefix, without the (not signal-safe) formatting calls.
        char digits[12];
        int count = 0;
        for (int rest = fd; rest > 0; rest /= 10)
            digits[count++] = static_cast<char>('0' + rest % 10);
        for (int i = 0; i < count; ++i)
            name[prefix + static_cast<std::size_t>(i)] = digits[count - 1 - i];
        name[prefix + static_cast<std::size_t>(count)] = '\0';
        char target[4096];
        const ssize_t length = ::readlink(name, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        const std::size_t size = static_cast<std::size_t>(length);
        const std::size_t folder = std::strlen(cache_folder);
        if (size < folder + 4 || std::strncmp(target, cache_folder, folder) != 0 ||
            std::strcmp(target + size - 4, ".tmp") != 0)
            continue;
        ++temporaries_open;
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0)
            ++temporaries_inheritable;
    }
    errno = saved_errno;
}

[[noreturn]] void store_with_no_room_to_write(const fs::path& dir) {
    std::snprintf(cache_folder, sizeof cache_folder, "%s/", dir.c_str());
    struct sigaction action {};
    action.sa_handler = look_at_open_temporaries;
    ::sigaction(SIGXFSZ, &action, nullptr);
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit none = before;
    none.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &none);
    store_image_on_disk(dir, "k", image_of(10));
    ::setrlimit(RLIMIT_FSIZE, &before);  // the death test's record of the output is a file
    std::fprintf(stderr, "temporaries open: %d, inheritable: %d\n", temporaries_open.load(),
                 temporaries_inheritable.load());
    std::_Exit(fs::exists(image_cache_file(dir, "k")) ? 1 : 0);
}

TEST(DiskCache, TheFileItWritesIsClosedOnExec) {
    testing::TempDir dir;
    EXPECT_EXIT(store_with_no_room_to_write(dir.path()), ::testing::ExitedWithCode(0),
                "temporaries open: 1, inheritable: 0");
}

}  // namespace
}  // namespace zephra_desktop::media
