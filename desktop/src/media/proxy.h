#pragma once
// The loopback media proxy: an HTTP/1.1 server on 127.0.0.1 (port picked by the system) with the
// routes "/proxy", "/file" and "/playlist", shared by every run through one ProxyContext.
//
// - Every request: the Host header must name the proxy (127.0.0.1:port or localhost:port), else 403
//   "invalid host"; then the run's token, compared in constant time, else 403 "invalid token". What is
//   refused is answered on the reactor, without a thread, and ends its connection.
// - Connections are accepted and their request heads read on Boost.Asio: a connection waiting for
//   its head, or idle between keep-alive requests, holds no thread. A request is answered on the
//   thread that read it, while a spare thread goes on serving the others (threads grow with the
//   requests in progress, not with the connections); that thread waits up to 50 ms for the next
//   request on the same connection before handing it back to Asio. Sends never wait: an answer whose
//   client takes no more waits in Asio without a thread, its upstream transfer held, until the client
//   takes what was kept; upstream bodies are otherwise streamed straight to the client socket, and a
//   client whose connection is closed or reset stops the upstream transfer; one that has sent its end
//   stops it once the upstream has sent nothing for ProxyLimits::quiet_upstream.
// - Upstream transfers give up after ProxyLimits::upstream_connect connecting, or
//   ProxyLimits::upstream_stall without a byte.
// - A head must arrive within ProxyLimits::request_head, counted from the accept or from the first
//   byte of a later request; an idle keep-alive connection closes after ProxyLimits::keep_alive_idle;
//   a client that takes no byte of its answer for ProxyLimits::send is let go.
// - A connection is a stranger until it sends the run's token, a client from then on. Strangers hold
//   at most ProxyLimits::strangers of the connections together, and give way before any client; a
//   stranger that leaves answers unread (its answer finds no room, or it pipelines more than a few
//   requests) is reset.
// - The playlist texts being written at once stay within ProxyLimits::rewrites texts at the rewriting
//   limit (each counts with its own size); the others wait for room.
// - What a connection holds of what they share is counted (proxy_account.h): its place among
//   ProxyLimits::connections, its descriptors against a share of the process's limit, the bytes kept
//   for its client (a body being collected, a text or an image waiting to be sent) against
//   ProxyLimits::held_bytes. When one is full, strangers give way, then the clients that have moved
//   least. Every wait on an upstream has a deadline and is watched for a client that
//   has gone, whatever the route.
// - stop(): the run accepts nothing more and closes idle connections and those whose answers wait for
//   their clients, and ends transfers whose upstream is quiet; answers that are moving finish.
//   Destroying the context ends every run at once: transfers are cancelled and threads joined.
#include <chrono>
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
#include <string_view>
#include <utility>
#include <vector>

#include "media/file_access.h"
#include "media/hls.h"
#include "media/image_cache.h"
#include "network/user_agent.h"
#include "support/crypto.h"
#include "support/http_client.h"
#include "support/program_facts.h"

namespace zephra_desktop::media {

inline constexpr std::size_t kPlaylistLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kPlaylistSlots = 16;
inline constexpr std::string_view kImageFolder = "images";

struct PublishedPlaylist {
    std::string content;
    std::string base_url;
    HeaderMap headers;
    bool byte_shift = false;
};

// A client on loopback sends its head in one write; these only end connections that never do.
inline constexpr std::chrono::milliseconds kRequestHeadDeadline = std::chrono::seconds(30);
inline constexpr std::chrono::milliseconds kKeepAliveIdleDeadline = std::chrono::seconds(60);
// A client that takes no byte of its answer for this long is let go (nginx's send_timeout).
inline constexpr std::chrono::milliseconds kSendDeadline = std::chrono::seconds(60);
// A spare thread beyond one that has run nothing for this long ends.
inline constexpr std::chrono::milliseconds kSpareThreadIdle = std::chrono::seconds(10);
// Far more than a player opens; each waiting connection costs a descriptor and a few KiB.
inline constexpr std::size_t kConnectionLimit = 4096;
// A rewrite holds up to kRewrittenPlaylistLimit of text, counted before it is written: the texts being
// written at once stay within two at that limit. A small playlist is written next to large ones, and a
// player's playlists are small enough that waiting for room costs it nothing it would notice.
inline constexpr std::size_t kRewriteSlots = 2;
// Bytes kept for clients, all connections together: bodies being collected (playlists, images) and
// rewritten texts that their clients have not taken yet. A player takes its playlist as it comes;
// three texts at the rewriting limit fit.
inline constexpr std::size_t kHeldBytesBudget = 192 * 1024 * 1024;
// An upstream that takes this long to accept, or then sends no byte for this long, is given up (nginx's
// proxy_connect_timeout and proxy_read_timeout).
inline constexpr std::chrono::milliseconds kUpstreamConnectDeadline = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kUpstreamStallDeadline = std::chrono::seconds(60);
// A client that has sent its end (closed, or shut its sending side) and has been sent nothing for this
// long is taken as gone, and so is the answer of a stopped run that has sent nothing for that long.
inline constexpr std::chrono::milliseconds kQuietUpstreamAfterClientEnd = std::chrono::seconds(5);
// Bytes of a stranger's answers that may wait in its send queue (a few preflight answers); past them,
// it is reset.
inline constexpr std::size_t kStrangerQueued = 2048;
// A body collected before its answer (a playlist, an image) must come whole within this: a trickle
// would otherwise hold its connection, thread and upstream for as long as it lasts.
inline constexpr std::chrono::milliseconds kCollectDeadline = std::chrono::seconds(60);

struct ProxyLimits {
    std::chrono::milliseconds request_head = kRequestHeadDeadline;
    std::chrono::milliseconds keep_alive_idle = kKeepAliveIdleDeadline;
    std::chrono::milliseconds send = kSendDeadline;
    std::chrono::milliseconds spare_thread_idle = kSpareThreadIdle;
    // Places of open connections; a new one that finds them taken makes a stranger, or the client of
    // least progress, give way.
    std::size_t connections = kConnectionLimit;
    // Connections the strangers hold together (a place and a descriptor each); 0 takes
    // stranger_share of `connections` and the descriptors.
    std::size_t strangers = 0;
    // Descriptors the connections hold together (a client's socket, an upstream transfer's three);
    // 0 takes descriptor_share of the process's limit at the start of the run.
    std::size_t descriptors = 0;
    std::size_t rewrites = kRewriteSlots;
    // Bytes the connections keep for their clients together: bodies being collected and texts that
    // wait to be sent.
    std::size_t held_bytes = kHeldBytesBudget;
    std::chrono::milliseconds upstream_connect = kUpstreamConnectDeadline;
    std::chrono::milliseconds upstream_stall = kUpstreamStallDeadline;
    std::chrono::milliseconds quiet_upstream = kQuietUpstreamAfterClientEnd;
    std::chrono::milliseconds collect = kCollectDeadline;
    std::size_t stranger_queued = kStrangerQueued;
};

// What the proxy takes from the running application.
struct ProxyDeps {
    // The folders: the image folder is kImageFolder in the namespace folder under the local root.
    const support::ProgramFacts& facts;
    FileAccess file_access;
    ProxyLimits limits;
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
    std::expected<ProxyStart, std::string> start(const ProxyDeps& deps);
    void stop();
    std::optional<ProxyStart> running() const;
    // Stores a playlist in the running run (the oldest goes beyond 16) and answers its URL, made from
    // that same run; "local proxy unavailable" when none runs.
    std::expected<std::string, std::string> publish(PublishedPlaylist playlist);
    // The image folder and memory cache, made on first use and kept for the process.
    std::expected<ImageCaches, std::string> image_caches(const ProxyDeps& deps);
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
