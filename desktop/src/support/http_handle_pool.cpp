#include "support/http_handle_pool.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string_view>

#include "support/bytes.h"
#include "support/close_on_exec.h"
#include "support/http_exchange.h"

namespace zephra_desktop::support::http {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Whether `address` is `ip` (as libcurl writes it) and `port`.
bool is_endpoint(const sockaddr_storage& address, const char* ip, int port) {
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        in_addr parsed{};
        return ntohs(v4.sin_port) == port && inet_pton(AF_INET, ip, &parsed) == 1 &&
               parsed.s_addr == v4.sin_addr.s_addr;
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        in6_addr parsed{};
        return ntohs(v6.sin6_port) == port && inet_pton(AF_INET6, ip, &parsed) == 1 &&
               std::memcmp(&parsed, &v6.sin6_addr, sizeof parsed) == 0;
    }
    return false;
}

int socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<ConnectionSockets*>(user)->opened(socket);
    return CURL_SOCKOPT_OK;
}

int close_socket(void* user, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(user)->closed(socket);
    return ::close(socket);
}

size_t header_callback(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<PooledHandle*>(user)->exchange;
    std::size_t length = size * count;
    return exchange && exchange->on_header_line(std::string_view(data, length)) ? length : 0;
}

// Whether the connection libcurl chose for the request may carry it: a new one always, a kept HTTP/1
// one only without unasked bytes waiting.
bool kept_connection_is_clean(PooledHandle& handle, const char* remote_ip, const char* local_ip,
                              int remote_port, int local_port) {
    long connects = 0;
    if (curl_easy_getinfo(handle.easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK || connects > 0)
        return true;
    bool buffered = false;
    const curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(handle.easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls &&
        tls->backend == CURLSSLBACKEND_OPENSSL && tls->internals) {
        const auto* ssl = static_cast<const SSL*>(tls->internals);
        // An HTTP/2 server sends frames unasked (pings, settings, window updates).
        const unsigned char* protocol = nullptr;
        unsigned int length = 0;
        SSL_get0_alpn_selected(ssl, &protocol, &length);
        if (length == 2 && std::memcmp(protocol, "h2", 2) == 0)
            return true;
        // The TLS layer reads whole records: the tail of a record that ended the body waits there.
        buffered = SSL_has_pending(ssl) == 1;
    }
    return !handle.sockets->has_unasked_bytes(local_ip, local_port, remote_ip, remote_port, buffered);
}

// Called once libcurl has a connection for the request, before sending it: a kept HTTP/1 connection
// with unasked bytes waiting is refused (libcurl then closes it) and the exchange sends the request
// again on a new one.
int before_request(void* user, char* remote_ip, char* local_ip, int remote_port, int local_port) {
    auto& handle = *static_cast<PooledHandle*>(user);
    Exchange* exchange = handle.exchange;
    if (!exchange)
        return CURL_PREREQFUNC_OK;
    // libcurl sends a request again on a new connection when a kept one died before any byte of its
    // answer, whether or not the server had read and acted on it.
    if (exchange->sent && !exchange->request->may_resend) {
        exchange->resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    long connects = 0;
    const bool kept =
        curl_easy_getinfo(handle.easy, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK && connects == 0;
    // It would go on the next kept connection libcurl holds, which the server's idle timer may have
    // closed as well: after a kept connection failed it, only a new one carries it.
    if (exchange->sent && kept) {
        exchange->kept_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    if (!kept_connection_is_clean(handle, remote_ip, local_ip, remote_port, local_port)) {
        exchange->spoiled_connection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    exchange->sent = true;
    exchange->sent_on_kept = kept;
    return CURL_PREREQFUNC_OK;
}

size_t write_callback(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<PooledHandle*>(user)->exchange;
    if (exchange && exchange->hold_body())
        return CURL_WRITEFUNC_PAUSE;
    std::size_t length = size * count;
    ByteView bytes(reinterpret_cast<const std::uint8_t*>(data), length);
    return exchange && exchange->on_body(bytes) ? length : CURL_WRITEFUNC_ERROR;
}

std::unique_ptr<PooledHandle> make_handle(CURLSH* share, ConnectionSockets& sockets, bool keeps) {
    auto handle = std::make_unique<PooledHandle>();
    handle->sockets = &sockets;
    handle->easy = curl_easy_init();
    handle->multi = curl_multi_init();
    if (!handle->easy || !handle->multi)
        return nullptr;
    // The client's bound on the connections it keeps. The connection cache is the share's; when a
    // transfer gives its connection back, the multi handle it ran on closes the oldest idle ones while
    // the cache holds more than the multi's CURLMOPT_MAXCONNECTS, those in use counted too. Unset, that
    // is four per easy handle added to the multi (libcurl 7.88): one here, so four connections in all,
    // and requests at once beyond four would each close theirs. CURLOPT_MAXCONNECTS on the easy
    // handle only reaches the multi of curl_easy_perform, which no transfer here uses.
    constexpr long kConnections = static_cast<long>(kKeptConnections);
    curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, kConnections);
    CURL* easy = handle->easy;
    char* ca_file = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &ca_file) == CURLE_OK && ca_file)
        handle->default_ca_file = ca_file;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error.data());
    if (share)
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Without descriptors to keep them, connections close at the end of their exchange.
    if (!keeps)
        curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are followed here, by the browser's rules, not by libcurl, which would send a
    // custom method again whatever the status.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // A proxy's answer to CONNECT is not the response.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &header_callback);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, handle.get());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &write_callback);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, handle.get());
    // A connection's socket is close-on-exec from its start: no child of the web engine holds one.
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_socket_close_on_exec);
    // Every connection's socket is known to the client (a connection keeps the callbacks of the
    // handle that opened it, so they take the client's, which outlives every connection).
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &socket_opened);
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &sockets);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, &sockets);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &before_request);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, handle.get());
    return handle;
}

void lock_data(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HandlePool*>(user)->locks[static_cast<std::size_t>(data)].lock();
}

void unlock_data(CURL*, curl_lock_data data, void* user) {
    static_cast<HandlePool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

}  // namespace

void ConnectionSockets::opened(curl_socket_t socket) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.socket == socket; });
    entries_.push_back(Entry{socket});
}

void ConnectionSockets::closed(curl_socket_t socket) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.socket == socket; });
}

bool ConnectionSockets::has_unasked_bytes(const char* local_ip, int local_port, const char* remote_ip,
                                          int remote_port, bool buffered) {
    // Held while the socket is looked at: it cannot be closed, and its number given out again,
    // meanwhile.
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
        if (entry.local_port == 0) {
            sockaddr_storage local{};
            socklen_t size = sizeof local;
            if (::getsockname(entry.socket, reinterpret_cast<sockaddr*>(&local), &size) == 0)
                entry.local_port = local.ss_family == AF_INET6
                                       ? ntohs(reinterpret_cast<const sockaddr_in6&>(local).sin6_port)
                                   : local.ss_family == AF_INET
                                       ? ntohs(reinterpret_cast<const sockaddr_in&>(local).sin_port)
                                       : 0;
        }
        if (entry.local_port != local_port)
            continue;
        // Local ports are unique per peer only: the whole pair of ends names the connection.
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t local_size = sizeof local;
        socklen_t remote_size = sizeof remote;
        if (::getsockname(entry.socket, reinterpret_cast<sockaddr*>(&local), &local_size) != 0 ||
            ::getpeername(entry.socket, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 ||
            !is_endpoint(local, local_ip, local_port) || !is_endpoint(remote, remote_ip, remote_port))
            continue;
        int waiting = 0;
        return buffered || (::ioctl(entry.socket, FIONREAD, &waiting) == 0 && waiting > 0);
    }
    return false;
}

HandlePool::HandlePool(DescriptorAccount& kept_by_clients)
    : kept(kept_by_clients.try_take(kKeptDescriptors)) {
    global_init();
    share = curl_share_init();
    if (share) {
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &lock_data);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &unlock_data);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HandlePool::~HandlePool() {
    // The handles hold the share; they go first.
    idle.clear();
    if (share)
        curl_share_cleanup(share);
}

std::unique_ptr<PooledHandle> HandlePool::take() {
    {
        std::lock_guard lock(idle_mutex);
        if (!idle.empty()) {
            auto handle = std::move(idle.back());
            idle.pop_back();
            return handle;
        }
    }
    return make_handle(share, sockets, kept.has_value());
}

void HandlePool::give_back(PooledHandle* handle) {
    std::unique_ptr<PooledHandle> owned(handle);
    owned->exchange = nullptr;
    std::lock_guard lock(idle_mutex);
    if (kept && idle.size() < kKeptHandles)
        idle.push_back(std::move(owned));
}

}  // namespace zephra_desktop::support::http
