#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "media/proxy_run.h"
#include "support/log.h"
#include "support/os_error.h"

namespace zephra_desktop::media {

// One client connection. Its life is that of its pending operation: between requests nothing but the
// socket, a small buffer and a timer is kept, and no thread; an answer whose client has no room for
// more waits the same way, with what it owes kept until the client takes it.
class Session : public std::enable_shared_from_this<Session> {
  public:
    Session(std::shared_ptr<ProxyContext::Run> run, asio::ip::tcp::socket socket)
        : run_(std::move(run)), stream_(std::move(socket)) {
        connection_.fd = stream_.socket().native_handle();
    }
    ~Session() {
        answer_.reset();  // its upstream transfer ends before the connection leaves the registry
        leave();
        run_->finish_if_done();
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Registers the session with its place and its socket's descriptor; false when the run is
    // stopping, or when nobody can give way. A new connection is a stranger: a flood of strangers makes
    // room among themselves, in their own share, before any client gives way.
    bool enter() {
        std::lock_guard lock(run_->mutex);
        if (run_->stopping || run_->cancel.stop_requested())
            return false;
        if (!run_->strangers->take(connection_, 1) || !run_->places->take(connection_, 1) ||
            !run_->descriptors->take(connection_, 1)) {
            forget_budgets();
            return false;
        }
        place_ = run_->sessions.insert(run_->sessions.end(), this);
        registered_ = true;
        return true;
    }
    void start() { read_head(); }
    // Ends the session unless a thread is answering it (it then ends after its answer): an idle one,
    // and one whose answer waits for its client; on the session's strand.
    void close_idle() {
        if (!answering_)
            stream_.close();
    }
    Connection& connection() { return connection_; }
    auto executor() { return stream_.get_executor(); }

  private:
    // The answer in progress, kept across the waits for its client.
    struct Answer {
        Answer(int fd, bool head_only, bool keep, RequestClaim& claim) : out(fd, head_only, keep, &claim) {}
        ClientStream out;
        std::unique_ptr<AnswerRest> rest;
    };
    enum class Step { Next, Held, End };

    // Leaves the registry and the budgets: from here on nobody else touches the descriptor, which may
    // be reused once the socket closes.
    void leave() {
        std::lock_guard lock(run_->mutex);
        if (registered_) {
            run_->sessions.erase(place_);
            forget_budgets();
        }
        registered_ = false;
    }

    void forget_budgets() {
        run_->strangers->forget(connection_);
        run_->places->forget(connection_);
        run_->descriptors->forget(connection_);
        run_->held_bytes->forget(connection_);
    }

    // A stranger that leaves its answers unread is reset: its answer found no room in its socket, more
    // than a few answers wait in the socket's send queue (its window has closed on them), or the next
    // request was already waiting when an answer was made, more than a few times in a row. Preflights
    // cost it no token, so they must not cost the proxy more than a few answers.
    bool stranger_leaves_answers_unread(Step step) {
        if (connection_.is_client())
            return false;
        int queued = 0;
        if (step == Step::Held || (::ioctl(connection_.fd, SIOCOUTQ, &queued) == 0 && queued > 0 &&
                                   static_cast<std::size_t>(queued) > run_->limits.stranger_queued))
            return true;
        int waiting = 0;
        const bool pipelined =
            buffer_.size() > 0 || (::ioctl(connection_.fd, FIONREAD, &waiting) == 0 && waiting > 0);
        pipelined_ = pipelined ? pipelined_ + 1 : 0;
        return pipelined_ > kStrangerPipelined;
    }

    void read_head() {
        connection_.claim.asked();
        new_parser();
        read_rest();
    }

    // The rest of a request (all of it, or what a read has not brought yet) comes under the head
    // deadline, without a thread. Should the deadline let it go while answers still wait for the
    // client, the connection is reset: a plain close would queue its end behind them.
    void read_rest() {
        abort_on_close(queued_to_client());
        stream_.expires_after(run_->limits.request_head);
        if (parser_->is_header_done()) {
            on_head({});
            return;
        }
        http::async_read_header(
            stream_, buffer_, *parser_,
            [self = shared_from_this()](beast::error_code error, std::size_t) { self->on_head(error); });
    }

    // Between requests: only the wait for the next first byte, under the idle deadline. A connection
    // let go by it with answers still queued for its client is reset: a plain close would queue its end
    // behind bytes the client does not take, and leave the connection open on our side.
    void wait_idle() {
        stream_.expires_never();
        idle_ = true;
        idle_timer_.expires_after(run_->limits.keep_alive_idle);
        idle_timer_.async_wait([weak = weak_from_this()](beast::error_code error) {
            auto self = weak.lock();
            if (error || !self || !self->idle_)
                return;  // the next request came first
            self->abort_on_close(self->queued_to_client());
            beast::error_code ignored;
            self->stream_.socket().close(ignored);
        });
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                    self->idle_ = false;
                                    self->idle_timer_.cancel();
                                    if (error)
                                        return;
                                    self->buffer_.commit(n);
                                    self->read_head();
                                });
    }

    // Whether answers sent to the client still wait in the connection's send queue.
    bool queued_to_client() const {
        int queued = 0;
        return ::ioctl(connection_.fd, SIOCOUTQ, &queued) == 0 && queued > 0;
    }

    // What the answer owes goes out as the client takes it, without a thread; the send deadline ends
    // a connection whose client takes no byte for that long.
    void drain() {
        std::array<iovec, kDrainPieces> parts{};
        drain_count_ = answer_->out.pending().gather(parts);
        for (std::size_t i = 0; i < drain_count_; ++i)
            drain_buffers_[i] = asio::const_buffer(parts[i].iov_base, parts[i].iov_len);
        stream_.expires_after(run_->limits.send);
        // The buffer list lives in the session: the operation refers to it until it completes.
        stream_.async_write_some(std::span<const asio::const_buffer>(drain_buffers_.data(), drain_count_),
                                 [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                     if (error)
                                         return;  // the client left, the deadline passed, or the run stops
                                     self->answer_->out.pending().consume(n);
                                     if (self->answer_->out.held()) {
                                         self->drain();
                                         return;
                                     }
                                     self->stream_.expires_never();
                                     self->abort_on_close(false);
                                     // An answer that is complete and ends its connection needs no
                                     // thread to end it.
                                     if (!self->answer_->rest && !self->answer_->out.keep_alive()) {
                                         self->answer_.reset();
                                         self->end_connection();
                                         return;
                                     }
                                     self->serve();
                                 });
    }

    // Sends what the answer keeps as the client takes it, for up to the linger; true once all has
    // left. False when the client took nothing for that long, or has gone (the send then fails again
    // in the reactor and ends the session).
    bool room_within_linger() {
        PendingBytes& pending = answer_->out.pending();
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd room{connection_.fd, POLLOUT, 0};
            if (left.count() <= 0 || ::poll(&room, 1, static_cast<int>(left.count())) <= 0)
                return false;
            if (!pending.send_some(connection_.fd))
                return false;
            if (pending.empty())
                return true;
        }
    }

    // While an answer waits for its client, closing the connection (the send deadline, a stop) resets
    // it: a plain close would queue its end behind bytes the client never takes, and leave it open.
    void abort_on_close(bool abort) {
        if (abort == abort_on_close_)
            return;
        const linger value{abort ? 1 : 0, 0};
        ::setsockopt(connection_.fd, SOL_SOCKET, SO_LINGER, &value, sizeof value);
        abort_on_close_ = abort;
    }

    void on_head(const beast::error_code& error) {
        if (error)
            return;
        if (parser_->is_done()) {
            on_request(error);
            return;
        }
        // A body follows. The head alone decides a refusal, so a refused request's body is never read
        // (nor kept); what is answered at once then ends the connection, as its body is left unread.
        if (answered_at_once(false)) {
            answered();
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
        abort_on_close(false);  // the client sent its request: it reads again
        // A request that no route has to answer (a refusal above all) is answered here, on the reactor:
        // a flood of them costs no thread. One checked at its head already waits for a thread.
        if (routed_ || !answered_at_once(true)) {
            serve();
            return;
        }
        answered();
    }

    // After an answer made on the reactor: the next request, the wait for the client, or the end.
    void answered() {
        const Step step = settle([] {});
        if (step != Step::End && stranger_leaves_answers_unread(step)) {
            abort_on_close(true);
            end_connection();
            return;
        }
        switch (step) {
            case Step::Next:
                // A request already read goes first; otherwise the connection waits as an idle one.
                if (buffer_.size() > 0)
                    read_head();
                else
                    wait_idle();
                return;
            case Step::Held:
                abort_on_close(true);
                drain();
                return;
            case Step::End:
                end_connection();
                return;
        }
    }

    // Starts the answer of the parsed request (of its head, when `whole` is false: the connection then
    // ends after the answer); answers it at once, and gives true, when no route has to run. Otherwise
    // the checked request waits in `routed_` for a thread.
    bool answered_at_once(bool whole) {
        const auto& request = parser_->get();
        const bool keep_alive = whole && request.keep_alive() && !run_->shutdown.stop_requested();
        answer_.emplace(connection_.fd, request.method() == http::verb::head, keep_alive, connection_.claim);
        routed_ = run_->route_or_answer(request, answer_->out);
        // A request that a route answers has the run's token: the connection is a client from here on,
        // and leaves the strangers' share.
        if (routed_ && !connection_.is_client()) {
            connection_.become_client();
            run_->strangers->forget(connection_);
        }
        return !routed_;
    }

    // The connection has sent all it will, or its last answer ends it: the client sees its end after the
    // answer, and the session ends once nothing refers to it.
    void end_connection() {
        leave();
        ::shutdown(connection_.fd, SHUT_RDWR);
    }

    // On a thread of the run: the answer in progress goes on, or the parsed request is answered, then
    // the connection's next requests, until one waits for its client or for more bytes of a request.
    void serve() {
        if (!run_->enter_request())
            return;  // no thread to spare: this connection is refused, the others go on
        // While a thread serves the connection, the descriptor is out of Asio's reactor: otherwise every
        // request that arrives would also wake the spare thread in the reactor.
        Borrowed borrowed(*this);
        if (!borrowed) {
            run_->leave_request();
            return;
        }
        while (true) {
            const Step step = answer_ && !routed_ ? go_on() : begin_answer();
            // A client that reads on takes the rest from this thread; one that has taken nothing for
            // the linger waits without one.
            if (step == Step::Held && room_within_linger())
                continue;
            if (step == Step::Held) {
                run_->leave_request();
                borrowed.give_back();
                abort_on_close(true);
                drain();
                return;
            }
            if (step == Step::End)
                break;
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
                    break;  // the client has sent all it will
                buffer_.commit(static_cast<std::size_t>(n));
            }
            connection_.claim.asked();
            beast::error_code parsed;
            buffer_.consume(parser_->put(buffer_.data(), parsed));
            if (parsed == http::error::need_more || (!parsed && !parser_->is_done())) {
                // The rest comes later, without this thread.
                run_->leave_request();
                borrowed.give_back();
                read_rest();
                return;
            }
            if (parsed)
                break;
        }
        run_->leave_request();
        end_connection();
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
            // A blocking receive that gives up after the linger: one call per request. Sends never
            // wait (they are made with MSG_DONTWAIT).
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

    // Answers the parsed request.
    Step begin_answer() {
        if (!routed_ && answered_at_once(true))
            return settle([] {});
        const Routed routed = std::move(*routed_);
        routed_.reset();
        connection_.note_fed();  // the answer begins: the watcher counts its client's wait from here
        return settle(
            [&] { answer_->rest = run_->handle(parser_->get(), routed, answer_->out, connection_); });
    }

    // The client has taken what was kept: the answer's rest goes on (settle pumps it).
    Step go_on() {
        return settle([] {});
    }

    // Runs a part of the answer; whether it waits for its client, is done with the connection open for
    // another request, or ends the connection.
    template <class Part>
    Step settle(Part&& part) {
        answering_ = true;
        try {
            part();
            while (answer_->rest && !answer_->out.held() && answer_->out.ok()) {
                if (answer_->rest->pump(answer_->out))
                    answer_->rest.reset();
            }
            if (!answer_->rest)
                answer_->out.flush();
        } catch (const std::exception& failure) {
            // Memory or another resource ran out while serving: this connection ends, the program goes on.
            support::logger(kLogTarget)->warn("local proxy connection ended: {}", failure.what());
            answer_->out.fail();
        }
        answering_ = false;
        if (!answer_->out.ok()) {
            answer_.reset();
            return Step::End;
        }
        if (answer_->out.held())
            return Step::Held;
        const bool again = answer_->out.keep_alive() && !run_->shutdown.stop_requested();
        answer_.reset();
        if (!again)
            return Step::End;
        connection_.claim.idle();  // the answer has left whole
        return Step::Next;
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
    static constexpr std::size_t kDrainPieces = 16;
    // Answers a stranger may find its next request already waiting behind; one more resets it.
    static constexpr std::size_t kStrangerPipelined = 4;

    std::shared_ptr<ProxyContext::Run> run_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<Routed> routed_;  // a checked request that waits for a thread to answer it
    asio::steady_timer idle_timer_{stream_.get_executor()};
    Connection connection_;
    std::list<Session*>::iterator place_;
    bool registered_ = false;
    bool answering_ = false;
    bool linger_set_ = false;
    bool abort_on_close_ = false;  // SO_LINGER is set to reset the connection when it closes
    bool idle_ = false;            // between requests, under the idle deadline
    std::size_t pipelined_ = 0;    // a stranger's answers in a row with its next request waiting
    std::array<asio::const_buffer, kDrainPieces> drain_buffers_{};
    std::size_t drain_count_ = 0;
    std::optional<Answer> answer_;  // last: it goes first, while the connection is still whole
};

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
    beast::error_code ignored;
    socket.set_option(asio::ip::tcp::no_delay(true), ignored);
    try {
        // Past the places (or descriptors) nobody can give up, the socket closes at once.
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

// A client that went away while its answer waits (on an upstream, or for room to write its text in)
// ends that wait. Polled while any answer waits: the thread that answers waits on the upstream, not on
// the client.
void ProxyContext::Run::start_watching(Connection& connection) {
    std::lock_guard lock(mutex);
    ++connection.watched;
    if (!watching) {
        watching = true;
        asio::post(control, [self = shared_from_this()] { self->watch(); });
    }
}

void ProxyContext::Run::stop_watching(Connection& connection) {
    std::lock_guard lock(mutex);
    --connection.watched;
}

void ProxyContext::Run::watch() {
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        bool any = false;
        for (Session* session : sessions) {
            Connection& connection = session->connection();
            if (connection.watched == 0)
                continue;
            any = true;
            // A connection reset, or closed both ways, ends the wait at once. A client that has sent its
            // end may only have shut its sending side, and still take its answer: it is taken as gone
            // once its answer has sent it nothing for a while, as then nothing would tell a closed
            // client from it. That counts from the last byte sent, not the last one received: an
            // upstream that trickles into a body collected before its answer sends the client nothing.
            // A stopped run ends the answers that have sent nothing for as long too.
            pollfd poll_fd{connection.fd, POLLRDHUP, 0};
            const int ready = ::poll(&poll_fd, 1, 0);
            if (ready > 0 && (poll_fd.revents & (POLLHUP | POLLERR))) {
                connection.transfer.request_stop();
                continue;
            }
            const bool client_ended = ready > 0 && (poll_fd.revents & POLLRDHUP);
            if ((client_ended || stopping) && connection.unfed(now) >= limits.quiet_upstream)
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
