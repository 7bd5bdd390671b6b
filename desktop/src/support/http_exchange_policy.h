#pragma once
// The redirect and retry rules of an exchange, apart from the transfer that applies them: given a
// response's head, whether it is the answer or a redirect to follow, and how the next request of a
// followed redirect differs; given how a send of the request ended, whether it goes out again. Pure
// decisions, without libcurl.
#include <string_view>

#include "support/http_client.h"
#include "support/url.h"

namespace zephra_desktop::support::http {

// Methods that are safe to send twice.
bool is_idempotent(std::string_view method);

enum class RedirectDecision {
    Answer,   // the head is the response's own
    Follow,   // a redirect: its body is skipped and the next request goes out
    TooMany,  // a redirect beyond the limit: the exchange fails
};

// What a final (not 1xx) head with `status` is, `hops` redirects into the exchange. Fetch's redirect
// statuses (301, 302, 303, 307, 308) with a Location are followed when `follow`, up to
// `max_redirects`; 300, 304 and 305 are answers of their own.
RedirectDecision redirect_decision(bool follow, long max_redirects, long hops, long status,
                                   bool has_location);

// How the next request of a followed redirect differs from the one that was redirected.
struct RedirectStep {
    // 301/302 turn a POST into a GET, 303 every method but HEAD; the body and its headers go.
    bool to_get = false;
    // The next address has another scheme, host or port: credentials stay behind.
    bool cross_origin = false;
};
RedirectStep redirect_step(long status, std::string_view method, const url::WebUrl& from,
                           const url::WebUrl& to);

// The headers that go on with the next request after `step`, in their order.
Headers headers_after(const Headers& headers, RedirectStep step);

// How one send of the request failed, as the retry rule sees it.
enum class SendFailure {
    Timeout,      // a time limit ran out
    Unreachable,  // resolving or connecting failed
    Other,        // TLS, protocol or connection failure after connecting
};

struct SendEnd {
    SendFailure failure = SendFailure::Other;
    // The connection given to the request may not carry it, and it was not sent on it: a kept one
    // with unasked bytes waiting, or, after a kept connection failed the request, another kept one.
    bool held_back = false;
    // The request went on a connection kept from an earlier one.
    bool on_kept_connection = false;
    // Some of the final response reached the handler.
    bool head_delivered = false;
    // Stopped, cancelled, stalled, past the redirect limit, or a resend was refused: over for good.
    bool ended = false;
};

// Whether a failed send goes out again, on a new connection: always when it was held back (nothing
// was sent), and once an exchange when a kept connection failed it before any byte of its answer
// reached the handler and sending it again is safe. Not after a stop, a cancel, a limit or too many
// redirects, nor for a request that may not be sent again.
class RetryPolicy {
  public:
    explicit RetryPolicy(bool may_resend) : may_resend_(may_resend) {}
    // `method`: the method of the request as it now stands (a redirect may have changed it).
    bool goes_again(const SendEnd& end, std::string_view method);

  private:
    bool may_resend_;
    bool retried_ = false;
};

}  // namespace zephra_desktop::support::http
