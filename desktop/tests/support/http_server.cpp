/*
 * Runs a loopback HTTP/1.1 server whose Impl owns the acceptor, an accept thread and one thread
 * per connection. accept_loop keeps each socket in `live` and starts serve_connection on it. That
 * loop parses each request with Beast, records it in the journal, looks up its handler under the
 * mutex and lets the handler write raw bytes through a SocketResponder. The responder compares
 * what was declared with what was written to decide whether keep-alive may continue. stop() raises
 * `stopping`, wakes paused handlers, shuts every socket down and joins all threads. OverlongAnswer
 * hands off between a handler and the test through its own condition variable.
 */
#include "support/http_server.h"

#include "support/utf8.h"

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <thread>

namespace zephra_desktop::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// A linear scan that returns the first value whose name matches in any case.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (support::ascii_iequals(key, name))
            return value;
    return std::nullopt;
}

// Every field below is shared between threads under `mutex`. `live` is a std::list, so the
// reference each connection thread holds stays valid as more connections are appended.
struct HttpServer::Impl {
    asio::io_context context;
    tcp::acceptor acceptor{context};
    std::uint16_t port = 0;

    mutable std::mutex mutex;
    std::condition_variable stopped_changed;
    bool stopping = false;
    // Shared with the requests being answered: a handler (and the body it serves) is not copied per request.
    std::map<std::string, std::shared_ptr<const Handler>> routes;
    std::vector<RecordedRequest> journal;
    std::size_t connections = 0;

    struct Connection {
        tcp::socket socket;
        std::thread thread;
        explicit Connection(tcp::socket s) : socket(std::move(s)) {}
    };
    std::list<Connection> live;
    std::thread accept_thread;

    void accept_loop();
    void serve_connection(Connection& connection);
    void stop();
};

namespace {

// References into Impl, so pause() waits on the server's own stop flag and condition variable.
struct StopSignal {
    std::mutex& mutex;
    std::condition_variable& changed;
    const bool& stopping;
};

class SocketResponder final : public Responder {
  public:
    SocketResponder(StopSignal stop, tcp::socket& socket, bool head_request)
        : stop_(stop), socket_(socket), head_request_(head_request) {}

    void send(int status, const HeaderList& headers, std::string_view body) override {
        // For HEAD, the head declares the body's length but the body is not written.
        send_head(status, headers, body.size());
        if (!head_request_)
            write(body);
    }

    void send_head(int status, const HeaderList& headers, std::optional<std::uint64_t> length) override {
        std::string head = "HTTP/1.1 " + std::to_string(status) + " " +
                           std::string(beast::http::obsolete_reason(beast::http::int_to_status(status))) +
                           "\r\n";
        for (const auto& [name, value] : headers)
            head += name + ": " + value + "\r\n";
        if (length) {
            head += "Content-Length: " + std::to_string(*length) + "\r\n";
            // remaining_ counts the declared bytes still owed, which reusable() reads.
            remaining_ = *length;
        } else {
            head += "Transfer-Encoding: chunked\r\n";
            chunked_ = true;
        }
        head += "\r\n";
        head_sent_ = true;
        raw(head);
        // A HEAD answer owes no body, so its connection stays reusable.
        if (head_request_)
            remaining_ = 0;
    }

    void write(std::string_view bytes) override {
        if (bytes.empty())
            return;
        if (chunked_) {
            char size[32];
            // The chunk size goes in hex, so a 64 KiB write is framed as "10000\r\n".
            int n = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
            raw(std::string_view(size, static_cast<std::size_t>(n)));
            raw(bytes);
            raw("\r\n");
        } else {
            raw(bytes);
            // Clamped at zero, so writing 30 bytes after declaring 10 leaves 0 instead of
            // wrapping.
            remaining_ -= std::min<std::uint64_t>(remaining_, bytes.size());
        }
    }

    void finish() override {
        if (chunked_ && !finished_)
            raw("0\r\n\r\n");
        finished_ = true;
    }

    void pause(std::chrono::milliseconds duration) override {
        std::unique_lock lock(stop_.mutex);
        // Returns as soon as `stopping` is set; the flag is read under the server's mutex.
        stop_.changed.wait_for(lock, duration, [&] { return stop_.stopping; });
    }

    void close() override {
        boost::system::error_code ignored;
        // Only shuts the socket down; the Connection still owns it, and errors are ignored.
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        connected_ = false;
    }

    bool connected() const override { return connected_; }

    // Whether the connection can carry another request.
    bool reusable() const {
        // A connection is reusable only when its answer is complete. Declaring 100 bytes and
        // writing 50 leaves 50 owed, so it is not.
        if (!connected_ || !head_sent_)
            return false;
        return chunked_ ? finished_ : remaining_ == 0;
    }

  private:
    void raw(std::string_view bytes) {
        // After one failed write, later writes are dropped and connected() reports false, which
        // ends loops such as a stall.
        if (!connected_)
            return;
        boost::system::error_code error;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), error);
        if (error)
            connected_ = false;
    }

    StopSignal stop_;
    tcp::socket& socket_;
    bool head_request_;
    bool connected_ = true;
    bool head_sent_ = false;
    bool chunked_ = false;
    bool finished_ = false;
    std::uint64_t remaining_ = 0;
};

}  // namespace

void HttpServer::Impl::accept_loop() {
    for (;;) {
        boost::system::error_code error;
        tcp::socket socket(context);
        // accept() blocks; stop() shuts the acceptor down to make it fail, and the `stopping`
        // check below then ends the loop.
        acceptor.accept(socket, error);
        // The lock is held while `live` grows, so stop() never walks the list during an append.
        std::lock_guard lock(mutex);
        if (stopping)
            return;
        if (error)
            continue;
        ++connections;
        // Small writes such as a one-byte trickle go out at once; a failure here is ignored.
        socket.set_option(tcp::no_delay(true), error);
        auto& connection = live.emplace_back(std::move(socket));
        connection.thread = std::thread([this, &connection] { serve_connection(connection); });
    }
}

void HttpServer::Impl::serve_connection(Connection& connection) {
    beast::flat_buffer buffer;
    for (;;) {
        beast::http::request_parser<beast::http::string_body> parser;
        // No body limit, so large request bodies are parsed whole.
        parser.body_limit(boost::none);
        boost::system::error_code error;
        // `buffer` outlives each request, so bytes the client pipelined after one request remain
        // for the next.
        beast::http::read(connection.socket, buffer, parser, error);
        if (error)
            break;
        auto& message = parser.get();

        RecordedRequest request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        // "/a?b=1" becomes "/a"; routes match the exact path and ignore the query.
        request.path = request.target.substr(0, request.target.find('?'));
        for (const auto& field : message)
            request.headers.emplace_back(field.name_string(), field.value());
        request.body = message.body();

        std::shared_ptr<const Handler> handler;
        {
            std::lock_guard lock(mutex);
            // Once stopping, a request is neither recorded nor answered.
            if (stopping)
                break;
            // Unrouted requests are recorded too, before their 404.
            journal.push_back(request);
            auto found = routes.find(request.path);
            if (found != routes.end())
                handler = found->second;
        }
        SocketResponder responder(StopSignal{mutex, stopped_changed, stopping}, connection.socket,
                                  request.method == "HEAD");
        if (handler) {
            (*handler)(request, responder);
        } else {
            responder.send(404, {{"Content-Type", "text/plain"}}, "not found");
        }
        // The connection ends when the answer left bytes owed, an unfinished chunked body or a
        // dropped socket, or when the client did not ask for keep-alive.
        if (!responder.reusable() || !message.keep_alive())
            break;
    }
    boost::system::error_code ignored;
    connection.socket.shutdown(tcp::socket::shutdown_both, ignored);
}

void HttpServer::Impl::stop() {
    {
        std::lock_guard lock(mutex);
        // A second stop(), from the destructor after an explicit one, returns here.
        if (stopping)
            return;
        stopping = true;
    }
    // Sent before any join, so handlers in pause() return instead of sleeping out their time.
    stopped_changed.notify_all();
    // shutdown() wakes the blocked accept and reads in the other threads.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // The accept thread is joined first, so `live` no longer grows while it is walked below.
    if (accept_thread.joinable())
        accept_thread.join();
    {
        std::lock_guard lock(mutex);
        for (auto& connection : live)
            ::shutdown(connection.socket.native_handle(), SHUT_RDWR);
    }
    for (auto& connection : live)
        if (connection.thread.joinable())
            connection.thread.join();
    boost::system::error_code ignored;
    acceptor.close(ignored);
}

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {
    // Port 0 lets the system choose; the chosen port is read back after listen().
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    impl_->port = impl_->acceptor.local_endpoint().port();
    // The thread holds the raw Impl; the destructor's stop() joins it before impl_ is freed.
    impl_->accept_thread = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
    stop();
}

void HttpServer::stop() {
    impl_->stop();
}

void HttpServer::route(std::string path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    // A second route for the same path replaces the first; requests already running keep the old
    // handler.
    impl_->routes[std::move(path)] = std::make_shared<const Handler>(std::move(handler));
}

void HttpServer::serve(std::string path, int status, std::string body, HeaderList headers) {
    // The same status, headers and body answer every request.
    route(std::move(path), [status, body = std::move(body), headers = std::move(headers)](
                               const RecordedRequest&, Responder& out) { out.send(status, headers, body); });
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

std::string HttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(impl_->port) + std::string(path);
}

std::vector<RecordedRequest> HttpServer::journal() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->journal;
}

std::size_t HttpServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->journal.size();
}

std::size_t HttpServer::connection_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connections;
}

OverlongAnswer::OverlongAnswer(std::string body, std::string surplus)
    : body_(std::move(body)), surplus_(std::move(surplus)) {}

Handler OverlongAnswer::handler() {
    return [this](const RecordedRequest&, Responder& out) {
        out.send_head(200, {{"Content-Type", "application/octet-stream"}}, body_.size());
        out.write(body_);
        std::unique_lock lock(mutex_);
        // Only the first request waits; any later or concurrent request returns after the declared
        // body.
        if (released_ || waiting_)
            return;  // the surplus went with an earlier answer
        waiting_ = true;
        changed_.notify_all();
        // Bounded, so that a test that never lets go does not hang the server's stop.
        changed_.wait_for(lock, std::chrono::seconds(30), [&] { return released_; });
        // If 30 s pass without a release, the surplus is still written.
        out.write(surplus_);
        written_ = true;
        changed_.notify_all();
    };
}

bool OverlongAnswer::send_surplus() {
    std::unique_lock lock(mutex_);
    // False when no request reached the wait within 10 s.
    if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return waiting_; }))
        return false;
    released_ = true;
    changed_.notify_all();
    // True once the handler has written the surplus, within a further 10 s.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_; });
}

}  // namespace zephra_desktop::testing
