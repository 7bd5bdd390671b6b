#pragma once
// One exchange on a handle of the pool: the state its callbacks fill as libcurl receives the answer,
// the transfer loop that waits for the sockets, and the run from the request's checks to its result,
// which applies the redirect and retry rules (support/http_exchange_policy.h).
#include <curl/curl.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.h"
#include "support/http_client.h"
#include "support/http_exchange_policy.h"
#include "support/http_handle_pool.h"
#include "support/url.h"

namespace zephra_desktop::support::http {

// What one exchange has received and how it stands; the handle's callbacks fill it.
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
    // It went out on a connection kept from an earlier exchange.
    bool sent_on_kept = false;
    // libcurl's resend after a kept connection failed the request chose another kept connection; the
    // request was not sent on it.
    bool kept_refused = false;
    // A resend of a request that may not be sent again was refused.
    bool resend_refused = false;
    bool held = false;      // the handler has no room: libcurl keeps the piece until the transfer goes on
    bool in_multi = false;  // the easy handle is on its multi handle (a held transfer stays there)

    curl_off_t moved = -1;
    std::chrono::steady_clock::time_point last_move;

    long hops = 0;                  // redirects followed so far
    bool redirect_pending = false;  // the response being received is a redirect that will be followed
    bool too_many_redirects = false;

    // Gives the final response's head to the handler; false when the handler stops the exchange.
    bool deliver_head();
    // One line of a response's head as libcurl passes it; false ends the transfer.
    bool on_header_line(std::string_view line);
    // A piece of a body: a redirect's is skipped, the final response's goes to the handler.
    bool on_body(ByteView bytes);

    // Asked before a piece of the final response's body is delivered: whether the handler holds it.
    bool hold_body();
    // Watches the stall limit after each turn of the transfer: false once no byte has moved for that
    // long. `wait_ms` becomes the time left until the limit runs out (-1: no limit).
    bool still_moving(curl_off_t total_moved, long& wait_ms);
};

// One transfer of the handle on its own multi handle, until it ends (its code) or the handler holds
// the body (nothing).
std::optional<CURLcode> perform(PooledHandle& handle, Exchange& state);

// One exchange from its checks to its result, redirects included, on a handle of the pool. run() goes
// until the exchange ends, or until the handler holds the body; the next run() goes on from there.
class ExchangeRun {
  public:
    ExchangeRun(HandlePool& shared, const Request& request, ResponseHandler& handler);
    ~ExchangeRun();
    ExchangeRun(const ExchangeRun&) = delete;
    ExchangeRun& operator=(const ExchangeRun&) = delete;

    using Result = std::expected<ResponseHead, HttpError>;

    std::optional<Result> run();

  private:
    Result finish(Result result);
    // Checks the request and takes a handle; the refusal when the request cannot be sent.
    std::optional<Result> begin();
    // Sends the request as it now stands (the first, or the next of a followed redirect) and runs it.
    std::optional<CURLcode> send_next();
    // Whether the request that failed with `code` goes out again, on a new connection (RetryPolicy).
    bool goes_again(CURLcode code);
    // Makes the next request of a followed redirect.
    CURLcode follow_redirect();
    // The exchange's outcome once the transfer has ended with `code`.
    Result conclude(CURLcode code);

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
    bool fresh_ = false;  // the next request goes out on a new connection, whatever its method
    RetryPolicy retry_;
};

}  // namespace zephra_desktop::support::http
