#include "support/http_exchange_policy.h"

#include "support/utf8.h"

namespace zephra_desktop::support::http {

namespace {

bool same_origin(const url::WebUrl& a, const url::WebUrl& b) {
    return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

// Headers that describe a body which is no longer sent.
bool is_body_header(std::string_view name) {
    return ascii_iequals(name, "Content-Type") || ascii_iequals(name, "Content-Encoding") ||
           ascii_iequals(name, "Content-Language") || ascii_iequals(name, "Content-Location");
}

// Credentials do not travel to another origin.
bool is_credential_header(std::string_view name) {
    return ascii_iequals(name, "Authorization") || ascii_iequals(name, "Cookie") ||
           ascii_iequals(name, "Proxy-Authorization");
}

}  // namespace

// What may be sent again is only what is safe to repeat: a request that changes something on the
// server goes out on a fresh connection, because libcurl re-sends a request on a new connection when
// a reused one closes before any answer byte, and the exchange does the same for other failures of a
// reused connection before its answer.
bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
           method == "PUT" || method == "DELETE";
}

RedirectDecision redirect_decision(bool follow, long max_redirects, long hops, long status,
                                   bool has_location) {
    if (!follow || !has_location)
        return RedirectDecision::Answer;
    switch (status) {
        case 301:
        case 302:
        case 303:
        case 307:
        case 308:
            return hops >= max_redirects ? RedirectDecision::TooMany : RedirectDecision::Follow;
        default:
            return RedirectDecision::Answer;
    }
}

RedirectStep redirect_step(long status, std::string_view method, const url::WebUrl& from,
                           const url::WebUrl& to) {
    RedirectStep step;
    step.to_get = ((status == 301 || status == 302) && method == "POST") ||
                  (status == 303 && method != "GET" && method != "HEAD");
    step.cross_origin = !same_origin(from, to);
    return step;
}

Headers headers_after(const Headers& headers, RedirectStep step) {
    Headers kept;
    for (const auto& header : headers) {
        if (step.to_get && is_body_header(header.first))
            continue;
        if (step.cross_origin && is_credential_header(header.first))
            continue;
        kept.push_back(header);
    }
    return kept;
}

bool RetryPolicy::goes_again(const SendEnd& end, std::string_view method) {
    if (end.head_delivered || end.ended)
        return false;
    if (end.held_back)
        return true;
    if (end.failure != SendFailure::Other)
        return false;
    if (retried_ || !may_resend_ || !is_idempotent(method) || !end.on_kept_connection)
        return false;
    retried_ = true;
    return true;
}

}  // namespace zephra_desktop::support::http
