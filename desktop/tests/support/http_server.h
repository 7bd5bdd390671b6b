#pragma once
// A scripted HTTP/1.1 server on 127.0.0.1 with a port chosen by the system, for integration tests.
//
//   HttpServer server;
//   server.serve("/pack", 200, bytes);                        // fixed answer
//   server.route("/slow", [](const RecordedRequest& r, Responder& out) {
//       out.send_head(200, {}, std::nullopt);                  // no length: chunked
//       out.write("part");  out.pause(5s);  out.close();       // stalls, then drops the connection
//   });
//   client.get(server.url("/pack"));  server.journal();       // every request received, in order
//
// Each connection is served on its own thread, requests one after the other (keep-alive). A path
// without a route answers 404. Handlers write raw HTTP through the Responder, so they can declare a
// length and send less, stall, or close mid-body. pause() returns early when the server stops, so
// destroying the server never waits for a stalled handler.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zephra_desktop::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // target without the query
    HeaderList headers;
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // first value, any case
};

class Responder {
  public:
    virtual ~Responder() = default;
    // A complete response with Content-Length.
    virtual void send(int status, const HeaderList& headers, std::string_view body) = 0;
    // The head only. With a length, "Content-Length" is declared (whatever is written later);
    // without one the body is sent chunked and write() frames each piece.
    virtual void send_head(int status, const HeaderList& headers, std::optional<std::uint64_t> length) = 0;
    virtual void write(std::string_view bytes) = 0;
    // Ends a chunked body with the last chunk; nothing for a body with a declared length.
    virtual void finish() = 0;
    // Sleeps, or returns early when the server stops.
    virtual void pause(std::chrono::milliseconds duration) = 0;
    // Drops the connection at once (no further requests on it).
    virtual void close() = 0;
    // False once the peer went away or the connection was closed.
    virtual bool connected() const = 0;
};

using Handler = std::function<void(const RecordedRequest&, Responder&)>;

class HttpServer {
  public:
    HttpServer();
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    void route(std::string path, Handler handler);
    void serve(std::string path, int status, std::string body, HeaderList headers = {});

    std::uint16_t port() const;
    std::string url(std::string_view path) const;  // "http://127.0.0.1:{port}{path}"

    std::vector<RecordedRequest> journal() const;
    std::size_t request_count() const;
    std::size_t connection_count() const;  // connections accepted so far

    // Closes the listener and every connection and joins their threads.
    void stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// An answer longer than it says, whose surplus comes after the client has read the declared body, as
// from an origin that writes it late: the route declares `body`'s length, sends it, keeps the
// connection and waits; send_surplus() lets it write `surplus` after the body. Later requests get the
// body alone.
//
//   OverlongAnswer answer("0123456789", std::string(20, 'X'));
//   server.route("/overlong", answer.handler());
//   client.fetch(get(server.url("/overlong")));   // ends after the declared 10 bytes
//   answer.send_surplus();                         // the 20 bytes now wait on the kept connection
class OverlongAnswer {
  public:
    OverlongAnswer(std::string body, std::string surplus);
    // The route; it must not outlive this object.
    Handler handler();
    // Returns once the surplus is written (false when no request was waiting to send it).
    bool send_surplus();

  private:
    std::string body_;
    std::string surplus_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool waiting_ = false;  // a request sent the body and waits to send the surplus
    bool released_ = false;
    bool written_ = false;
};

}  // namespace zephra_desktop::testing
