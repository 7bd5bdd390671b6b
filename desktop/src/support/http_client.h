#pragma once
// HTTP client over libcurl, shaped for every user (API client, HTTP plugin, media proxy, downloads,
// pack downloads).
//
// - HttpClient::exchange(request, handler): sends any method with an optional body; the handler gets
//   the final response's head (status, final URL, that response's headers only; none of a followed
//   redirect) before the first body byte, then the body piece by piece. Either callback stops the
//   transfer by returning false (HttpError::Kind::Stopped).
// - HttpClient::fetch(request, max_body): the same, collecting the body in memory up to a limit.
// - Transfer: an exchange whose handler may hold the body while it has no room; it then waits without
//   a thread and goes on with its next run().
// - Limits per request: connect_timeout (connecting only), total_timeout (the whole exchange, body
//   included), stall_timeout (no byte moving for that long; no overall limit). Zero means none
//   (for connecting: libcurl's own 300 s). A waiting transfer sleeps until its socket, a limit or a
//   stop needs it: waiting costs no CPU.
// - Header names must be tokens and values free of CR, LF and other control characters (tab allowed),
//   and the names that frame the message or steer the connection (is_connection_header) are the
//   stack's own: a bad or reserved one fails with Kind::InvalidRequest before anything is sent.
// - The address is read as a browser reads it (support/url.h). Only http and https, for the request
//   and for every redirect. Redirects (301, 302, 303, 307, 308) are followed by the fetch rules, up
//   to max_redirects: 301/302 turn a POST into a GET, 303 turns every method but HEAD into a GET,
//   both dropping the body and its headers; 307/308 keep method and body; credentials are not sent
//   to another origin. follow_redirects false returns the 3xx itself. The handler only ever sees the
//   final response, never a redirect or a proxy's answer to CONNECT.
// - A request that is not idempotent (POST, PATCH, other methods) always goes out on a fresh
//   connection, so libcurl never sends it twice on its own.
// - A kept connection carries a request only while nothing waits on it unasked: bytes past an
//   answer's declared length would be read as the next answer (libcurl leaves them on the connection
//   unless they came in the same read as the head), so such a connection is closed and the request
//   goes on a new one. An idempotent request that a kept connection fails before any byte of its
//   answer reached the handler goes out again, once, on a new connection; never after a stop, a
//   cancel or a time limit, and never when the request says it may not be sent again (may_resend):
//   then neither the client nor libcurl sends it a second time, and the failure is the caller's
//   (HttpError::kept_connection tells it so; its next send, built anew, can ask for a new
//   connection with fresh_connection). libcurl would send it again on the next kept connection it holds, and
//   a server whose idle timer fired drops that one too: after a kept connection failed a request, no other
//   kept connection carries it.
// - No compressed encoding is asked for unless accept_compressed. TLS peer and host checks are always
//   on, against the system's trust store or the file SSL_CERT_FILE names (OpenSSL's convention).
// - One HttpClient may be used from many threads at once; its connections, DNS cache and TLS sessions
//   are shared between them behind locks.
//
// Its jobs live in files of their own: http_handle_pool (the handles and the accounting of their
// sockets), http_request_setup (a request's options on a handle), http_headers (header checks, the
// head received), http_exchange_policy (the redirect and retry rules, without curl) and http_exchange
// (one exchange, which applies them).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/bytes.h"

namespace zephra_desktop::support {
class DescriptorAccount;
}

namespace zephra_desktop::support::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<Bytes> body;  // sent as is; a POST without one sends an empty body
    std::chrono::milliseconds connect_timeout{0};
    std::chrono::milliseconds total_timeout{0};
    std::chrono::milliseconds stall_timeout{0};
    bool follow_redirects = true;
    long max_redirects = 10;
    bool accept_compressed = false;
    // libcurl's receive buffer in bytes (0: its default of 16 KiB). A bulk download wants a large one:
    // each receive then moves more bytes, as curl's own tool does.
    std::size_t receive_buffer = 0;
    // Cancels the exchange: a stop wakes the waiting transfer at once and ends it.
    std::stop_token stop;
    // false: once the request may have left, it is not sent again, by the client's retry or by
    // libcurl's own on a kept connection that died. For a caller that builds every attempt anew and
    // decides how many a request gets. A request held back before sending (a kept connection with
    // unasked bytes waiting) still goes on a new connection: nothing had left.
    bool may_resend = true;
    // true: every send of the request goes out on a new connection, whatever its method. For a
    // caller's next send after a kept connection dropped the last one (HttpError::kept_connection).
    bool fresh_connection = false;
};

struct ResponseHead {
    long status = 0;
    std::string final_url;
    Headers headers;  // in arrival order, names as sent
    // The first value of a header, compared without regard to ASCII case.
    std::optional<std::string_view> header(std::string_view name) const;
    // The declared Content-Length, when there is one that parses.
    std::optional<std::uint64_t> content_length() const;
};

struct HttpError {
    enum class Kind {
        InvalidRequest,  // refused before sending (bad URL, scheme, method or header)
        Connect,         // resolving or connecting failed
        Timeout,         // connect_timeout or total_timeout ran out
        Stalled,         // stall_timeout ran out
        Stopped,         // a handler returned false
        Cancelled,       // the stop token was triggered
        TooManyRedirects,
        BodyTooLarge,  // fetch(): the body outgrew max_body
        Transfer,      // TLS, protocol or connection failure after connecting
    };
    Kind kind = Kind::Transfer;
    bool head_received = false;  // the final response's head reached the handler
    std::string message;
    // The request went out on a connection kept from an earlier exchange, which dropped it before any
    // byte of its answer came (as when the server's idle timer closed it just then); not set when a
    // time limit ran out or the exchange was stopped.
    bool kept_connection = false;
};

class ResponseHandler {
  public:
    virtual ~ResponseHandler() = default;
    virtual bool on_head(const ResponseHead& head) = 0;
    virtual bool on_body(ByteView bytes) = 0;
    // Asked before each piece of the final response's body: true holds the transfer (Transfer::run
    // returns) while the receiver has no room; the piece comes again once the transfer goes on.
    virtual bool holds_body() { return false; }
};

struct Response {
    ResponseHead head;
    Bytes body;
};

class HttpClient {
  public:
    // What the client keeps between requests (a few idle handles and connections) is taken from the
    // program's part for it (http_handle_pool.h); a client it has no room for keeps nothing.
    HttpClient();
    explicit HttpClient(DescriptorAccount& kept);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The head as given to the handler once the exchange completed.
    std::expected<ResponseHead, HttpError> exchange(const Request& request, ResponseHandler& handler);
    std::expected<Response, HttpError> fetch(const Request& request,
                                             std::size_t max_body = static_cast<std::size_t>(-1));

  private:
    friend class Transfer;
    struct Shared;
    std::unique_ptr<Shared> shared_;
};

// An exchange whose handler may hold the body while it has no room for it: run() then returns nothing
// and holds no thread, the server's connection waits unread, and the next run() goes on where it
// stopped. Dropping the transfer ends it. The client must outlive it.
class Transfer {
  public:
    Transfer(HttpClient& client, Request request, ResponseHandler& handler);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;
    // The head as given to the handler once the exchange completed, or nothing while it is held.
    std::optional<std::expected<ResponseHead, HttpError>> run();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Checks a header line before it is sent: a token name and a value without control characters
// other than tab. Gives the reason when refused.
std::expected<void, std::string> check_header(std::string_view name, std::string_view value);

// Names that define the message's framing or the connection: Content-Length, Transfer-Encoding,
// Host, Connection, Upgrade, Expect, TE, Trailer, Keep-Alive and every Proxy-* name. Only the HTTP
// stack sets them; anything that forwards headers from elsewhere (a page, an upstream) leaves them out.
bool is_connection_header(std::string_view name);

// An HTTP token (a method or a header name): one or more of the characters RFC 9110 allows.
bool is_token(std::string_view text);

}  // namespace zephra_desktop::support::http
