#pragma once
// The loopback media proxy: an HTTP/1.1 server on 127.0.0.1 (port picked by the system) with the
// routes "/proxy", "/file" and "/playlist", shared by every run through one ProxyContext.
//
// - Every request: the Host header must name the proxy (127.0.0.1:port or localhost:port), else 403
//   "invalid host"; then the run's token, compared in constant time, else 403 "invalid token".
// - One thread per connection (keep-alive, TCP_NODELAY); upstream bodies are streamed straight to the
//   client socket, and a client that leaves stops the upstream transfer.
// - stop(): the run accepts nothing more and closes idle connections; requests in progress finish.
//   Destroying the context ends every run at once: transfers are cancelled and threads joined.
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/file_access.h"
#include "media/hls.h"
#include "media/image_cache.h"
#include "network/user_agent.h"
#include "support/crypto.h"
#include "support/http_client.h"

namespace zephra_desktop::media {

inline constexpr std::size_t kPlaylistLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kPlaylistSlots = 16;

struct PublishedPlaylist {
    std::string content;
    std::string base_url;
    HeaderMap headers;
    bool byte_shift = false;
};

// What the proxy takes from the running application.
struct ProxyEnvironment {
    // The image folder: the local root, the storage namespace, "images" (or the error naming it).
    std::function<std::expected<std::filesystem::path, std::string>()> image_dir;
    FileAccess file_access;
};

struct ProxyStart {
    std::string token;
    std::string base_url;
    std::uint16_t port = 0;
};

struct ImageCaches {
    std::filesystem::path dir;
    std::shared_ptr<ImageMemoryCache> memory;
};

class ProxyContext {
  public:
    ProxyContext(std::shared_ptr<user_agent::PlaybackUserAgent> agent,
                 std::optional<support::AesKey> image_key);
    ~ProxyContext();
    ProxyContext(const ProxyContext&) = delete;
    ProxyContext& operator=(const ProxyContext&) = delete;

    // Starts a run unless one is running; reports the running one.
    std::expected<ProxyStart, std::string> start(const ProxyEnvironment& env);
    void stop();
    std::optional<ProxyStart> running() const;
    // Stores a playlist in the running run (the oldest goes beyond 16) and answers its URL, made from
    // that same run; "local proxy unavailable" when none runs.
    std::expected<std::string, std::string> publish(PublishedPlaylist playlist);
    // The image folder and memory cache, made on first use and kept for the process.
    std::expected<ImageCaches, std::string> image_caches(const ProxyEnvironment& env);
    // Empties the memory image cache (storage cache clearing), when it exists.
    void clear_memory_images();

    user_agent::PlaybackUserAgent& playback_agent() { return *agent_; }
    const std::optional<support::AesKey>& image_key() const { return image_key_; }

    struct Run;

  private:
    void reap_runs();

    std::shared_ptr<user_agent::PlaybackUserAgent> agent_;
    std::optional<support::AesKey> image_key_;
    std::shared_ptr<support::http::HttpClient> client_;
    mutable std::mutex server_mutex_;
    std::shared_ptr<Run> server_;
    std::vector<std::shared_ptr<Run>> ended_;  // stopped runs whose threads may still finish requests
    std::mutex image_mutex_;
    std::optional<ImageCaches> image_caches_;
};

// The proxy's form of the header rule of the HTTP plugin: names that frame the message or the
// connection are never taken from the page.
bool is_framing_header(std::string_view name);
HeaderMap without_framing_headers(HeaderMap headers);

}  // namespace zephra_desktop::media
