#pragma once
// Loopback stand-ins for what sits between the program and a server: a forward proxy that answers
// CONNECT (tunnelling to a loopback port, or refusing with a head of its own), and a TLS front that
// terminates TLS with a certificate made for the run and relays the plain bytes to a loopback HTTP
// server. Together they let tests send https requests through a proxy from the environment:
//
//   TlsFront front(server.port());           // https://localhost:{front.port()} reaches `server`
//   ConnectProxy proxy;                        // or ConnectProxy proxy(ConnectProxy::Mode::Refuse)
//   ScopedEnv env({{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", front.certificate()}});
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zephra_desktop::testing {

// A socket listening on 127.0.0.1 at a port the system chose; connections wait on it until accepted.
// Throws when it cannot listen.
class LoopbackListener {
  public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;

    int fd() const { return fd_; }
    std::uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class ConnectProxy {
  public:
    enum class Mode {
        Tunnel,  // "200 Connection established" with a header of its own, then the bytes both ways
        Refuse,  // "403 Forbidden" with headers and a body of its own, then the connection closes
    };
    explicit ConnectProxy(Mode mode = Mode::Tunnel);
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::string url() const;  // "http://127.0.0.1:{port}"
    // The authorities asked for with CONNECT, in order.
    std::vector<std::string> connects() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

class TlsFront {
  public:
    // Relays each TLS connection to 127.0.0.1:`backend_port`.
    explicit TlsFront(std::uint16_t backend_port);
    ~TlsFront();
    TlsFront(const TlsFront&) = delete;
    TlsFront& operator=(const TlsFront&) = delete;

    std::uint16_t port() const;
    std::string url(std::string_view path) const;  // "https://localhost:{port}{path}"
    // The self-signed certificate (for "localhost" and 127.0.0.1), to be trusted by the client.
    std::filesystem::path certificate() const;
    // The bytes relayed from the server to the clients so far (written to their TLS connections).
    std::uint64_t relayed() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Sets environment variables for its life and restores them after.
class ScopedEnv {
  public:
    explicit ScopedEnv(std::vector<std::pair<std::string, std::string>> values);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace zephra_desktop::testing
