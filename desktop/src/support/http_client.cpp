#include "support/http_client.h"

#include "support/url.h"
#include "support/utf8.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephra_desktop::support::http {

namespace {

constexpr std::array<bool, 256> kTokenChars = [] {
    std::array<bool, 256> table{};
    for (char c = '0'; c <= '9'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c = 'a'; c <= 'z'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c = 'A'; c <= 'Z'; ++c)
        table[static_cast<unsigned char>(c)] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~"))
        table[static_cast<unsigned char>(c)] = true;
    return table;
}();

std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() &&
           (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Exchange {
    const Request* request = nullptr;
    ResponseHandler* handler = nullptr;
    CURL* easy = nullptr;

    ResponseHead head;  // the response being received
    bool head_delivered = false;
    bool stopped = false;
    bool cancelled = false;
    bool stalled = false;
    // The kept connection libcurl chose had bytes waiting that no request asked for; the request was
    // not sent on it.
    bool spoiled_connection = false;
    // The request went out in this send; libcurl asking to send it again is a resend.
    bool sent = false;
    // A resend of a request that may not be sent again was refused.
    bool resend_refused = false;
    bool held = false;      // the handler has no room: libcurl keeps the piece until the transfer goes on
    bool in_multi = false;  // the easy handle is on its multi handle (a held transfer stays there)

    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move;

    long hops = 0;                  // redirects followed so far
    bool redirect_pending = false;  // the response being received is a redirect that will be followed
    bool too_many_redirects = false;

    // Fetch's redirect statuses; 300, 304 and 305 are answers of their own.
    bool is_redirect_to_follow() const {
        if (!request->follow_redirects)
            return false;
        switch (head.status) {
            case 301:
            case 302:
            case 303:
            case 307:
            case 308:
                return head.header("Location").has_value();
            default:
                return false;
        }
    }

    bool deliver_head() {
        head_delivered = true;
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.final_url = url;
        if (head.status == 0)
            curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
        redirect_pending = false;
        if (!handler->on_head(head)) {
            stopped = true;
            return false;
        }
        return true;
    }

    bool on_header_line(std::string_view line) {
        if (head_delivered)
            return true;  // trailers of a chunked body
        if (line.starts_with("HTTP/")) {
            // Cleared, not replaced: the header list keeps its room for the next response.
            head.status = 0;
            head.headers.clear();
            auto space = line.find(' ');
            if (space != std::string_view::npos) {
                auto code = line.substr(space + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), head.status);
            }
            return true;
        }
        if (trim(line).empty()) {
            if (head.status >= 100 && head.status < 200)
                return true;
            if (is_redirect_to_follow()) {
                if (hops >= request->max_redirects) {
                    too_many_redirects = true;
                    return false;
                }
                redirect_pending = true;  // its body is skipped; the caller sends the next request
                return true;
            }
            return deliver_head();
        }
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            auto& value = head.headers.back().second;
            value += ' ';
            value += trim(line);
            return true;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return true;
        head.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
        return true;
    }

    bool on_body(ByteView bytes) {
        if (!head_delivered) {
            if (redirect_pending)
                return true;  // the body of a redirect is not the response's
            if (!deliver_head())
                return false;
        }
        if (!handler->on_body(bytes)) {
            stopped = true;
            return false;
        }
        return true;
    }

    // Asked before a piece of the final response's body is delivered: whether the handler holds it.
    bool hold_body() {
        if (!head_delivered || redirect_pending || !handler->holds_body())
            return false;
        held = true;
        return true;
    }

    // Watches the stall limit after each turn of the transfer: false once no byte has moved for that
    // long. `wait_ms` becomes the time left until the limit runs out (-1: no limit).
    bool still_moving(curl_off_t total_moved, long& wait_ms) {
        wait_ms = -1;
        if (request->stall_timeout.count() <= 0)
            return true;
        auto now = std::chrono::steady_clock::now();
        if (total_moved != moved) {
            moved = total_moved;
            last_move = now;
        }
        const auto left = request->stall_timeout - (now - last_move);
        if (left <= std::chrono::steady_clock::duration::zero()) {
            stalled = true;
            return false;
        }
        wait_ms = static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        return true;
    }
};

enum class BodyMode { None, Head, Fields };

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

// The sockets of a client's connections, so that a kept connection can be looked at before a request
// goes out on it. An HTTP/1 server speaks only when asked: bytes already waiting on a kept connection
// are the tail of an answer longer than its declared length, or worse, and the next request would
// read them as its answer. libcurl reads no further than the declared length once it has the head,
// so it notices such a tail only when the tail came in the same read as the head; any other stays on
// the connection (or in its TLS layer's buffer), which libcurl then uses again.
class ConnectionSockets {
  public:
    void opened(curl_socket_t socket) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.socket == socket; });
        entries_.push_back(Entry{socket});
    }
    void closed(curl_socket_t socket) {
        std::lock_guard lock(mutex_);
        std::erase_if(entries_, [&](const Entry& entry) { return entry.socket == socket; });
    }
    // Whether the HTTP/1 connection between these ends has bytes waiting that no request asked for;
    // `buffered`: its TLS layer holds some.
    bool has_unasked_bytes(const char* local_ip, int local_port, const char* remote_ip, int remote_port,
                           bool buffered) {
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

  private:
    struct Entry {
        curl_socket_t socket;
        int local_port = 0;  // 0 until known
    };
    std::mutex mutex_;
    std::vector<Entry> entries_;
};

int socket_opened(void* user, curl_socket_t socket, curlsocktype purpose) {
    if (purpose == CURLSOCKTYPE_IPCXN)
        static_cast<ConnectionSockets*>(user)->opened(socket);
    return CURL_SOCKOPT_OK;
}

int close_socket(void* user, curl_socket_t socket) {
    static_cast<ConnectionSockets*>(user)->closed(socket);
    return ::close(socket);
}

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
    if (!kept_connection_is_clean(handle, remote_ip, local_ip, remote_port, local_port)) {
        exchange->spoiled_connection = true;
        return CURL_PREREQFUNC_ABORT;
    }
    exchange->sent = true;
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

// One transfer of the easy handle on its own multi handle. The loop sleeps in curl_multi_poll until
// a socket or one of libcurl's timers needs it, the stall limit runs out, or the stop token wakes
// it: waiting for a slow server costs nothing, and a stop ends the transfer at once. Nothing when the
// handler held the transfer: the handle then stays on its multi handle, paused, until the next call.
std::optional<CURLcode> perform(PooledHandle& handle, Exchange& state) {
    CURLM* multi = handle.multi;
    if (!state.in_multi) {
        if (curl_multi_add_handle(multi, handle.easy) != CURLM_OK)
            return CURLE_FAILED_INIT;
        state.in_multi = true;
    }
    auto wake = [multi] { curl_multi_wakeup(multi); };
    std::stop_callback<decltype(wake)> on_stop(state.request->stop, wake);
    CURLcode code = CURLE_OK;
    while (true) {
        int running = 0;
        if (curl_multi_perform(multi, &running) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
        int queued = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                code = message->data.result;
                done = true;
            }
        }
        if (done || running == 0)
            break;
        if (state.request->stop.stop_requested()) {
            state.cancelled = true;
            code = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        if (state.held)
            return std::nullopt;
        curl_off_t down = 0;
        curl_off_t up = 0;
        curl_easy_getinfo(handle.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
        curl_easy_getinfo(handle.easy, CURLINFO_SIZE_UPLOAD_T, &up);
        long wait_ms = -1;
        if (!state.still_moving(down + up, wait_ms)) {
            code = CURLE_OPERATION_TIMEDOUT;
            break;
        }
        // libcurl shortens the wait to its own next timer.
        const int timeout = wait_ms < 0 ? 60'000 : static_cast<int>(std::min<long>(wait_ms, 60'000));
        if (curl_multi_poll(multi, nullptr, 0, timeout, nullptr) != CURLM_OK) {
            code = CURLE_OUT_OF_MEMORY;
            break;
        }
    }
    curl_multi_remove_handle(multi, handle.easy);
    state.in_multi = false;
    return code;
}

std::unique_ptr<PooledHandle> make_handle(CURLSH* share, ConnectionSockets& sockets) {
    auto handle = std::make_unique<PooledHandle>();
    handle->sockets = &sockets;
    handle->easy = curl_easy_init();
    handle->multi = curl_multi_init();
    if (!handle->easy || !handle->multi)
        return nullptr;
    // The connection cache is the share's; the multi handle would otherwise keep only four
    // connections in it (four per handle it holds) and close the rest, as curl_easy_perform's own
    // multi handle does not: it takes the handle's limit.
    curl_multi_setopt(handle->multi, CURLMOPT_MAXCONNECTS, 64L);
    CURL* easy = handle->easy;
    char* ca_file = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_CAINFO, &ca_file) == CURLE_OK && ca_file)
        handle->default_ca_file = ca_file;
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, handle->error.data());
    if (share)
        curl_easy_setopt(easy, CURLOPT_SHARE, share);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_MAXCONNECTS, 64L);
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

// A number or switch option, set only when it differs from what the handle carries.
template <typename T>
void set_if_changed(CURL* easy, CURLoption option, T value, T& applied) {
    if (value != applied) {
        curl_easy_setopt(easy, option, static_cast<long>(value));
        applied = value;
    }
}

// The trust store: the file SSL_CERT_FILE names when set, libcurl's own otherwise. Read per request,
// as OpenSSL reads it.
void set_trust(PooledHandle& handle) {
    const char* named = std::getenv("SSL_CERT_FILE");
    if (named != nullptr && *named == '\0')
        named = nullptr;
    if (named ? handle.ca_file == named : handle.ca_file.empty())
        return;
    const char* file = named ? named : (handle.default_ca_file ? handle.default_ca_file->c_str() : nullptr);
    curl_easy_setopt(handle.easy, CURLOPT_CAINFO, file);
    handle.ca_file = named ? named : "";
}

// The method and body. libcurl's options interlock (POSTFIELDS switches to POST, NOBODY to HEAD,
// HTTPGET clears both), so going from one kind of request to another sets them in this order.
void set_method(PooledHandle& handle, BodyMode mode, const Bytes* body, const std::string* custom) {
    CURL* easy = handle.easy;
    const BodyMode before = handle.body;
    if (before == BodyMode::Fields && mode != BodyMode::Fields) {
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
    }
    switch (mode) {
        case BodyMode::None:
            if (before != BodyMode::None)
                curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
            break;
        case BodyMode::Head:
            if (before != BodyMode::Head)
                curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
            break;
        case BodyMode::Fields: {
            if (before == BodyMode::Head)
                curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
            static const char kEmpty[] = "";
            const char* data = body && !body->empty() ? reinterpret_cast<const char*>(body->data()) : kEmpty;
            curl_off_t size = body ? static_cast<curl_off_t>(body->size()) : 0;
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, size);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data);
            break;
        }
    }
    handle.body = mode;
    const std::string_view wanted = custom ? std::string_view(*custom) : std::string_view();
    if (wanted != handle.custom_method) {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, custom ? custom->c_str() : nullptr);
        handle.custom_method.assign(wanted);
    }
}

// "Name;" is libcurl's way of sending a header with an empty value; "Name:" keeps one of its own
// headers out.
void set_header_list(PooledHandle& handle, const Headers& headers, bool blank_content_type) {
    auto& text = handle.header_text;
    auto& starts = handle.header_starts;
    text.clear();
    starts.clear();
    for (const auto& [name, value] : headers) {
        starts.push_back(text.size());
        text += name;
        if (value.empty()) {
            text += ';';
        } else {
            text += ": ";
            text += value;
        }
        text += '\0';
    }
    starts.push_back(text.size());
    text += "Expect:";
    text += '\0';
    if (blank_content_type) {
        // Without this libcurl would label the body as a form.
        starts.push_back(text.size());
        text += "Content-Type:";
        text += '\0';
    }
    auto& nodes = handle.header_nodes;
    nodes.resize(starts.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].data = text.data() + starts[i];
        nodes[i].next = i + 1 < nodes.size() ? &nodes[i + 1] : nullptr;
    }
    curl_easy_setopt(handle.easy, CURLOPT_HTTPHEADER, nodes.data());
}

// No control character but tab. Signed tokens make long values, so they are looked at in blocks of
// fixed size without an early exit, which the compiler turns into vector code; a short end is looked
// at as a block padded with a harmless letter, or as the last whole block again.
constexpr std::size_t kValueBlock = 32;

bool is_clean_block(const char* block) {
    unsigned char bad = 0;
    for (std::size_t j = 0; j < kValueBlock; ++j) {
        const auto c = static_cast<unsigned char>(block[j]);
        bad |= static_cast<unsigned char>((c < 0x20 && c != '\t') | (c == 0x7f));
    }
    return bad == 0;
}

bool is_clean_value(std::string_view value) {
    std::size_t i = 0;
    for (; i + kValueBlock <= value.size(); i += kValueBlock)
        if (!is_clean_block(value.data() + i))
            return false;
    if (i == value.size())
        return true;
    if (value.size() >= kValueBlock)
        return is_clean_block(value.data() + value.size() - kValueBlock);
    std::array<char, kValueBlock> padded;
    padded.fill('a');
    std::memcpy(padded.data(), value.data(), value.size());
    return is_clean_block(padded.data());
}

bool has_header(const Headers& headers, std::string_view name) {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return true;
    return false;
}

}  // namespace

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (ascii_iequals(key, name))
            return std::string_view(value);
    return std::nullopt;
}

std::optional<std::uint64_t> ResponseHead::content_length() const {
    auto value = header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, error] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (error != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

bool is_token(std::string_view text) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (!kTokenChars[c])
            return false;
    return true;
}

std::expected<void, std::string> check_header(std::string_view name, std::string_view value) {
    if (!is_token(name))
        return std::unexpected("invalid header name");
    if (!is_clean_value(value))
        return std::unexpected("invalid header value");
    return {};
}

namespace {

// The handles of one client, with the connections, DNS answers and TLS sessions they share.
struct HandlePool {
    CURLSH* share = nullptr;
    ConnectionSockets sockets;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    std::mutex idle_mutex;
    std::vector<std::unique_ptr<PooledHandle>> idle;
    static constexpr std::size_t kMaxIdle = 16;

    std::unique_ptr<PooledHandle> take() {
        {
            std::lock_guard lock(idle_mutex);
            if (!idle.empty()) {
                auto handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return make_handle(share, sockets);
    }
    // Back to the pool with its options as the exchange left them: the next one sets what it needs.
    void give_back(PooledHandle* handle) {
        std::unique_ptr<PooledHandle> owned(handle);
        owned->exchange = nullptr;
        std::lock_guard lock(idle_mutex);
        if (idle.size() < kMaxIdle)
            idle.push_back(std::move(owned));
    }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<HandlePool*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<HandlePool*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

}  // namespace

struct HttpClient::Shared : HandlePool {};

HttpClient::HttpClient() : shared_(std::make_unique<Shared>()) {
    global_init();
    shared_->share = curl_share_init();
    if (shared_->share) {
        curl_share_setopt(shared_->share, CURLSHOPT_LOCKFUNC, &HandlePool::lock);
        curl_share_setopt(shared_->share, CURLSHOPT_UNLOCKFUNC, &HandlePool::unlock);
        curl_share_setopt(shared_->share, CURLSHOPT_USERDATA, static_cast<HandlePool*>(shared_.get()));
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(shared_->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

HttpClient::~HttpClient() {
    // The handles hold the share; they go first.
    shared_->idle.clear();
    if (shared_->share)
        curl_share_cleanup(shared_->share);
}

namespace {

// What may be sent again is only what is safe to repeat: a request that changes something on the
// server goes out on a fresh connection, because libcurl re-sends a request on a new connection when
// a reused one closes before any answer byte, and the exchange does the same for other failures of a
// reused connection before its answer.
bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

bool same_origin(const url::WebUrl& a, const url::WebUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Headers that describe a body which is no longer sent.
bool is_body_header(std::string_view name) {
    return ascii_iequals(name, "Content-Type") || ascii_iequals(name, "Content-Encoding") ||
           ascii_iequals(name, "Content-Language") || ascii_iequals(name, "Content-Location");
}

// Credentials do not travel to another origin.
bool is_credential_header(std::string_view name) {
    return ascii_iequals(name, "Authorization") || ascii_iequals(name, "Cookie") ||
           ascii_iequals(name, "Proxy-Authorization");
}

}  // namespace

bool is_connection_header(std::string_view name) {
    if (name.empty())
        return false;
    switch (name.front() | 0x20) {  // ASCII lower case
        case 'c':
            return ascii_iequals(name, "Content-Length") || ascii_iequals(name, "Connection");
        case 'e':
            return ascii_iequals(name, "Expect");
        case 'h':
            return ascii_iequals(name, "Host");
        case 'k':
            return ascii_iequals(name, "Keep-Alive");
        case 'p':
            return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "Proxy-");
        case 't':
            return ascii_iequals(name, "Transfer-Encoding") || ascii_iequals(name, "TE") ||
                   ascii_iequals(name, "Trailer");
        case 'u':
            return ascii_iequals(name, "Upgrade");
        default:
            return false;
    }
}

namespace {

// One exchange from its checks to its result, redirects included, on a handle of the pool. run() goes
// until the exchange ends, or until the handler holds the body; the next run() goes on from there.
class ExchangeRun {
  public:
    ExchangeRun(HandlePool& shared, const Request& request, ResponseHandler& handler)
        : shared_(shared), request_(request) {
        state_.request = &request;
        state_.handler = &handler;
    }
    ~ExchangeRun() {
        // A held or unfinished transfer ends here; its connection is closed, not reused.
        if (pooled_ && state_.in_multi)
            curl_multi_remove_handle(pooled_->multi, pooled_->easy);
        if (pooled_)
            shared_.give_back(pooled_.release());
    }
    ExchangeRun(const ExchangeRun&) = delete;
    ExchangeRun& operator=(const ExchangeRun&) = delete;

    using Result = std::expected<ResponseHead, HttpError>;

    std::optional<Result> run() {
        if (done_)
            return Result(
                std::unexpected(HttpError{HttpError::Kind::Transfer, state_.head_delivered, "ended"}));
        bool resume = false;
        if (!pooled_) {
            if (auto refused = begin())
                return finish(std::move(*refused));
        } else if (state_.held) {
            // The handler has room again: libcurl hands over the piece it kept, then reads on.
            state_.held = false;
            state_.last_move = std::chrono::steady_clock::now();
            if (curl_easy_pause(pooled_->easy, CURLPAUSE_CONT) != CURLE_OK)
                return finish(conclude(CURLE_RECV_ERROR));
            resume = true;
        }
        while (true) {
            // The held request goes on where it stopped; any other is sent first.
            const auto code = resume ? perform(*pooled_, state_) : send_next();
            if (!code)
                return std::nullopt;
            resume = false;
            if (*code != CURLE_OK && goes_again(*code))
                continue;
            if (*code != CURLE_OK || !state_.redirect_pending)
                return finish(conclude(*code));
            if (auto redirect = follow_redirect(); redirect != CURLE_OK)
                return finish(conclude(redirect));
        }
    }

  private:
    Result finish(Result result) {
        done_ = true;
        return result;
    }

    // Checks the request and takes a handle; the refusal when the request cannot be sent.
    std::optional<Result> begin() {
        const Request& request = request_;
        auto refuse = [](std::string message) -> Result {
            return std::unexpected(HttpError{HttpError::Kind::InvalidRequest, false, std::move(message)});
        };
        if (!is_token(request.method))
            return refuse("invalid HTTP method");
        // An address already in its normalised form goes out as it is; any other is read by the parser
        // first. libcurl reads the address again when it sends it; an address it cannot use fails there.
        if (!url::is_normalized_web_url(request.url)) {
            auto target = url::parse_web_url(request.url, false);
            if (!target)
                return refuse(target.error() == "unsupported URL scheme" ? target.error()
                                                                         : "invalid URL: " + target.error());
            current_ = std::move(*target);
        }
        for (const auto& [name, value] : request.headers) {
            if (auto checked = check_header(name, value); !checked)
                return refuse(checked.error() + ": " + name);
            if (is_connection_header(name))
                return refuse("header set by the HTTP stack only: " + name);
        }
        pooled_ = shared_.take();
        if (!pooled_)
            return Result(std::unexpected(HttpError{HttpError::Kind::Transfer, false, "out of memory"}));
        PooledHandle& handle = *pooled_;
        CURL* easy = handle.easy;
        state_.easy = easy;
        // Room for the usual head; 12 pairs stay under the 1 KiB from which glibc sweeps its fast lists.
        state_.head.headers.reserve(12);
        handle.exchange = &state_;

        if (request.total_timeout.count() > 0)
            started_ = std::chrono::steady_clock::now();
        method_ = &request.method;
        url_ = current_ ? current_->href.c_str() : request.url.c_str();
        headers_ = &request.headers;
        has_body_ = request.body.has_value() || request.method == "POST";
        body_ = request.body ? &*request.body : nullptr;

        set_trust(handle);
        set_if_changed(easy, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer),
                       handle.buffer_size);
        set_if_changed(
            easy, CURLOPT_CONNECTTIMEOUT_MS,
            request.connect_timeout.count() > 0 ? static_cast<long>(request.connect_timeout.count()) : 0L,
            handle.connect_timeout_ms);
        if (request.accept_compressed != handle.accept_compressed) {
            curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, request.accept_compressed ? "" : nullptr);
            handle.accept_compressed = request.accept_compressed;
        }
        return std::nullopt;
    }

    // Sends the request as it now stands (the first, or the next of a followed redirect) and runs it.
    std::optional<CURLcode> send_next() {
        const Request& request = request_;
        PooledHandle& handle = *pooled_;
        CURL* easy = handle.easy;
        long time_left = 0;
        if (request.total_timeout.count() > 0) {
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - started_);
            time_left = static_cast<long>((request.total_timeout - spent).count());
            if (time_left <= 0)
                return CURLE_OPERATION_TIMEDOUT;
        }
        set_if_changed(easy, CURLOPT_TIMEOUT_MS, time_left, handle.timeout_ms);
        set_if_changed(easy, CURLOPT_FRESH_CONNECT, fresh_ || !is_idempotent(*method_), handle.fresh_connect);
        fresh_ = false;

        const BodyMode mode = *method_ == "HEAD" ? BodyMode::Head
                              : has_body_        ? BodyMode::Fields
                                                 : BodyMode::None;
        const bool custom =
            mode == BodyMode::Fields ? *method_ != "POST" : mode == BodyMode::None && *method_ != "GET";
        set_method(handle, mode, body_, custom ? method_ : nullptr);
        set_header_list(handle, *headers_,
                        mode == BodyMode::Fields && !has_header(*headers_, "Content-Type"));
        curl_easy_setopt(easy, CURLOPT_URL, url_);

        handle.error[0] = '\0';
        state_.redirect_pending = false;
        state_.sent = false;
        return perform(handle, state_);
    }

    // Whether the request that failed with `code` goes out again, on a new connection: always when the
    // kept connection it was given had unasked bytes waiting (it was not sent), and once an exchange
    // when a kept connection failed it before any byte of its answer reached the handler and sending
    // it again is safe. Not after a stop, a cancel or a limit, nor for a request that may not be sent
    // again.
    bool goes_again(CURLcode code) {
        const bool spoiled = std::exchange(state_.spoiled_connection, false);
        if (state_.head_delivered || state_.stopped || state_.cancelled || state_.stalled ||
            state_.too_many_redirects || state_.resend_refused)
            return false;
        if (!spoiled) {
            switch (code) {
                case CURLE_OPERATION_TIMEDOUT:
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_COULDNT_CONNECT:
                    return false;
                default:
                    break;
            }
            long connects = 0;
            if (retried_ || !request_.may_resend || !is_idempotent(*method_) ||
                curl_easy_getinfo(pooled_->easy, CURLINFO_NUM_CONNECTS, &connects) != CURLE_OK ||
                connects != 0)
                return false;
            retried_ = true;
        }
        fresh_ = true;
        state_.head.status = 0;
        state_.head.headers.clear();
        state_.moved = -1;
        return true;
    }

    // Makes the next request of a followed redirect.
    CURLcode follow_redirect() {
        PooledHandle& handle = *pooled_;
        char* location = nullptr;
        if (curl_easy_getinfo(handle.easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || !location) {
            std::snprintf(handle.error.data(), handle.error.size(), "invalid redirect location");
            return CURLE_WEIRD_SERVER_REPLY;
        }
        auto next = url::parse_web_url(location, false);
        if (!next) {
            std::snprintf(handle.error.data(), handle.error.size(), "redirect refused: %s",
                          next.error().c_str());
            return CURLE_UNSUPPORTED_PROTOCOL;
        }
        if (!current_) {
            // The first request's address went out as it was given; its origin is read now.
            auto first = url::parse_web_url(request_.url, false);
            if (!first) {
                std::snprintf(handle.error.data(), handle.error.size(), "invalid URL: %s",
                              first.error().c_str());
                return CURLE_URL_MALFORMAT;
            }
            current_ = std::move(*first);
        }
        ++state_.hops;
        const long status = state_.head.status;
        const bool to_get = ((status == 301 || status == 302) && *method_ == "POST") ||
                            (status == 303 && *method_ != "GET" && *method_ != "HEAD");
        const bool cross_origin = !same_origin(*current_, *next);
        if (to_get || cross_origin) {
            Headers kept;
            for (const auto& header : *headers_) {
                if (to_get && is_body_header(header.first))
                    continue;
                if (cross_origin && is_credential_header(header.first))
                    continue;
                kept.push_back(header);
            }
            redirected_headers_ = std::move(kept);
            headers_ = &redirected_headers_;
        }
        if (to_get) {
            static const std::string kGet = "GET";
            method_ = &kGet;
            has_body_ = false;
            body_ = nullptr;
        }
        current_ = std::move(*next);
        url_ = current_->href.c_str();
        return CURLE_OK;
    }

    // The exchange's outcome once the transfer has ended with `code`.
    Result conclude(CURLcode code) {
        PooledHandle& handle = *pooled_;
        if (code == CURLE_OK && !state_.head_delivered) {
            if (!state_.deliver_head())
                code = CURLE_WRITE_ERROR;
        }
        if (code == CURLE_OK)
            return std::move(state_.head);

        HttpError error;
        error.head_received = state_.head_delivered;
        error.message =
            handle.error[0] ? std::string(handle.error.data()) : std::string(curl_easy_strerror(code));
        if (state_.stopped) {
            error.kind = HttpError::Kind::Stopped;
            error.message = "stopped by the receiver";
        } else if (state_.cancelled) {
            error.kind = HttpError::Kind::Cancelled;
            error.message = "cancelled";
        } else if (state_.stalled) {
            error.kind = HttpError::Kind::Stalled;
            error.message = "no data received within the stall limit";
        } else if (state_.resend_refused) {
            // The kept connection died before any byte of the answer; the request may have been
            // read and acted on, and it may not go again.
            error.kind = HttpError::Kind::Transfer;
            error.message = "connection closed before the answer";
        } else if (state_.too_many_redirects) {
            error.kind = HttpError::Kind::TooManyRedirects;
            error.message = fmt::format("more than {} redirects", request_.max_redirects);
        } else {
            switch (code) {
                case CURLE_OPERATION_TIMEDOUT:
                    error.kind = HttpError::Kind::Timeout;
                    break;
                case CURLE_COULDNT_RESOLVE_HOST:
                case CURLE_COULDNT_RESOLVE_PROXY:
                case CURLE_COULDNT_CONNECT:
                    error.kind = HttpError::Kind::Connect;
                    break;
                default:
                    error.kind = HttpError::Kind::Transfer;
                    break;
            }
        }
        return std::unexpected(std::move(error));
    }

    HandlePool& shared_;
    const Request& request_;
    std::unique_ptr<PooledHandle> pooled_;
    Exchange state_;
    bool done_ = false;
    std::chrono::steady_clock::time_point started_;
    const std::string* method_ = nullptr;
    const char* url_ = nullptr;
    std::optional<url::WebUrl> current_;  // the address being requested, once parsed
    const Headers* headers_ = nullptr;
    Headers redirected_headers_;  // the caller's headers as they go on after a redirect
    bool has_body_ = false;
    const Bytes* body_ = nullptr;
    bool fresh_ = false;    // the next request goes out on a new connection, whatever its method
    bool retried_ = false;  // a failed request went out again
};

}  // namespace

std::expected<ResponseHead, HttpError> HttpClient::exchange(const Request& request,
                                                            ResponseHandler& handler) {
    ExchangeRun run(*shared_, request, handler);
    // A handler that never holds the body gets its result from the first run.
    while (true) {
        if (auto result = run.run())
            return std::move(*result);
    }
}

struct Transfer::State {
    Request request;
    ExchangeRun run;
    State(HandlePool& shared, Request given, ResponseHandler& handler)
        : request(std::move(given)), run(shared, request, handler) {}
};

Transfer::Transfer(HttpClient& client, Request request, ResponseHandler& handler)
    : state_(std::make_unique<State>(*client.shared_, std::move(request), handler)) {}

Transfer::~Transfer() = default;

std::optional<std::expected<ResponseHead, HttpError>> Transfer::run() {
    return state_->run.run();
}

std::expected<Response, HttpError> HttpClient::fetch(const Request& request, std::size_t max_body) {
    struct Collector final : ResponseHandler {
        std::size_t limit;
        Bytes body;
        bool too_large = false;
        explicit Collector(std::size_t max) : limit(max) {}
        bool on_head(const ResponseHead&) override { return true; }
        bool on_body(ByteView bytes) override {
            if (bytes.size() > limit - body.size()) {
                too_large = true;
                return false;
            }
            std::size_t used = body.size();
            body.resize(used + bytes.size());
            std::memcpy(body.data() + used, bytes.data(), bytes.size());
            return true;
        }
    } collector(max_body);
    auto head = exchange(request, collector);
    if (!head) {
        auto error = std::move(head.error());
        if (collector.too_large) {
            error.kind = HttpError::Kind::BodyTooLarge;
            error.message = "response body too large";
        }
        return std::unexpected(std::move(error));
    }
    return Response{std::move(*head), std::move(collector.body)};
}

}  // namespace zephra_desktop::support::http
