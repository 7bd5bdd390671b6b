#include "support/connect_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/silent_connections.h"
#include "support/temp_dir.h"

namespace zephra_desktop::testing {

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The zeroed address leaves port 0, so bind lets the system choose a port, and getsockname
    // reads the chosen one back into `address`.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Any failing step closes the socket before throwing, so a constructor that throws leaves no
    // descriptor behind; up to 16 connections may wait unaccepted.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd_ >= 0)
            ::close(fd_);
        throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
}

// Shutting down before closing makes an accept still blocked on this descriptor return.
LoopbackListener::~LoopbackListener() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
}

namespace {

// send may write fewer bytes than asked, so this loops: 20000 bytes could go as 16384 and then
// 3616. MSG_NOSIGNAL turns a peer that has hung up into a false return instead of SIGPIPE.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Plain bytes both ways until either side closes.
void relay(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    // Ends after 10 seconds with nothing to read, on a poll error, or when a recv returns 0 or
    // less or a write fails; an error or hangup wakes poll and then makes recv return 0 or less.
    while (::poll(fds, 2, 10'000) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].revents == 0)
                continue;
            ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // Bytes read from side 0 go to side 1, and bytes from side 1 go to side 0.
            if (got <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(got))))
                return;
        }
    }
}

// A loopback listener that serves each accepted connection on a thread of its own, for the servers
// below. stop() ends it: no more accepting, every connection and every descriptor given to track()
// shut down (which wakes the reads blocked on them), every thread joined, the descriptors closed.
class LoopbackServer {
  public:
    LoopbackServer() = default;
    ~LoopbackServer() { stop(); }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Starts accepting; `serve` runs once for each connection, which is shut down when it returns.
    void start(std::function<void(int client)> serve) {
        // Each worker gets its own copy of `serve`, so it stays valid while any worker runs.
        acceptor_ = std::thread([this, serve = std::move(serve)] {
            while (!stopping_) {
                // accept4 fails once stop() shuts the listener down, which ends this thread;
                // `stopping_` ends it after a connection accepted while stopping.
                int client = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
                if (client < 0)
                    return;
                std::lock_guard lock(mutex_);
                open_fds_.push_back(client);
                // The worker only shuts its client down. stop() closes it, so its number cannot be
                // reused by another open while stop() may still shut it down.
                workers_.emplace_back([serve, client] {
                    serve(client);
                    ::shutdown(client, SHUT_RDWR);
                });
            }
        });
    }

    // A descriptor a connection opened, to be shut down and closed with the connections.
    void track(int fd) {
        std::lock_guard lock(mutex_);
        open_fds_.push_back(fd);
    }

    bool stopping() const { return stopping_; }
    std::uint16_t port() const { return listener_.port(); }

    void stop() {
        // A second call, or a call on a server never started, finds no joinable acceptor and does
        // nothing; both Impl destructors and this class's destructor call it.
        if (!acceptor_.joinable())
            return;
        stopping_ = true;
        ::shutdown(listener_.fd(), SHUT_RDWR);
        acceptor_.join();
        // No thread is added once the acceptor has ended.
        {
            std::lock_guard lock(mutex_);
            // Shutting down every connection and tracked upstream makes the recv, poll and
            // SSL_read calls that workers are blocked in return, so the joins below finish.
            for (int fd : open_fds_)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& worker : workers_)
            worker.join();
        // Closing comes after every join, so no worker can still be using a descriptor whose
        // number was freed.
        for (int fd : open_fds_)
            ::close(fd);
        workers_.clear();
        open_fds_.clear();
    }

  private:
    LoopbackListener listener_;
    std::atomic<bool> stopping_{false};
    std::mutex mutex_;
    std::vector<int> open_fds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace

// `connects` is written by worker threads and read by connects() on the test thread, so both take
// `mutex`.
struct ConnectProxy::Impl {
    Mode mode;
    mutable std::mutex mutex;
    std::vector<std::string> connects;
    LoopbackServer server;

    ~Impl() { server.stop(); }

    void serve(int client) {
        std::string head;
        char c = 0;
        // The head is read one byte at a time so nothing after the blank line is consumed; any
        // later bytes from the client belong to the tunnel.
        while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1)
            head.push_back(c);
        // "CONNECT host:port HTTP/1.1"
        std::string authority;
        if (head.starts_with("CONNECT ")) {
            // For "CONNECT localhost:8443 HTTP/1.1" the space after position 8 is at 22, so the
            // authority is the 14 characters "localhost:8443". A head that is not a CONNECT leaves
            // the authority empty.
            auto end = head.find(' ', 8);
            authority = head.substr(8, end == std::string::npos ? std::string::npos : end - 8);
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before answering, so refused and failed requests appear too, as an empty
            // string when the head was not a CONNECT.
            connects.push_back(authority);
        }
        if (authority.empty() || mode == Mode::Refuse) {
            send_all(client,
                     "HTTP/1.1 403 Forbidden\r\nX-Proxy: refused\r\nContent-Type: text/plain\r\n"
                     "Content-Length: 14\r\n\r\nproxy says no\n");
            return;
        }
        // Splits at the last colon. With no colon, npos + 1 wraps to 0: the whole authority is
        // read as the port, atoi gives 0 for a name, and the request gets 502.
        const auto colon = authority.rfind(':');
        const int port = std::atoi(authority.substr(colon + 1).c_str());
        const std::string host = authority.substr(0, colon);
        // Loopback only: tests never reach anything else.
        int upstream = (host == "localhost" || host == "127.0.0.1") && port > 0
                           ? connect_loopback(static_cast<std::uint16_t>(port))
                           : -1;
        if (upstream < 0) {
            send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        // Tracking makes stop() shut the upstream down and close it; this worker only shuts it
        // down, so the descriptor stays open until stop().
        server.track(upstream);
        if (send_all(client, "HTTP/1.1 200 Connection established\r\nX-Proxy: tunnel\r\n\r\n"))
            relay(client, upstream);
        ::shutdown(upstream, SHUT_RDWR);
    }
};

// The lambda holds the raw Impl pointer. This is sound because ~Impl stops the server, joining
// every worker, before the Impl is freed.
ConnectProxy::ConnectProxy(Mode mode) : impl_(std::make_unique<Impl>()) {
    impl_->mode = mode;
    impl_->server.start([impl = impl_.get()](int client) { impl->serve(client); });
}

ConnectProxy::~ConnectProxy() = default;

std::string ConnectProxy::url() const {
    return "http://127.0.0.1:" + std::to_string(impl_->server.port());
}

std::vector<std::string> ConnectProxy::connects() const {
    std::lock_guard lock(impl_->mutex);
    // Returns a copy taken under the lock, so the caller never sees the list change while workers
    // add to it.
    return impl_->connects;
}

// `relayed` is atomic because workers add to it while relayed() reads it from the test thread.
struct TlsFront::Impl {
    std::uint16_t backend_port = 0;
    TempDir dir{"velune-tls"};
    SSL_CTX* context = nullptr;
    std::atomic<std::uint64_t> relayed{0};
    LoopbackServer server;

    ~Impl() {
        server.stop();
        SSL_CTX_free(context);
    }

    void serve(int client) {
        // OpenSSL writes to the socket with write(): a client that hangs up during the handshake (one
        // that does not trust the certificate) must not end the process with SIGPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        // pthread_sigmask affects only the calling thread, so each worker blocks SIGPIPE for
        // itself.
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        SSL* ssl = SSL_new(context);
        SSL_set_fd(ssl, client);
        int upstream = -1;
        // The backend is connected only after a successful handshake, so a client that rejects the
        // certificate opens no upstream connection.
        if (SSL_accept(ssl) == 1 && (upstream = connect_loopback(backend_port)) >= 0) {
            server.track(upstream);
            char buffer[16384];
            bool open = true;
            while (open && !server.stopping()) {
                // Bytes OpenSSL has already decrypted and buffered do not make the socket
                // readable, so poll is skipped and SSL_read is called directly.
                if (SSL_pending(ssl) == 0) {
                    pollfd fds[2] = {{client, POLLIN, 0}, {upstream, POLLIN, 0}};
                    if (::poll(fds, 2, 10'000) <= 0)
                        break;
                    // The backend is drained first. Its bytes go out through SSL_write, and only
                    // their count feeds relayed().
                    if (fds[1].revents != 0) {
                        ssize_t got = ::recv(upstream, buffer, sizeof buffer, 0);
                        if (got <= 0 || SSL_write(ssl, buffer, static_cast<int>(got)) <= 0)
                            break;
                        relayed += static_cast<std::uint64_t>(got);
                    }
                    // Only the backend was ready, so the loop goes back to poll rather than
                    // blocking in SSL_read.
                    if (fds[0].revents == 0)
                        continue;
                }
                int got = SSL_read(ssl, buffer, sizeof buffer);
                open = got > 0 && send_all(upstream, std::string_view(buffer, static_cast<std::size_t>(got)));
            }
            // Sends the TLS close_notify before the SSL object is freed; on a failed handshake the
            // object is freed without it.
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }
};

TlsFront::TlsFront(std::uint16_t backend_port) : impl_(std::make_unique<Impl>()) {
    impl_->backend_port = backend_port;
    const auto key = impl_->dir / "key.pem";
    const auto cert = impl_->dir / "cert.pem";
    const std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout '" +
        key.string() + "' -out '" + cert.string() + "' >/dev/null 2>&1";
    // A non-zero status from std::system means the certificate may be missing, so the constructor
    // throws before loading anything.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl could not make a certificate");
    impl_->context = SSL_CTX_new(TLS_server_method());
    if (!impl_->context ||
        SSL_CTX_use_certificate_file(impl_->context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(impl_->context, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("cannot load the test certificate");
    // The server starts only after the context is loaded, so no worker calls SSL_new on a null
    // context.
    impl_->server.start([impl = impl_.get()](int client) { impl->serve(client); });
}

TlsFront::~TlsFront() = default;

std::uint16_t TlsFront::port() const {
    return impl_->server.port();
}

std::string TlsFront::url(std::string_view path) const {
    // Uses "localhost", a name the certificate covers, so clients trusting certificate() verify
    // the host.
    return "https://localhost:" + std::to_string(impl_->server.port()) + std::string(path);
}

std::filesystem::path TlsFront::certificate() const {
    return impl_->dir / "cert.pem";
}

std::uint64_t TlsFront::relayed() const {
    return impl_->relayed.load();
}

// Each name's previous value is saved before it is overwritten. A name that was unset is saved as
// nullopt, so the destructor unsets it rather than setting it empty.
ScopedEnv::ScopedEnv(std::vector<std::pair<std::string, std::string>> values) {
    for (auto& [name, value] : values) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

ScopedEnv::~ScopedEnv() {
    // Restores in the order given: a saved value is set back, and an absent one is unset.
    for (auto& [name, value] : saved_) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

}  // namespace zephra_desktop::testing
