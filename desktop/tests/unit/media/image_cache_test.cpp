#include "media/image_cache.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/crypto.h"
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

}  // namespace
}  // namespace zephra_desktop::media
