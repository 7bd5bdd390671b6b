// The HTTP client's redirect and retry rules, without libcurl: heads and ends of sends given as they
// would arrive, the decisions read back. The transfer that applies them is tested over loopback
// (integration/support/http_client_test.cpp).
#include "support/http_exchange_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephra_desktop::support::http {
namespace {

// A parse failure is recorded and a default WebUrl is returned, so the remaining cases still run.
url::WebUrl address(std::string_view text) {
    auto parsed = url::parse_web_url(text, false);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(url::WebUrl{});
}

TEST(HttpExchangePolicy, OnlyFetchsRedirectStatusesWithALocationAreFollowedUpToTheLimit) {
    struct Case {
        long status;
        bool follow;
        bool has_location;
        long hops;
        RedirectDecision decision;
    };
    // With a limit of 10, only 301, 302, 303, 307 and 308 with a Location are followed. 9 hops
    // still follows, while 10 or more is TooMany. 300, 304, 305 and 306 are answers, as is any
    // redirect without a Location or with following turned off, even at 10 hops.
    const Case cases[] = {
        {301, true, true, 0, RedirectDecision::Follow},   {302, true, true, 0, RedirectDecision::Follow},
        {303, true, true, 0, RedirectDecision::Follow},   {307, true, true, 0, RedirectDecision::Follow},
        {308, true, true, 9, RedirectDecision::Follow},   {308, true, true, 10, RedirectDecision::TooMany},
        {302, true, true, 11, RedirectDecision::TooMany}, {300, true, true, 0, RedirectDecision::Answer},
        {304, true, true, 0, RedirectDecision::Answer},   {305, true, true, 0, RedirectDecision::Answer},
        {306, true, true, 0, RedirectDecision::Answer},   {200, true, true, 0, RedirectDecision::Answer},
        {404, true, true, 0, RedirectDecision::Answer},   {302, true, false, 0, RedirectDecision::Answer},
        {302, false, true, 0, RedirectDecision::Answer},  {302, false, true, 10, RedirectDecision::Answer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " follow " << c.follow << " location "
                                          << c.has_location << " hops " << c.hops);
        // The arguments are: follow, limit, hops so far, status, and whether a Location was given.
        EXPECT_EQ(redirect_decision(c.follow, 10, c.hops, c.status, c.has_location), c.decision);
    }
    // No redirect at all when the limit is zero.
    EXPECT_EQ(redirect_decision(true, 0, 0, 301, true), RedirectDecision::TooMany);
}

TEST(HttpExchangePolicy, ARedirectTurnsIntoAGetByTheFetchRulesAndLeavesCredentialsAtTheOrigin) {
    struct Case {
        long status;
        const char* method;
        const char* to;
        bool to_get;
        bool cross_origin;
    };
    // POST becomes GET on 301 and 302, and 303 turns any method but GET and HEAD into GET. 307 and
    // 308 never change the method. A redirect is cross-origin when the scheme, host or port
    // differs; the host is compared regardless of case, and an explicit :443 equals the https
    // default.
    const Case cases[] = {
        {301, "POST", "https://a.example/next", true, false},
        {302, "POST", "https://a.example/next", true, false},
        {301, "GET", "https://a.example/next", false, false},
        {302, "PUT", "https://a.example/next", false, false},
        {303, "PUT", "https://a.example/next", true, false},
        {303, "DELETE", "https://a.example/next", true, false},
        {303, "POST", "https://a.example/next", true, false},
        {303, "HEAD", "https://a.example/next", false, false},
        {303, "GET", "https://a.example/next", false, false},
        {307, "POST", "https://a.example/next", false, false},
        {308, "PATCH", "https://a.example/next", false, false},
        {307, "GET", "https://b.example/next", false, true},
        {307, "GET", "http://a.example/next", false, true},
        {307, "GET", "https://a.example:8443/next", false, true},
        {307, "GET", "https://A.EXAMPLE:443/other", false, false},
    };
    const url::WebUrl from = address("https://a.example/start");
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.method << " to " << c.to);
        const RedirectStep step = redirect_step(c.status, c.method, from, address(c.to));
        EXPECT_EQ(step.to_get, c.to_get);
        EXPECT_EQ(step.cross_origin, c.cross_origin);
    }
}

TEST(HttpExchangePolicy, TheHeadersThatGoOnLoseThoseOfTheDroppedBodyAndTheCredentialsInOrder) {
    // Turning into a GET drops the body headers, matched regardless of case (content-type,
    // Content-Encoding, Content-Language, Content-Location). Going cross-origin drops
    // Authorization, Cookie and Proxy-Authorization. The headers that remain keep their order, and
    // an empty step returns the list unchanged.
    const Headers headers = {{"Accept", "*/*"},
                             {"content-type", "text/plain"},
                             {"Authorization", "Bearer t"},
                             {"Content-Encoding", "gzip"},
                             {"Cookie", "a=1"},
                             {"Content-Language", "en"},
                             {"Proxy-Authorization", "Basic x"},
                             {"Content-Location", "/x"},
                             {"X-Trace", "7"}};
    EXPECT_EQ(headers_after(headers, {}), headers);
    EXPECT_EQ(headers_after(headers, {.to_get = true}), (Headers{{"Accept", "*/*"},
                                                                 {"Authorization", "Bearer t"},
                                                                 {"Cookie", "a=1"},
                                                                 {"Proxy-Authorization", "Basic x"},
                                                                 {"X-Trace", "7"}}));
    EXPECT_EQ(headers_after(headers, {.cross_origin = true}), (Headers{{"Accept", "*/*"},
                                                                       {"content-type", "text/plain"},
                                                                       {"Content-Encoding", "gzip"},
                                                                       {"Content-Language", "en"},
                                                                       {"Content-Location", "/x"},
                                                                       {"X-Trace", "7"}}));
    EXPECT_EQ(headers_after(headers, {.to_get = true, .cross_origin = true}),
              (Headers{{"Accept", "*/*"}, {"X-Trace", "7"}}));
}

// A send that failed on a kept connection before its answer: an idempotent request goes once more;
// one held back (nothing sent) goes again whatever else; nothing goes after the answer began, after
// an end for good, after a limit or an unreachable host, on a new connection, or when it may not.
TEST(HttpExchangePolicy, AFailedSendGoesAgainOnlyWhenThatIsSafe) {
    // The baseline end: an ordinary failure on a reused connection, before any answer, and not
    // ended for good.
    const SendEnd kept{.failure = SendFailure::Other, .on_kept_connection = true};
    struct Case {
        const char* name;
        SendEnd end;
        const char* method;
        bool may_resend;
        bool goes;
    };
    const std::vector<Case> cases = {
        {"GET failed on a kept connection", kept, "GET", true, true},
        {"a DELETE is idempotent", kept, "DELETE", true, true},
        {"a POST is not idempotent", kept, "POST", true, false},
        {"nor a PATCH", kept, "PATCH", true, false},
        {"nor an unknown method", kept, "PURGE", true, false},
        {"not to be sent again", kept, "GET", false, false},
        {"on a new connection", {.failure = SendFailure::Other}, "GET", true, false},
        {"a time limit", {.failure = SendFailure::Timeout, .on_kept_connection = true}, "GET", true, false},
        {"unreachable",
         {.failure = SendFailure::Unreachable, .on_kept_connection = true},
         "GET",
         true,
         false},
        {"the answer had begun",
         {.failure = SendFailure::Other, .on_kept_connection = true, .head_delivered = true},
         "GET",
         true,
         false},
        {"over for good",
         {.failure = SendFailure::Other, .on_kept_connection = true, .ended = true},
         "GET",
         true,
         false},
        {"held back: a POST", {.held_back = true, .on_kept_connection = true}, "POST", true, true},
        {"held back: not to be sent again",
         {.held_back = true, .on_kept_connection = true},
         "GET",
         false,
         true},
        {"held back after a limit ran out",
         {.failure = SendFailure::Timeout, .held_back = true, .on_kept_connection = true},
         "GET",
         true,
         true},
        {"held back but over for good", {.held_back = true, .ended = true}, "GET", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh policy for each case, so no case finds its one retry already used.
        RetryPolicy policy(c.may_resend);
        EXPECT_EQ(policy.goes_again(c.end, c.method), c.goes);
    }
    // These six methods are idempotent, so each goes again after a kept-connection failure.
    for (const char* method : {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
        EXPECT_TRUE(is_idempotent(method)) << method;
    }
}

TEST(HttpExchangePolicy, OneExchangeGoesAgainOnceButAsOftenAsItIsHeldBack) {
    const SendEnd kept{.failure = SendFailure::Other, .on_kept_connection = true};
    const SendEnd held{.held_back = true, .on_kept_connection = true};
    // A held-back send never uses up the single retry. The first real failure uses it, so the
    // second is refused, while held-back sends still go.
    RetryPolicy policy(true);
    EXPECT_TRUE(policy.goes_again(held, "GET"));
    EXPECT_TRUE(policy.goes_again(kept, "GET"));
    EXPECT_FALSE(policy.goes_again(kept, "GET"));
    EXPECT_TRUE(policy.goes_again(held, "GET"));
    EXPECT_TRUE(policy.goes_again(held, "GET"));

    // A refusal does not use up the one retry: after a redirect turned the POST into a GET, it may go.
    RetryPolicy redirected(true);
    // The refused POST leaves the retry unused, so the GET after it may go once, and the next GET
    // is refused.
    EXPECT_FALSE(redirected.goes_again(kept, "POST"));
    EXPECT_TRUE(redirected.goes_again(kept, "GET"));
    EXPECT_FALSE(redirected.goes_again(kept, "GET"));
}

}  // namespace
}  // namespace zephra_desktop::support::http
