#include "media/proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <nlohmann/json.hpp>
#include <span>
#include <stop_token>
#include <thread>

#include "support/base64.h"
#include "support/files.h"
#include "support/log.h"
#include "support/mime.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::proxy";
constexpr std::size_t kPieceSize = 64 * 1024;  // file reads; larger than 4096 for throughput

// ---- the client side of one exchange --------------------------------------------------------------

using HeaderLine = std::pair<std::string_view, std::string_view>;

// The header lines of one answer, in order, held without copies: the texts only have to last until
// the head is written.
class HeaderLines {
  public:
    HeaderLines() = default;
    HeaderLines(std::initializer_list<HeaderLine> lines) {
        for (const HeaderLine& line : lines)
            add(line.first, line.second);
    }
    void add(std::string_view name, std::string_view value) {
        assert(size_ < lines_.size());
        lines_[size_++] = {name, value};
    }
    void add_cors() {
        add("Access-Control-Allow-Origin", "*");
        add("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        add("Access-Control-Allow-Headers", "*");
    }
    std::size_t size() const { return size_; }
    const HeaderLine& operator[](std::size_t i) const { return lines_[i]; }

  private:
    std::array<HeaderLine, 8> lines_{};
    std::size_t size_ = 0;
};

// Writes all of `parts` to a blocking socket; false when the client has gone.
bool send_all(int fd, std::span<iovec> parts) {
    std::size_t first = 0;
    while (first < parts.size()) {
        if (parts[first].iov_len == 0) {
            ++first;
            continue;
        }
        msghdr message{};
        message.msg_iov = parts.data() + first;
        message.msg_iovlen = parts.size() - first;
        const ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        auto left = static_cast<std::size_t>(sent);
        while (first < parts.size() && left >= parts[first].iov_len)
            left -= parts[first++].iov_len;
        if (left > 0) {
            parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
            parts[first].iov_len -= left;
        }
    }
    return true;
}

// Writes one answer to the client socket: the head, then the body with a declared length or chunked.
// A head with a body to follow waits for the first piece of it, so that both leave in one write: a
// small answer is then one segment and one wake-up of the client, not two.
class ClientStream {
  public:
    // `fd` is a blocking socket: the connection is outside Asio while it is answered.
    ClientStream(int fd, bool head_only, bool keep_alive)
        : fd_(fd), head_only_(head_only), keep_alive_(keep_alive) {}

    // Content-Length (or the chunked framing) goes in at `length_at` among the headers, else last.
    bool write_head(int status, const HeaderLines& headers, std::optional<std::uint64_t> length,
                    std::size_t length_at = static_cast<std::size_t>(-1)) {
        std::string& out = held_;
        out.clear();
        out.reserve(kHeadRoom);
        out += "HTTP/1.1 ";
        support::append_decimal(out, static_cast<std::uint64_t>(status));
        out += ' ';
        out += std::string_view(http::obsolete_reason(static_cast<http::status>(status)));
        out += "\r\n";
        const bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
        auto framing = [&] {
            if (no_body)
                return;
            if (length) {
                out += "Content-Length: ";
                support::append_decimal(out, *length);
                out += "\r\n";
            } else if (!head_only_)
                out += "Transfer-Encoding: chunked\r\n";
        };
        for (std::size_t i = 0; i < headers.size(); ++i) {
            if (i == length_at)
                framing();
            out += headers[i].first;
            out += ": ";
            out += headers[i].second;
            out += "\r\n";
        }
        if (length_at >= headers.size())
            framing();
        chunked_ = !no_body && !length && !head_only_;
        left_ = no_body || head_only_ ? std::optional<std::uint64_t>(0) : length;
        if (!keep_alive_)
            out += "Connection: close\r\n";
        out += "\r\n";
        head_written_ = true;
        const bool body_follows = !head_only_ && !no_body && (!length || *length > 0);
        return body_follows ? ok_ : flush();
    }

    // Sends the held head, if any, together with these bytes.
    bool write_body(support::ByteView bytes) {
        if (head_only_ || bytes.empty())
            return flush();
        if (!ok_)
            return false;
        // Never past the declared length: the client would read the rest as the next answer.
        if (left_ && bytes.size() > *left_) {
            fail();
            return false;
        }
        if (left_)
            *left_ -= bytes.size();
        char size_line[24];
        std::size_t size_length = 0;
        if (chunked_)
            size_length = static_cast<std::size_t>(
                fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", bytes.size()).size);
        std::array<iovec, 4> parts{
            iovec{held_.data(), held_.size()}, iovec{size_line, size_length},
            iovec{const_cast<std::uint8_t*>(bytes.data()), bytes.size()},
            iovec{const_cast<char*>("\r\n"), chunked_ ? std::size_t{2} : std::size_t{0}}};
        ok_ = send_all(fd_, parts);
        held_.clear();
        return ok_;
    }

    bool finish() {
        if (left_ && *left_ > 0) {  // short of the declared length: the client must see it cut
            fail();
            return false;
        }
        if (chunked_ && !head_only_)
            held_ += "0\r\n\r\n";
        return flush();
    }

    // Sends what is held (a head whose body never came).
    bool flush() {
        if (held_.empty() || !ok_)
            return ok_;
        std::array<iovec, 1> parts{iovec{held_.data(), held_.size()}};
        ok_ = send_all(fd_, parts);
        held_.clear();
        return ok_;
    }

    bool head_written() const { return head_written_; }
    bool ok() const { return ok_; }
    bool head_only() const { return head_only_; }
    // The body ends short: the head goes out if it has not, and the connection closes.
    void fail() {
        flush();
        ok_ = false;
    }

  private:
    static constexpr std::size_t kHeadRoom = 512;  // a usual head, built without growing

    int fd_;
    bool head_only_;
    bool keep_alive_;
    bool chunked_ = false;
    std::optional<std::uint64_t> left_;  // body bytes still owed under a declared length
    bool head_written_ = false;
    bool ok_ = true;
    std::string held_;
};

void send_whole(ClientStream& out, int status, const HeaderLines& headers, std::string_view body) {
    if (out.write_head(status, headers, body.size()))
        out.write_body(support::as_bytes(body));
}

void text_response(ClientStream& out, int status, std::string_view message) {
    HeaderLines headers{{"Content-Type", "text/plain; charset=utf-8"}};
    headers.add_cors();
    send_whole(out, status, headers, message);
}

// ---- queries --------------------------------------------------------------------------------------

bool needs_form_decoding(std::string_view text) {
    for (const char c : text) {
        if (c == '%' || c == '+')
            return true;
    }
    return false;
}

std::string form_decode(std::string_view text) {
    if (!needs_form_decoding(text))
        return std::string(text);  // the common case: tokens, ids and Base64 values
    std::string plus(text);
    std::replace(plus.begin(), plus.end(), '+', ' ');
    return support::percent_decode(plus);
}

// The known keys of one route's query, each at most once; "Failed to deserialize query string: ..."
// names the fault.
struct Query {
    struct Field {
        std::string_view key;
        std::optional<std::string> value;
    };
    std::array<Field, 6> fields{};  // the route's known keys
    std::size_t size = 0;
    std::optional<std::string> error;
    Field* find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i) {
            if (fields[i].key == key)
                return &fields[i];
        }
        return nullptr;
    }
    const std::string* get(std::string_view key) const {
        for (std::size_t i = 0; i < size; ++i) {
            if (fields[i].key == key)
                return fields[i].value ? &*fields[i].value : nullptr;
        }
        return nullptr;
    }
};

Query read_query(std::string_view text, std::initializer_list<std::string_view> known,
                 std::initializer_list<std::string_view> required) {
    Query query;
    assert(known.size() <= query.fields.size());
    for (std::string_view key : known)
        query.fields[query.size++].key = key;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view pair = text.substr(start, end - start);
        start = end + 1;
        if (pair.empty())
            continue;
        const std::size_t eq = pair.find('=');
        const std::string_view key = pair.substr(0, eq);
        Query::Field* field = needs_form_decoding(key) ? query.find(form_decode(key)) : query.find(key);
        if (!field)
            continue;
        // A repeated key is an error; the first value stays (the token check reads the first token).
        if (field->value) {
            if (!query.error)
                query.error = fmt::format("duplicate field `{}`", field->key);
            continue;
        }
        field->value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
    }
    for (std::string_view key : required) {
        if (!query.error && !query.get(key))
            query.error = fmt::format("missing field `{}`", key);
    }
    return query;
}

std::optional<std::string> decode_base64url_param(std::string_view text) {
    auto bytes = support::base64url_decode(text);
    if (!bytes || !support::is_utf8(*bytes))
        return std::nullopt;
    return std::string(support::as_text(*bytes));
}

// A decimal with an optional sign, any number of leading zeros, in -128..127. The whole text is
// bounded: a number needs no more than kDecimalLimit characters, however it is padded.
constexpr std::size_t kDecimalLimit = 64;

std::optional<std::int8_t> parse_i8(std::string_view text) {
    if (text.empty() || text.size() > kDecimalLimit)
        return std::nullopt;
    bool negative = false;
    if (text[0] == '+' || text[0] == '-') {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int value = 0;
    for (char c : text) {
        if (!support::is_ascii_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > 128)
            return std::nullopt;
    }
    value = negative ? -value : value;
    if (value < -128 || value > 127)
        return std::nullopt;
    return static_cast<std::int8_t>(value);
}

HeaderMap headers_from_h(const std::string* h) {
    HeaderMap headers;
    if (!h)
        return headers;
    auto text = decode_base64url_param(*h);
    if (!text)
        return headers;
    try {
        auto value = nlohmann::json::parse(*text);
        if (!value.is_object())
            return {};
        for (const auto& [name, item] : value.items()) {
            if (!item.is_string())
                return {};
            headers[name] = item.get<std::string>();
        }
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return without_framing_headers(std::move(headers));
}

// Invalid sequences become U+FFFD.
std::string lossy_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t n = support::utf8_sequence_length(text);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            text.remove_prefix(1);
        } else {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        }
    }
    return out;
}

std::optional<std::string> mime_essence(std::optional<std::string_view> value) {
    if (!value || !is_header_value(*value))
        return std::nullopt;
    return std::string(support::trim_ascii(value->substr(0, value->find(';'))));
}

}  // namespace

bool is_framing_header(std::string_view name) {
    return support::http::is_connection_header(support::trim_ascii(name));
}

HeaderMap without_framing_headers(HeaderMap headers) {
    std::erase_if(headers, [](const auto& header) { return is_framing_header(header.first); });
    return headers;
}

// ---- one run of the server ------------------------------------------------------------------------

// What the routes and the watcher know of a connection; guarded by Run::mutex where noted.
struct Connection {
    int fd = -1;
    bool streaming = false;    // an upstream transfer is in progress (Run::mutex)
    bool large_texts = false;  // the answer held playlist texts of up to megabytes
    std::stop_source transfer;
};

// Waits for one of a few slots; the waiting ends early when `stop` is requested.
class RewriteSlots {
  public:
    explicit RewriteSlots(std::size_t slots) : free_(std::max<std::size_t>(slots, 1)) {}
    bool acquire(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        if (!freed_.wait(lock, stop, [this] { return free_ > 0; }))
            return false;
        --free_;
        return true;
    }
    void release() {
        {
            std::lock_guard lock(mutex_);
            ++free_;
        }
        freed_.notify_one();
    }

  private:
    std::mutex mutex_;
    std::condition_variable_any freed_;
    std::size_t free_;
};

class Session;

struct ProxyContext::Run : std::enable_shared_from_this<ProxyContext::Run> {
    std::string token;
    std::uint16_t port = 0;
    std::string base_url;
    std::array<std::string, 2> hosts;  // the Host values accepted: "127.0.0.1:{port}", "localhost:{port}"
    std::shared_ptr<support::http::HttpClient> client;
    std::shared_ptr<user_agent::PlaybackUserAgent> agent;
    std::optional<support::AesKey> image_key;
    ImageCaches images;
    std::unique_ptr<FileGate> files;
    ProxyLimits limits;
    std::unique_ptr<RewriteSlots> rewrites;

    std::mutex playlists_mutex;
    std::map<std::string, PublishedPlaylist> playlists;
    std::deque<std::string> playlist_order;  // oldest first

    std::stop_source shutdown;  // no new connections; idle ones close
    std::stop_source cancel;    // transfers in progress end too
    std::atomic<bool> ended{false};
    std::function<void(const std::shared_ptr<Run>&)> on_failure;

    asio::io_context io;
    // The listener, its pause after running out of descriptors, the shutdown and the watcher of
    // streaming clients all run on this strand.
    asio::strand<asio::io_context::executor_type> control{asio::make_strand(io)};
    asio::ip::tcp::acceptor acceptor{control};
    asio::steady_timer accept_pause{control};
    asio::steady_timer watcher{control};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::thread thread;  // the first thread of the pool; it joins the others at the end

    std::mutex mutex;
    std::list<Session*> sessions;  // every open connection
    bool stopping = false;         // shutdown has begun (mutex)
    bool watching = false;         // the watcher is armed (mutex)

    // Threads that run `io`: `busy` of them are answering a request. One more than that always waits
    // for the next event, so that an answer never holds up the other connections.
    struct Worker {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    std::mutex threads_mutex;
    std::list<Worker> workers;
    std::size_t threads = 1;  // the first thread included
    std::size_t busy = 0;

    void serve();
    void run_io(bool first);
    bool enter_request();
    void leave_request();
    void accept();
    void on_accept(const beast::error_code& error, asio::ip::tcp::socket socket);
    void request_shutdown();
    void begin_shutdown();
    void finish_if_done();
    void watch();
    void start_streaming(Connection& connection);
    void stop_streaming(Connection& connection);
    void cut_all();

    void handle(const http::request<http::string_body>& request, ClientStream& out, Connection& connection);
    void proxy_route(const http::request<http::string_body>& request, const Query& query, ClientStream& out,
                     Connection& connection);
    void file_route(const http::request<http::string_body>& request, const Query& query, ClientStream& out,
                    Connection& connection);
    void playlist_route(const Query& query, ClientStream& out, Connection& connection);
    void image_path(const std::string& url, const HeaderMap& headers, ClientStream& out,
                    Connection& connection);
    support::http::Request upstream_request(const std::string& url, const HeaderMap& headers,
                                            const Connection& connection) const;

    bool host_allowed(std::string_view host) const {
        return support::ascii_iequals(host, hosts[0]) || support::ascii_iequals(host, hosts[1]);
    }
    bool token_matches(std::string_view given) const {
        return support::constant_time_equal(support::as_bytes(given), support::as_bytes(token));
    }
};

namespace {

// One rewrite slot for as long as it lives; `held` is false when the connection was cut while waiting.
class RewriteSlot {
  public:
    RewriteSlot(RewriteSlots& slots, Connection& connection)
        : slots_(slots), held_(slots.acquire(connection.transfer.get_token())) {
        connection.large_texts = true;
    }
    ~RewriteSlot() {
        if (held_)
            slots_.release();
    }
    RewriteSlot(const RewriteSlot&) = delete;
    RewriteSlot& operator=(const RewriteSlot&) = delete;
    bool held() const { return held_; }

  private:
    RewriteSlots& slots_;
    bool held_;
};

// Hands memory freed by a large answer back to the system: the allocator would otherwise keep it in
// the arena of the thread that answered.
void release_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

// One client connection. Its life is that of its pending operation: between requests nothing but the
// socket, a small buffer and a timer is kept, and no thread.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<ProxyContext::Run> run, asio::ip::tcp::socket socket)
        : run_(std::move(run)), stream_(std::move(socket)) {
        connection_.fd = stream_.socket().native_handle();
    }
    ~Session() {
        leave();
        run_->finish_if_done();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the session; false when the run is stopping.
    bool enter() {
        std::lock_guard lock(run_->mutex);
        if (run_->stopping || run_->cancel.stop_requested())
            return false;
        place_ = run_->sessions.insert(run_->sessions.end(), this);
        registered_ = true;
        return true;
    }
    void start() { read_head(); }
    // Ends the session unless it is answering (it then ends after its answer); on the session's strand.
    void close_idle() {
        if (!answering_)
            stream_.close();
    }
    Connection& connection() { return connection_; }
    auto executor() { return stream_.get_executor(); }

  private:
    // Leaves the registry: from here on nobody else touches the descriptor, which may be reused once
    // the socket closes.
    void leave() {
        std::lock_guard lock(run_->mutex);
        if (registered_)
            run_->sessions.erase(place_);
        registered_ = false;
    }

    void read_head() {
        new_parser();
        stream_.expires_after(run_->limits.request_head);
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_head(error); });
    }

    // Between requests: only the wait for the next first byte, under the idle deadline.
    void wait_idle() {
        stream_.expires_after(run_->limits.keep_alive_idle);
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                    if (error)
                                        return;
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    void on_head(const beast::error_code& error) {
        if (error)
            return;
        if (parser_->is_done()) {
            on_request(error);
            return;
        }
        http::async_read(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_request(e); });
    }

    void on_request(const beast::error_code& error) {
        if (error)
            return;
        stream_.expires_never();
        if (!run_->enter_request())
            return;  // no thread to spare: this connection is refused, the others go on
        // While a thread serves the connection, the descriptor is out of Asio's reactor and blocking:
        // otherwise every request that arrives would also wake the spare thread in the reactor.
        Borrowed borrowed(*this);
        if (!borrowed) {
            run_->leave_request();
            return;
        }
        while (answer()) {
            // A client that asks again at once (a series of requests on one connection) is read by
            // this thread, woken by the request itself; one that waits longer waits without a thread.
            new_parser();
            if (buffer_.size() == 0) {
                const auto room = buffer_.prepare(kFirstRead);
                const ssize_t n = ::recv(connection_.fd, room.data(), room.size(), 0);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
                    run_->leave_request();
                    borrowed.give_back();
                    wait_idle();
                    return;
                }
                if (n <= 0)
                    break;  // the client left
                buffer_.commit(static_cast<std::size_t>(n));
            }
            beast::error_code parsed;
            buffer_.consume(parser_->put(buffer_.data(), parsed));
            if (parsed == http::error::need_more || (!parsed && !parser_->is_done())) {
                // The rest comes later: read it under the head deadline, without this thread.
                run_->leave_request();
                borrowed.give_back();
                stream_.expires_after(run_->limits.request_head);
                http::async_read(
                    stream_, buffer_, *parser_,
                    [self = shared_from_this()](beast::error_code e, std::size_t) { self->on_request(e); });
                return;
            }
            if (parsed)
                break;
        }
        run_->leave_request();
        leave();
        ::shutdown(connection_.fd, SHUT_RDWR);
    }

    // The descriptor taken out of the stream for as long as it lives; it goes back (and is closed
    // with the session) when it ends, whatever ends it.
    class Borrowed {
      public:
        explicit Borrowed(Session& session) : session_(session) {
            beast::error_code error;
            const int fd = session_.stream_.socket().release(error);
            if (error)
                return;
            held_ = true;
            // A blocking receive that gives up after the linger: one call per request.
            if (!session_.linger_set_) {
                const timeval linger{0, kLingerMs * 1000};
                ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &linger, sizeof linger);
                session_.linger_set_ = true;
            }
            if (const int flags = ::fcntl(fd, F_GETFL); flags >= 0 && (flags & O_NONBLOCK))
                ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        }
        ~Borrowed() { give_back(); }
        Borrowed(const Borrowed&) = delete;
        Borrowed& operator=(const Borrowed&) = delete;
        explicit operator bool() const { return held_; }
        // Asio sets the descriptor non-blocking again with its next operation.
        void give_back() {
            if (!held_)
                return;
            held_ = false;
            beast::error_code error;
            session_.stream_.socket().assign(asio::ip::tcp::v4(), session_.connection_.fd, error);
            if (error) {
                session_.leave();  // out of the registry before the descriptor can be reused
                ::close(session_.connection_.fd);
            }
        }

      private:
        Session& session_;
        bool held_ = false;
    };

    // Answers the parsed request; whether the connection may take another.
    bool answer() {
        const auto& request = parser_->get();
        const bool keep_alive = request.keep_alive() && !run_->shutdown.stop_requested();
        bool ok = false;
        answering_ = true;
        try {
            ClientStream out(connection_.fd, request.method() == http::verb::head, keep_alive);
            run_->handle(request, out, connection_);
            out.flush();
            ok = out.ok();
        } catch (const std::exception& failure) {
            // Memory or another resource ran out while serving: this connection ends, the program goes on.
            support::logger(kLogTarget)->warn("local proxy connection ended: {}", failure.what());
        }
        answering_ = false;
        if (connection_.large_texts) {
            connection_.large_texts = false;
            release_freed_memory();
        }
        return ok && keep_alive && !run_->shutdown.stop_requested();
    }

    void new_parser() {
        parser_.emplace();
        parser_->header_limit(16 * 1024);
        parser_->body_limit(64 * 1024);
    }

    // Long enough for a client that asks again at once, even on a busy machine; idle beyond it, a
    // connection holds no thread.
    static constexpr int kLingerMs = 50;
    static constexpr std::size_t kFirstRead = 1024;

    std::shared_ptr<ProxyContext::Run> run_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    Connection connection_;
    std::list<Session*>::iterator place_;
    bool registered_ = false;
    bool answering_ = false;
    bool linger_set_ = false;
};

void ProxyContext::Run::serve() {
    accept();
    run_io(true);
    std::list<Worker> all;
    {
        std::lock_guard lock(threads_mutex);
        all.swap(workers);
    }
    for (Worker& worker : all) {
        if (worker.thread.joinable())
            worker.thread.join();
    }
    ended = true;
}

void ProxyContext::Run::run_io(bool first) {
    constexpr auto kSpareIdle = std::chrono::seconds(10);  // a spare thread beyond one then ends
    while (true) {
        std::size_t ran = 0;
        try {
            ran = io.run_one_for(kSpareIdle);
        } catch (const std::exception& failure) {
            support::logger(kLogTarget)->warn("local proxy connection ended: {}", failure.what());
            continue;
        }
        if (io.stopped())
            return;
        if (ran == 0 && !first) {
            std::lock_guard lock(threads_mutex);
            if (threads - busy > 1) {
                --threads;
                return;
            }
        }
    }
}

bool ProxyContext::Run::enter_request() {
    std::lock_guard lock(threads_mutex);
    ++busy;
    if (threads > busy)
        return true;
    // Threads that have ended go first.
    for (auto it = workers.begin(); it != workers.end();) {
        if (it->done) {
            it->thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    try {
        Worker& worker = workers.emplace_back();
        try {
            worker.thread = std::thread([self = shared_from_this(), &worker] {
                self->run_io(false);
                worker.done = true;
            });
        } catch (...) {
            workers.pop_back();
            throw;
        }
    } catch (const std::exception& error) {
        --busy;
        support::logger(kLogTarget)->warn("local proxy refused a connection: {}", error.what());
        return false;
    }
    ++threads;
    return true;
}

void ProxyContext::Run::leave_request() {
    std::lock_guard lock(threads_mutex);
    --busy;
}

void ProxyContext::Run::accept() {
    acceptor.async_accept(asio::make_strand(io),
                          [self = shared_from_this()](beast::error_code error, asio::ip::tcp::socket socket) {
                              self->on_accept(error, std::move(socket));
                          });
}

void ProxyContext::Run::on_accept(const beast::error_code& error, asio::ip::tcp::socket socket) {
    if (error == asio::error::operation_aborted || shutdown.stop_requested())
        return;
    if (error) {
        const int code = error.value();
        if (code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM) {
            // Out of descriptors: the connection waits in the backlog and keeps the listener
            // readable, so accepting again at once would spin. Wait for descriptors to come free.
            accept_pause.expires_after(std::chrono::milliseconds(100));
            accept_pause.async_wait([self = shared_from_this()](beast::error_code e) {
                if (!e && !self->shutdown.stop_requested())
                    self->accept();
            });
            return;
        }
        if (code == ECONNABORTED || code == EINTR || code == EAGAIN || code == EPROTO || code == EPERM) {
            accept();
            return;
        }
        support::logger(kLogTarget)->error("local proxy stopped: {}", support::describe_os_error(code));
        shutdown.request_stop();
        if (on_failure)
            on_failure(shared_from_this());
        begin_shutdown();
        return;
    }
    accept();
    {
        std::lock_guard lock(mutex);
        if (sessions.size() >= limits.connections)
            return;  // past the limit: the socket closes at once, the others go on
    }
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    try {
        auto session = std::make_shared<Session>(shared_from_this(), std::move(socket));
        if (session->enter())
            session->start();
    } catch (const std::exception& failure) {
        support::logger(kLogTarget)->warn("local proxy refused a connection: {}", failure.what());
    }
}

// Once only: a run that has ended runs no handler any more, and one posted to it would keep it alive.
void ProxyContext::Run::request_shutdown() {
    if (shutdown.request_stop())
        asio::post(control, [self = shared_from_this()] { self->begin_shutdown(); });
}

// On the control strand: no more connections; idle ones close now, busy ones after their answer.
void ProxyContext::Run::begin_shutdown() {
    beast::error_code ignored;
    acceptor.close(ignored);
    accept_pause.cancel();
    std::vector<std::shared_ptr<Session>> open;
    {
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        stopping = true;
        for (Session* session : sessions) {
            if (auto alive = session->weak_from_this().lock())
                open.push_back(std::move(alive));
        }
    }
    for (auto& session : open) {
        auto executor = session->executor();
        asio::post(executor, [session = std::move(session)] { session->close_idle(); });
    }
    finish_if_done();
}

// Once stopping and the last connection has gone, the threads run out of work and end.
void ProxyContext::Run::finish_if_done() {
    std::lock_guard lock(mutex);
    if (stopping && sessions.empty() && work) {
        work.reset();
        asio::post(control, [this] { watcher.cancel(); });
    }
}

// Cuts every connection, idle or answering (the context ends); from any thread.
void ProxyContext::Run::cut_all() {
    std::lock_guard lock(mutex);
    for (Session* session : sessions) {
        ::shutdown(session->connection().fd, SHUT_RDWR);
        session->connection().transfer.request_stop();
    }
}

// A client that went away while its upstream transfer runs stops that transfer. Polled while any
// transfer streams: the thread of the transfer waits on the upstream, not on the client.
void ProxyContext::Run::start_streaming(Connection& connection) {
    std::lock_guard lock(mutex);
    connection.streaming = true;
    if (!watching) {
        watching = true;
        asio::post(control, [self = shared_from_this()] { self->watch(); });
    }
}

void ProxyContext::Run::stop_streaming(Connection& connection) {
    std::lock_guard lock(mutex);
    connection.streaming = false;
}

void ProxyContext::Run::watch() {
    {
        std::lock_guard lock(mutex);
        bool any = false;
        for (Session* session : sessions) {
            Connection& connection = session->connection();
            if (!connection.streaming)
                continue;
            any = true;
            pollfd poll_fd{connection.fd, POLLRDHUP, 0};
            if (::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)))
                connection.transfer.request_stop();
        }
        if (!any) {
            watching = false;
            return;
        }
    }
    watcher.expires_after(std::chrono::milliseconds(50));
    watcher.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error) {
            std::lock_guard lock(self->mutex);
            self->watching = false;
            return;
        }
        self->watch();
    });
}

void ProxyContext::Run::handle(const http::request<http::string_body>& request, ClientStream& out,
                               Connection& connection) {
    const auto host = request.find(http::field::host);
    if (host == request.end() || !host_allowed(host->value())) {
        text_response(out, 403, "invalid host");
        return;
    }
    const std::string_view target = request.target();
    const std::size_t mark = target.find('?');
    const std::string_view path = target.substr(0, mark);
    const std::string_view query_text = mark == std::string_view::npos ? "" : target.substr(mark + 1);
    const bool known = path == "/proxy" || path == "/file" || path == "/playlist";
    if (!known) {
        send_whole(out, 404, {}, "");
        return;
    }
    if (request.method() == http::verb::options) {
        HeaderLines headers;
        headers.add_cors();
        send_whole(out, 204, headers, "");
        return;
    }
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
        HeaderLines headers{{"Allow", "GET, HEAD, OPTIONS"}};
        headers.add_cors();
        headers.add("Content-Type", "text/plain; charset=utf-8");
        send_whole(out, 405, headers, "method not allowed");
        return;
    }
    Query query = path == "/proxy"  ? read_query(query_text, {"t", "u", "h", "hls", "img", "bs"}, {"t"})
                  : path == "/file" ? read_query(query_text, {"t", "p", "hls"}, {"t", "p"})
                                    : read_query(query_text, {"t", "id"}, {"t", "id"});
    if (path == "/proxy" && !query.error) {
        if (const std::string* bs = query.get("bs"); bs && !parse_i8(*bs))
            query.error = "bs: invalid number for an 8-bit integer";
    }
    // The token comes first: a wrong one is refused whatever else the query holds.
    if (const std::string* token = query.get("t"); token && !token_matches(*token)) {
        text_response(out, 403, "invalid token");
        return;
    }
    if (query.error) {
        send_whole(out, 400, HeaderLines{{"Content-Type", "text/plain; charset=utf-8"}},
                   "Failed to deserialize query string: " + *query.error);
        return;
    }
    if (path == "/proxy")
        proxy_route(request, query, out, connection);
    else if (path == "/file")
        file_route(request, query, out, connection);
    else
        playlist_route(query, out, connection);
}

support::http::Request ProxyContext::Run::upstream_request(const std::string& url, const HeaderMap& headers,
                                                           const Connection& connection) const {
    support::http::Request upstream;
    upstream.url = url;
    const bool has_agent = std::any_of(headers.begin(), headers.end(), [](const auto& header) {
        return support::ascii_iequals(header.first, "user-agent");
    });
    upstream = user_agent::playback_request_with_user_agent(std::move(upstream), *agent, has_agent);
    for (const auto& [name, value] : headers)
        upstream.headers.emplace_back(name, value);
    upstream.stop = connection.transfer.get_token();
    return upstream;
}

namespace {

// Marks the connection as streaming for the watcher while an upstream transfer runs.
class StreamingMark {
  public:
    StreamingMark(ProxyContext::Run& run, Connection& connection) : run_(run), connection_(connection) {
        run_.start_streaming(connection_);
    }
    ~StreamingMark() { run_.stop_streaming(connection_); }
    StreamingMark(const StreamingMark&) = delete;
    StreamingMark& operator=(const StreamingMark&) = delete;

  private:
    ProxyContext::Run& run_;
    Connection& connection_;
};

class CollectHandler final : public support::http::ResponseHandler {
  public:
    explicit CollectHandler(std::size_t limit) : limit_(limit) {}
    bool on_head(const support::http::ResponseHead& head) override {
        head_ = head;
        return true;
    }
    bool on_body(support::ByteView bytes) override {
        if (body_.size() + bytes.size() > limit_) {
            too_large_ = true;
            return false;
        }
        body_.append(support::as_text(bytes));
        return true;
    }
    support::http::ResponseHead head_;
    std::string body_;
    bool too_large_ = false;

  private:
    std::size_t limit_;
};

}  // namespace

void ProxyContext::Run::proxy_route(const http::request<http::string_body>& request, const Query& query,
                                    ClientStream& out, Connection& connection) {
    const std::string* u = query.get("u");
    std::optional<std::string> url = u ? decode_base64url_param(*u) : std::nullopt;
    if (!url) {
        text_response(out, 400, "missing upstream URL");
        return;
    }
    const HeaderMap headers = headers_from_h(query.get("h"));
    const std::string* hls_value = query.get("hls");
    const bool hls = (hls_value && *hls_value == "1") || is_hls_url(*url);
    const auto range = request.find(http::field::range);
    const bool has_range = range != request.end();
    const std::string* img = query.get("img");
    const bool image = img && *img == "1" && !hls && !has_range;
    std::optional<std::int8_t> bs;
    if (const std::string* text = query.get("bs"))
        bs = parse_i8(*text);

    if (image) {
        image_path(*url, headers, out, connection);
        return;
    }
    support::http::Request upstream = upstream_request(*url, headers, connection);
    StreamingMark mark(*this, connection);
    if (hls) {
        // No Range upstream: the answer is a rewritten text of another length.
        CollectHandler collect(kPlaylistLimit);
        auto head = client->exchange(upstream, collect);
        if (!head) {
            if (collect.too_large_) {
                text_response(out, 502,
                              fmt::format("upstream read failed: playlist exceeds {} bytes", kPlaylistLimit));
            } else if (!head.error().head_received) {
                text_response(out, 502, "upstream request failed: " + head.error().message);
            } else {
                text_response(out, 502, "upstream read failed: " + head.error().message);
            }
            return;
        }
        const std::size_t at = collect.body_.find("#EXTM3U");
        if (at == std::string::npos) {
            text_response(out, 502, "upstream is not an HLS playlist");
            return;
        }
        std::string text = std::move(collect.body_);
        text.erase(0, at);
        if (!support::is_utf8(text))
            text = lossy_utf8(text);
        RewriteSlot slot(*rewrites, connection);
        if (!slot.held()) {
            out.fail();
            return;
        }
        const auto body = rewrite_remote_playlist(text, head->final_url, headers, bs, base_url, token);
        if (!body) {
            text_response(out, 502,
                          fmt::format("rewritten playlist exceeds {} bytes", kRewrittenPlaylistLimit));
            return;
        }
        auto type = head->header("Content-Type");
        HeaderLines answer{
            {"Content-Type", type && is_header_value(*type) ? *type : "application/vnd.apple.mpegurl"}};
        answer.add_cors();
        send_whole(out, static_cast<int>(head->status), answer, *body);
        return;
    }

    if (has_range)
        upstream.headers.emplace_back("Range", std::string(range->value()));
    // Pass-through: the head goes out with the first piece of the body, then every piece as it comes.
    class Relay final : public support::http::ResponseHandler {
      public:
        Relay(ClientStream& out, std::optional<std::int8_t> bs) : out_(out), bs_(bs) {}
        bool on_head(const support::http::ResponseHead& head) override {
            // The upstream's type, range and range support, in this order, each as first given; in
            // the same pass, what frames its body.
            constexpr std::array<std::string_view, 3> kPassed{"Content-Type", "Content-Range",
                                                              "Accept-Ranges"};
            std::array<std::optional<std::string_view>, 3> passed;
            std::size_t lengths = 0;
            bool transfer_coded = false;
            for (const auto& [name, value] : head.headers) {
                for (std::size_t i = 0; i < kPassed.size(); ++i) {
                    if (!passed[i] && support::ascii_iequals(name, kPassed[i]))
                        passed[i] = value;
                }
                lengths += support::ascii_iequals(name, "Content-Length") ? 1 : 0;
                transfer_coded = transfer_coded || support::ascii_iequals(name, "Transfer-Encoding");
            }
            HeaderLines answer;
            for (std::size_t i = 0; i < kPassed.size(); ++i) {
                if (passed[i] && is_header_value(*passed[i]))
                    answer.add(kPassed[i], *passed[i]);
            }
            answer.add_cors();
            // The length follows the type when the type went out, else it leads. The upstream's
            // length is passed on only when it is the one its body is framed by: one Content-Length
            // and no Transfer-Encoding; otherwise the answer goes out chunked.
            const std::size_t length_at = passed[0] && is_header_value(*passed[0]) ? 1 : 0;
            const auto length = lengths == 1 && !transfer_coded ? head.content_length() : std::nullopt;
            if (!out_.write_head(static_cast<int>(head.status), answer, length, length_at))
                return false;
            return !out_.head_only();  // a HEAD needs nothing more of the upstream
        }
        bool on_body(support::ByteView bytes) override {
            if (bs_ && *bs_ == -1) {
                shifted_.assign(bytes.begin(), bytes.end());
                for (auto& b : shifted_)
                    b = static_cast<std::uint8_t>(b - 1);
                return out_.write_body(shifted_);
            }
            return out_.write_body(bytes);
        }

      private:
        ClientStream& out_;
        std::optional<std::int8_t> bs_;
        support::Bytes shifted_;
    } relay(out, bs);
    auto head = client->exchange(upstream, relay);
    if (!head) {
        if (!out.head_written()) {
            text_response(out, 502, "upstream request failed: " + head.error().message);
        } else if (!(out.head_only() && head.error().kind == support::http::HttpError::Kind::Stopped)) {
            out.fail();  // cut off: the client sees a short body
        }
        return;
    }
    if (!out.finish())
        out.fail();
}

void ProxyContext::Run::image_path(const std::string& url, const HeaderMap& headers, ClientStream& out,
                                   Connection& connection) {
    const std::string key = proxy_cache_key(url, headers, user_agent::playback_user_agent(*agent));
    // An empty body is no image to keep: answered as it is, but kept by no cache, the client's included.
    auto answer = [&](const CachedImage& image) {
        HeaderLines list{
            {"Content-Type", image.mime},
            {"Cache-Control", image.bytes->empty() ? "no-store" : "public, max-age=31536000, immutable"}};
        list.add_cors();
        if (out.write_head(200, list, image.bytes->size(), 1))
            out.write_body(*image.bytes);
    };
    if (auto hit = images.memory->lookup(key)) {
        answer(*hit);
        return;
    }
    if (auto stored = read_disk_image(images.dir, key); stored && stored->bytes->empty()) {
        delete_disk_image(images.dir, key);  // kept by an earlier version; fetched again
    } else if (stored) {
        if (auto decoded = decode_image_payload(stored->mime, stored->bytes, image_key)) {
            CachedImage image{decoded->mime, decoded->bytes};
            images.memory->store(key, image);
            if (decoded->unwrapped)
                store_image_on_disk(images.dir, key, image);
            answer(image);
            return;
        }
        delete_disk_image(images.dir, key);
    }
    support::http::Request upstream = upstream_request(url, headers, connection);
    StreamingMark mark(*this, connection);
    class ImageHandler final : public support::http::ResponseHandler {
      public:
        bool on_head(const support::http::ResponseHead& head) override {
            status = head.status;
            if (status < 200 || status > 299)
                return false;
            if (auto length = head.content_length(); length && *length > kImageLimit) {
                too_large = true;
                return false;
            }
            content_type = mime_essence(head.header("Content-Type"));
            return true;
        }
        bool on_body(support::ByteView bytes) override {
            if (body.size() + bytes.size() > kImageLimit) {
                too_large = true;
                return false;
            }
            body.insert(body.end(), bytes.begin(), bytes.end());
            return true;
        }
        long status = 0;
        bool too_large = false;
        std::optional<std::string> content_type;
        support::Bytes body;
    } handler;
    auto head = client->exchange(upstream, handler);
    if (handler.status != 0 && (handler.status < 200 || handler.status > 299)) {
        text_response(out, static_cast<int>(handler.status), "image upstream rejected request");
        return;
    }
    if (handler.too_large) {
        text_response(out, 413, "image exceeds cache limit");
        return;
    }
    if (!head) {
        text_response(out, 502,
                      (head.error().head_received ? "image upstream read failed: "
                                                  : "image upstream request failed: ") +
                          head.error().message);
        return;
    }
    std::string mime;
    if (handler.content_type && handler.content_type->starts_with("image/")) {
        mime = *handler.content_type;
    } else {
        mime = "image/jpeg";
        if (auto parsed = support::url::parse_web_url(url, false)) {
            // The last segment as written: "a%2Epng" has no extension.
            const std::string last = parsed->path.substr(parsed->path.rfind('/') + 1);
            if (auto extension = path_extension(last, PathStyle::Posix)) {
                const std::string_view type = support::mime_for_extension(*extension);
                if (type.starts_with("image/"))
                    mime = std::string(type);
            }
        }
    }
    auto bytes = std::make_shared<const support::Bytes>(std::move(handler.body));
    auto decoded = decode_image_payload(std::move(mime), std::move(bytes), image_key);
    if (!decoded) {
        text_response(out, 502, "invalid encrypted image");
        return;
    }
    CachedImage image{decoded->mime, decoded->bytes};
    if (!image.bytes->empty()) {
        images.memory->store(key, image);
        store_image_on_disk(images.dir, key, image);
    }
    answer(image);
}

void ProxyContext::Run::file_route(const http::request<http::string_body>& request, const Query& query,
                                   ClientStream& out, Connection& connection) {
    auto text = decode_base64url_param(*query.get("p"));
    if (!text) {
        text_response(out, 400, "invalid file path");
        return;
    }
    const std::string path = resolve_file_param(*text, kNativePathStyle, [](const std::string& candidate) {
        std::error_code error;
        return fs::exists(fs::path(candidate), error);
    });
    const std::string* hls_value = query.get("hls");
    const auto extension = path_extension(path);
    const bool playlist = (hls_value && *hls_value == "1") || (extension && support::is_utf8(*extension) &&
                                                               support::ascii_iequals(*extension, "m3u8"));
    auto file = files->open(path);
    if (!file) {
        text_response(out, 404, "file not found");
        return;
    }
    if (playlist) {
        if (file->size() > kPlaylistLimit) {
            text_response(out, 413, "playlist too large");
            return;
        }
        std::string content;
        content.resize(static_cast<std::size_t>(file->size()));
        std::size_t filled = 0;
        while (filled < content.size()) {
            const ssize_t n = ::read(file->fd(), content.data() + filled, content.size() - filled);
            if (n <= 0)
                break;
            filled += static_cast<std::size_t>(n);
        }
        content.resize(filled);
        if (!support::is_utf8(content)) {
            text_response(out, 404, "file not found");
            return;
        }
        RewriteSlot slot(*rewrites, connection);
        if (!slot.held()) {
            out.fail();
            return;
        }
        const auto body =
            rewrite_local_playlist(content, parent_path(path, kNativePathStyle), base_url, token);
        if (!body) {
            text_response(out, 413, "playlist too large");
            return;
        }
        HeaderLines headers{{"Content-Type", "application/vnd.apple.mpegurl; charset=utf-8"}};
        headers.add_cors();
        send_whole(out, 200, headers, *body);
        return;
    }
    std::optional<std::string_view> range_value;
    if (auto range = request.find(http::field::range);
        range != request.end() && is_header_value(range->value()))
        range_value = range->value();
    const std::uint64_t size = file->size();
    // An empty file has no byte to name: it is answered whole (200, no Content-Range).
    const auto range = size == 0 ? std::nullopt : parse_range_header(range_value, size);
    const std::uint64_t start = range ? range->first : 0;
    const std::uint64_t length = size == 0 ? 0 : (range ? range->second : size - 1) - start + 1;
    if (start > 0 && ::lseek(file->fd(), static_cast<off_t>(start), SEEK_SET) < 0) {
        text_response(out, 416, "invalid range");
        return;
    }
    const std::string type = file_content_type(path);
    HeaderLines headers{{"Content-Type", type}, {"Accept-Ranges", "bytes"}};
    std::string content_range;
    if (range) {
        content_range = fmt::format("bytes {}-{}/{}", range->first, range->second, size);
        headers.add("Content-Range", content_range);
    }
    headers.add_cors();
    if (!out.write_head(range ? 206 : 200, headers, length, 1) || out.head_only())
        return;
    // Not zero-filled, and no larger than the answer: a small file costs a small buffer.
    const std::size_t piece_size = static_cast<std::size_t>(std::min<std::uint64_t>(length, kPieceSize));
    const auto piece = std::make_unique_for_overwrite<std::uint8_t[]>(piece_size);
    std::uint64_t left = length;
    while (left > 0) {
        const ssize_t n = ::read(file->fd(), piece.get(),
                                 static_cast<std::size_t>(std::min<std::uint64_t>(left, piece_size)));
        if (n <= 0) {
            out.fail();  // short body: the connection closes
            return;
        }
        if (!out.write_body(support::ByteView(piece.get(), static_cast<std::size_t>(n))))
            return;
        left -= static_cast<std::uint64_t>(n);
    }
}

void ProxyContext::Run::playlist_route(const Query& query, ClientStream& out, Connection& connection) {
    PublishedPlaylist playlist;
    {
        std::lock_guard lock(playlists_mutex);
        auto found = playlists.find(*query.get("id"));
        if (found == playlists.end()) {
            text_response(out, 404, "playlist not found");
            return;
        }
        playlist = found->second;
    }
    const std::optional<std::int8_t> bs = playlist.byte_shift ? std::optional<std::int8_t>(-1) : std::nullopt;
    RewriteSlot slot(*rewrites, connection);
    if (!slot.held()) {
        out.fail();
        return;
    }
    const auto body =
        rewrite_remote_playlist(playlist.content, playlist.base_url, playlist.headers, bs, base_url, token);
    if (!body) {
        text_response(out, 413, "playlist too large");
        return;
    }
    HeaderLines headers{{"Content-Type", "application/vnd.apple.mpegurl; charset=utf-8"}};
    headers.add_cors();
    send_whole(out, 200, headers, *body);
}

// ---- the context ----------------------------------------------------------------------------------

ProxyContext::ProxyContext(std::shared_ptr<user_agent::PlaybackUserAgent> agent,
                           std::optional<support::AesKey> image_key)
    : agent_(std::move(agent)),
      image_key_(image_key),
      client_(std::make_shared<support::http::HttpClient>()) {}

ProxyContext::~ProxyContext() {
    std::vector<std::shared_ptr<Run>> runs;
    {
        std::lock_guard lock(server_mutex_);
        if (server_)
            runs.push_back(std::exchange(server_, nullptr));
        runs.insert(runs.end(), ended_.begin(), ended_.end());
        ended_.clear();
    }
    for (auto& run : runs) {
        run->cancel.request_stop();
        run->request_shutdown();
        run->cut_all();
    }
    for (auto& run : runs) {
        if (run->thread.joinable())
            run->thread.join();
        run->on_failure = nullptr;
    }
}

std::expected<ImageCaches, std::string> ProxyContext::image_caches(const ProxyEnvironment& env) {
    std::lock_guard lock(image_mutex_);
    if (image_caches_)
        return *image_caches_;
    if (!env.image_dir)
        return std::unexpected("failed to resolve image cache directory: no image folder");
    auto dir = env.image_dir();
    if (!dir)
        return std::unexpected("failed to resolve image cache directory: " + dir.error());
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error)
        return std::unexpected("failed to create image cache directory: " +
                               support::describe_os_error(error.value()));
    image_caches_ = ImageCaches{*dir, std::make_shared<ImageMemoryCache>()};
    return *image_caches_;
}

void ProxyContext::clear_memory_images() {
    std::shared_ptr<ImageMemoryCache> memory;
    {
        std::lock_guard lock(image_mutex_);
        if (image_caches_)
            memory = image_caches_->memory;
    }
    if (memory)
        memory->clear();
}

void ProxyContext::reap_runs() {
    std::vector<std::shared_ptr<Run>> finished;
    std::erase_if(ended_, [&](const std::shared_ptr<Run>& run) {
        if (!run->ended)
            return false;
        finished.push_back(run);
        return true;
    });
    for (auto& run : finished) {
        if (run->thread.joinable())
            run->thread.join();
    }
}

std::expected<ProxyStart, std::string> ProxyContext::start(const ProxyEnvironment& env) {
    std::lock_guard lock(server_mutex_);
    reap_runs();
    if (server_)
        return ProxyStart{server_->token, server_->base_url, server_->port};

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return std::unexpected("failed to start local proxy: " + support::describe_os_error(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected("failed to start local proxy: " + support::describe_os_error(error));
    }
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        const int error = errno;
        ::close(fd);
        return std::unexpected(support::describe_os_error(error));
    }
    auto run = std::make_shared<Run>();
    try {
        run->acceptor.assign(asio::ip::tcp::v4(), fd);
    } catch (const std::exception& error) {
        ::close(fd);
        return std::unexpected("failed to start local proxy: " + std::string(error.what()));
    }
    run->port = ntohs(address.sin_port);
    run->token = support::uuid_v4_hex();
    run->base_url = fmt::format("http://127.0.0.1:{}", run->port);
    run->hosts = {fmt::format("127.0.0.1:{}", run->port), fmt::format("localhost:{}", run->port)};
    auto caches = image_caches(env);
    if (!caches)
        return std::unexpected(caches.error());  // the run's destructor closes the socket
    run->images = *caches;
    run->client = client_;
    run->agent = agent_;
    run->image_key = image_key_;
    run->files = std::make_unique<FileGate>(env.file_access);
    run->limits = env.limits;
    if (rlimit descriptors{};
        ::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY)
        run->limits.connections = std::min<std::size_t>(run->limits.connections,
                                                        static_cast<std::size_t>(descriptors.rlim_cur / 2));
    run->rewrites = std::make_unique<RewriteSlots>(run->limits.rewrites);
    // A run that fails leaves the slot, so that the next start makes a working one.
    run->on_failure = [this](const std::shared_ptr<Run>& failed) {
        std::lock_guard slot(server_mutex_);
        if (server_ == failed) {
            ended_.push_back(server_);
            server_.reset();
        }
    };
    server_ = run;
    run->thread = std::thread([run] { run->serve(); });
    return ProxyStart{run->token, run->base_url, run->port};
}

void ProxyContext::stop() {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return;
    server_->request_shutdown();
    ended_.push_back(std::exchange(server_, nullptr));
    reap_runs();
}

std::optional<ProxyStart> ProxyContext::running() const {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return std::nullopt;
    return ProxyStart{server_->token, server_->base_url, server_->port};
}

std::expected<std::string, std::string> ProxyContext::publish(PublishedPlaylist playlist) {
    std::lock_guard lock(server_mutex_);
    if (!server_)
        return std::unexpected("local proxy unavailable");
    const std::string id = support::uuid_v4_hex();
    {
        std::lock_guard map_lock(server_->playlists_mutex);
        while (server_->playlists.size() >= kPlaylistSlots && !server_->playlist_order.empty()) {
            server_->playlists.erase(server_->playlist_order.front());
            server_->playlist_order.pop_front();
        }
        server_->playlists.emplace(id, std::move(playlist));
        server_->playlist_order.push_back(id);
    }
    return fmt::format("{}/playlist?id={}&t={}", server_->base_url, support::percent_encode(id),
                       support::percent_encode(server_->token));
}

}  // namespace zephra_desktop::media
