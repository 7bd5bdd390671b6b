/*
 * Keeps proxied images in a bounded in-memory map and in a folder of files on disk, both keyed by
 * the hex SHA-256 that proxy_cache_key builds from the URL, the headers and a user agent.
 * ImageMemoryCache guards its map, its recency deque and its byte total with one mutex. The deque
 * holds each key once, oldest at the front, and the total equals the sum of the stored images'
 * sizes. The disk side writes an entry as a pair of files through temporaries and trims the folder
 * by modification time. It reads entries back with bounded reads, so an oversized file is dropped
 * rather than loaded.
 */
#include "media/image_cache.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "support/bytes.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "support/unique_fd.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace fs = std::filesystem;

namespace {

// Used wherever bytes are taken off a total, so a mismatch can only clamp to 0 rather than wrap
// around.
std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a < b ? 0 : a - b;
}

// Both through descriptors of their own, which the standard file streams cannot make close-on-exec.
bool write_whole(const fs::path& path, std::string_view bytes) {
    support::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (!fd)
        return false;
    // A write may accept only part of the buffer, so the loop drops what was written and retries
    // the rest. A zero or failing write other than an interrupt gives up, and the caller removes
    // the partial file.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    // Closing is checked too, because a write error can first be reported at close. release hands
    // the descriptor over, so UniqueFd does not close it a second time.
    return ::close(fd.release()) == 0;
}

// Reads at most `limit` + 1 bytes, so that an oversized file is seen without reading it whole.
std::optional<std::string> read_bounded(const fs::path& path, std::uint64_t limit) {
    support::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!fd)
        return std::nullopt;
    std::string out;
    char buffer[64 * 1024];
    // The loop stops only once more than limit bytes are held or the file ends, so a result longer
    // than limit tells the caller the file is too big. With 64 KiB reads, the excess can reach a
    // whole buffer.
    while (out.size() <= limit) {
        const ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        out.append(buffer, static_cast<std::size_t>(got));
    }
    return out;
}

}  // namespace

std::string proxy_cache_key(std::string_view url, const HeaderMap& headers, std::string_view user_agent) {
    // The message is the trimmed URL, an optional default user agent and the sorted header pairs.
    // Each item is followed by a NUL so that neighbouring items cannot run together; URL "a" with
    // header "b" never hashes like URL "ab".
    std::string message(support::trim_unicode(url));
    message.push_back('\0');
    const bool has_agent = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return support::ascii_iequals(header.first, "user-agent");
    });
    // The default agent counts only when no header named user-agent, in any case, is given, and it
    // goes ahead of the sorted pairs.
    if (!has_agent) {
        message += "user-agent";
        message.push_back('\0');
        message += support::trim_unicode(user_agent);
        message.push_back('\0');
    }
    // Names are trimmed and lower-cased and the pairs are sorted, so {"Referer": " x "} and
    // {"referer": "x"} give the same key.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [name, value] : headers)
        pairs.emplace_back(support::ascii_lower(support::trim_unicode(name)),
                           std::string(support::trim_unicode(value)));
    std::sort(pairs.begin(), pairs.end());
    for (const auto& [name, value] : pairs) {
        message += name;
        message.push_back('\0');
        message += value;
        message.push_back('\0');
    }
    return support::hex_lower(support::sha256(support::as_bytes(message)));
}

void ImageMemoryCache::store(const std::string& key, CachedImage image) {
    std::lock_guard lock(mutex_);
    // Storing a key again first takes the old image's size off the total and the key out of the
    // order, so the key is neither counted twice nor listed twice.
    if (auto found = entries_.find(key); found != entries_.end()) {
        total_bytes_ = saturating_sub(total_bytes_, found->second.bytes->size());
        entries_.erase(found);
        order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    }
    total_bytes_ = support::saturating_add(total_bytes_, image.bytes->size());
    order_.push_back(key);
    entries_.insert_or_assign(key, std::move(image));
    // Evicts from the front, the least recently stored or looked up, until both bounds hold. An
    // image larger than kMemoryCacheBytes ends up evicting everything, itself included.
    while ((total_bytes_ > kMemoryCacheBytes || entries_.size() > kMemoryCacheEntries) && !order_.empty()) {
        const std::string oldest = std::move(order_.front());
        order_.pop_front();
        if (auto found = entries_.find(oldest); found != entries_.end()) {
            total_bytes_ = saturating_sub(total_bytes_, found->second.bytes->size());
            entries_.erase(found);
        }
    }
}

std::optional<CachedImage> ImageMemoryCache::lookup(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end())
        return std::nullopt;
    // This removal is linear in the number of keys, which each store caps at kMemoryCacheEntries.
    order_.erase(std::remove(order_.begin(), order_.end(), key), order_.end());
    order_.push_back(key);
    // Returns a copy of the entry, while the bytes stay shared through the shared pointer.
    return found->second;
}

bool ImageMemoryCache::contains(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return entries_.contains(key);
}

void ImageMemoryCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    order_.clear();
    total_bytes_ = 0;
}

std::size_t ImageMemoryCache::size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::uint64_t ImageMemoryCache::total_bytes() const {
    std::lock_guard lock(mutex_);
    return total_bytes_;
}

fs::path image_cache_file(const fs::path& dir, std::string_view key) {
    return dir / (std::string(key) + ".img");
}
fs::path image_mime_file(const fs::path& dir, std::string_view key) {
    return dir / (std::string(key) + ".mime");
}

void store_image_on_disk(const fs::path& dir, const std::string& key, const CachedImage& image,
                         std::uint64_t limit) {
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        return;
    // A random id in the temporary names keeps concurrent stores of the same key from writing the
    // same file. Their .tmp ending keeps trim_image_folder from counting them.
    const std::string id = support::uuid_v4_hex();
    const fs::path image_tmp = dir / ("." + key + "-" + id + ".tmp");
    const fs::path mime_tmp = dir / ("." + key + "-" + id + ".mime.tmp");
    if (!write_whole(image_tmp, support::as_text(*image.bytes)) || !write_whole(mime_tmp, image.mime)) {
        fs::remove(image_tmp, error);
        fs::remove(mime_tmp, error);
        return;
    }
    // Rename errors are ignored here, and the trim still runs afterwards.
    fs::rename(image_tmp, image_cache_file(dir, key), error);
    fs::rename(mime_tmp, image_mime_file(dir, key), error);
    trim_image_folder(dir, limit);
}

void trim_image_folder(const fs::path& dir, std::uint64_t limit) {
    struct Entry {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type modified;
    };
    std::vector<Entry> entries;
    std::uint64_t total = 0;
    std::error_code error;
    fs::directory_iterator it(dir, error);
    if (error)
        return;
    // Only files ending in .img count toward the total, and a name that is just ".img" is skipped.
    // An entry whose size or time cannot be read is left out and never deleted.
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        const std::size_t dot = name.rfind('.');
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "img")
            continue;
        std::error_code size_error, time_error;
        const auto size = it->file_size(size_error);
        const auto modified = it->last_write_time(time_error);
        if (size_error || time_error)
            continue;
        entries.push_back({it->path(), size, modified});
        total = support::saturating_add(total, size);
    }
    if (total <= limit)
        return;
    // Sorts oldest modification first; stable_sort keeps directory order among equal times.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const Entry& entry : entries) {
        if (total <= limit)
            break;
        std::error_code remove_error;
        // The total drops only when the image file is really removed, and its .mime companion is
        // removed with it.
        if (fs::remove(entry.path, remove_error) && !remove_error) {
            total = saturating_sub(total, entry.size);
            fs::path mime = entry.path;
            mime.replace_extension(".mime");
            fs::remove(mime, remove_error);
        }
    }
}

bool is_header_value(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == '\t' || (b >= 0x20 && b <= 0x7E);
    });
}

std::optional<CachedImage> read_disk_image(const fs::path& dir, const std::string& key) {
    // An unreadable image file misses. One above kImageLimit is deleted, so it is not read again.
    auto bytes = read_bounded(image_cache_file(dir, key), kImageLimit);
    if (!bytes)
        return std::nullopt;
    if (bytes->size() > kImageLimit) {
        delete_disk_image(dir, key);
        return std::nullopt;
    }
    // A missing or unacceptable MIME file does not lose the entry; the image falls back to
    // image/jpeg.
    std::string mime = "image/jpeg";
    if (auto text = read_bounded(image_mime_file(dir, key), 1024);
        text && text->size() <= 1024 && text->starts_with("image/") && support::is_utf8(*text) &&
        is_header_value(*text))
        mime = std::move(*text);
    auto shared = std::make_shared<const support::Bytes>(support::to_bytes(*bytes));
    return CachedImage{std::move(mime), std::move(shared)};
}

void delete_disk_image(const fs::path& dir, const std::string& key) {
    std::error_code error;
    fs::remove(image_cache_file(dir, key), error);
    fs::remove(image_mime_file(dir, key), error);
}

}  // namespace zephra_desktop::media
