#pragma once
// The handles of one client and the accounting of their connections' sockets: easy handles kept for
// the next exchange with the options they carry, the connections, DNS answers and TLS sessions they
// share, and the check, before a request goes out on a kept connection, that nothing unasked waits
// on it. The callbacks libcurl calls on a handle pass what it receives to the exchange being sent.
#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/descriptor_limit.h"

namespace zephra_desktop::support::http {

struct Exchange;

// What the handle was last set to send: no body, a HEAD, or a body of fields.
enum class BodyMode { None, Head, Fields };

// The sockets of a client's connections, so that a kept connection can be looked at before a request
// goes out on it. An HTTP/1 server speaks only when asked: bytes already waiting on a kept connection
// are the tail of an answer longer than its declared length, or worse, and the next request would
// read them as its answer. libcurl reads no further than the declared length once it has the head,
// so it notices such a tail only when the tail came in the same read as the head; any other stays on
// the connection (or in its TLS layer's buffer), which libcurl then uses again.
class ConnectionSockets {
  public:
    void opened(curl_socket_t socket);
    void closed(curl_socket_t socket);
    // Whether the HTTP/1 connection between these ends has bytes waiting that no request asked for;
    // `buffered`: its TLS layer holds some.
    bool has_unasked_bytes(const char* local_ip, int local_port, const char* remote_ip, int remote_port,
                           bool buffered);

  private:
    struct Entry {
        curl_socket_t socket;
        int local_port = 0;  // 0 until known
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

// An easy handle of the pool with the options it carries. It keeps the transfer machinery libcurl
// builds on its first perform (its own multi handle with a wake-up socket pair), and its options: those
// every request shares are set once, when the handle is made; the others are remembered as last set,
// so a request sets only what differs from what the previous one left and sets back everything it
// does not use itself.
struct PooledHandle {
    CURL* easy = nullptr;
    // The handle's own transfer loop: waits in curl_multi_poll, which a stop wakes at once.
    CURLM* multi = nullptr;
    Exchange* exchange = nullptr;          // the exchange being sent; none while idle
    ConnectionSockets* sockets = nullptr;  // the client's
    std::array<char, CURL_ERROR_SIZE> error{};

    std::optional<std::string> default_ca_file;  // libcurl's own, to go back to
    std::string ca_file;                         // empty: the default
    long connect_timeout_ms = 0;
    long timeout_ms = 0;
    long buffer_size = 0;  // 0: libcurl's default
    bool fresh_connect = false;
    bool accept_compressed = false;
    BodyMode body = BodyMode::None;
    std::string custom_method;  // empty: none

    // The request's header lines and list, built in place: libcurl only reads the list, so the same
    // room serves every request and building it allocates nothing once it is large enough.
    std::string header_text;
    std::vector<std::size_t> header_starts;
    std::vector<curl_slist> header_nodes;

    PooledHandle() = default;
    PooledHandle(const PooledHandle&) = delete;
    PooledHandle& operator=(const PooledHandle&) = delete;
    ~PooledHandle() {
        if (multi)
            curl_multi_cleanup(multi);
        if (easy)
            curl_easy_cleanup(easy);
    }
};

// What a client keeps between requests, at most: idle handles (a wake-up pair each) and connections.
inline constexpr std::size_t kKeptHandles = 2;
inline constexpr std::size_t kKeptConnections = 8;
inline constexpr std::size_t kKeptDescriptors = 2 * kKeptHandles + kKeptConnections;

// The handles of one client, with the connections, DNS answers and TLS sessions they share.
//
// What the client keeps between requests is taken from `kept` (the program's part for it) when the
// client is made, kKeptDescriptors for its life: with them it keeps up to kKeptHandles idle handles
// and libcurl up to kKeptConnections idle connections; a client the part has no room for keeps
// neither (each handle is closed after its exchange, and each connection with it).
struct HandlePool {
    CURLSH* share = nullptr;
    ConnectionSockets sockets;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::optional<DescriptorLease> kept;  // none: the client keeps nothing between requests
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<PooledHandle>> idle;

    explicit HandlePool(DescriptorAccount& kept_by_clients);
    ~HandlePool();
    HandlePool(const HandlePool&) = delete;
    HandlePool& operator=(const HandlePool&) = delete;

    // An idle handle, or a new one; nothing when libcurl has no memory for one.
    std::unique_ptr<PooledHandle> take();
    // Back to the pool with its options as the exchange left them: the next one sets what it needs.
    void give_back(PooledHandle* handle);
};

}  // namespace zephra_desktop::support::http
