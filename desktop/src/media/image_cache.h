#pragma once
// The proxy's image caches: one in memory (least recently used out first, at most 256 images and
// 64 MiB) and one on disk ("{key}.img" and "{key}.mime" files, trimmed oldest first above 300 MiB).
// Both are keyed by proxy_cache_key: the SHA-256 of the URL, the user agent and the extra headers.
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "media/hls.h"
#include "media/image_payload.h"

namespace zephra_desktop::media {

inline constexpr std::size_t kMemoryCacheEntries = 256;
inline constexpr std::uint64_t kMemoryCacheBytes = 64ull * 1024 * 1024;
inline constexpr std::uint64_t kDiskCacheBytes = 300ull * 1024 * 1024;
inline constexpr std::uint64_t kImageLimit = 24ull * 1024 * 1024;

struct CachedImage {
    std::string mime;
    SharedBytes bytes;
};

std::string proxy_cache_key(std::string_view url, const HeaderMap& headers, std::string_view user_agent);

class ImageMemoryCache {
  public:
    void store(const std::string& key, CachedImage image);
    // A hit becomes the most recent key.
    std::optional<CachedImage> lookup(const std::string& key);
    // Leaves the eviction order alone.
    bool contains(const std::string& key) const;
    void clear();
    std::size_t size() const;
    std::uint64_t total_bytes() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, CachedImage> entries_;
    std::deque<std::string> order_;
    std::uint64_t total_bytes_ = 0;
};

std::filesystem::path image_cache_file(const std::filesystem::path& dir, std::string_view key);
std::filesystem::path image_mime_file(const std::filesystem::path& dir, std::string_view key);

// Writes both files through hidden temporaries, then trims the folder. Never fails.
void store_image_on_disk(const std::filesystem::path& dir, const std::string& key, const CachedImage& image,
                         std::uint64_t limit = kDiskCacheBytes);
void trim_image_folder(const std::filesystem::path& dir, std::uint64_t limit = kDiskCacheBytes);

// Reads an entry back: the bytes (a file above the image limit is deleted and misses) and the MIME
// text, "image/jpeg" unless the stored text begins with "image/" and is a valid header value.
std::optional<CachedImage> read_disk_image(const std::filesystem::path& dir, const std::string& key);
void delete_disk_image(const std::filesystem::path& dir, const std::string& key);

// Whether a text may be sent as a header value: visible ASCII and tab.
bool is_header_value(std::string_view text);

}  // namespace zephra_desktop::media
