#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "media/proxy_run.h"
#include "support/files.h"
#include "support/log.h"

namespace zephra_desktop::media {

namespace {

// Hands memory freed by a large answer back to the system: the allocator would otherwise keep it in
// the arena of the thread that answered.
void release_freed_memory() {
#ifdef __GLIBC__
    ::malloc_trim(0);
#endif
}

}  // namespace

// Blocks of 128 KiB and more (playlist texts, upstream bodies) get mappings of their own, unmapped as
// soon as they are freed. glibc would otherwise raise that threshold to the size of the first such
// block freed, and from then on keep blocks of that size at the top of the arena of the thread that
// held them, where malloc_trim does not reach: eight hostile playlists at once left tens of MB behind.
void map_large_blocks_apart() {
#ifdef __GLIBC__
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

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

}  // namespace zephra_desktop::media
