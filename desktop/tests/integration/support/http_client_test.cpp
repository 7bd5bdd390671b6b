#include "support/http_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/connect_proxy.h"
#include "support/descriptor_census.h"
#include "support/descriptor_limit.h"
#include "support/fake_service.h"
#include "support/http_handle_pool.h"
#include "support/http_server.h"
#include "support/url.h"

namespace zephra_desktop::support::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Responder;

// "/echo" answers "{method}:{body}".
void route_echo(HttpServer& server) {
    server.route("/echo", [](const RecordedRequest& request, Responder& out) {
        out.send(200, {}, request.method + ":" + request.body);
    });
}

// Records the order of callbacks and what they received.
struct Recorder final : ResponseHandler {
    std::vector<std::string> events;
    ResponseHead head;
    std::string body;
    bool stop_at_head = false;
    std::size_t stop_after = static_cast<std::size_t>(-1);
    bool on_head(const ResponseHead& h) override {
        events.push_back("head");
        head = h;
        return !stop_at_head;
    }
    bool on_body(ByteView bytes) override {
        events.push_back("body");
        body.append(as_text(bytes));
        return body.size() < stop_after;
    }
};

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    return request;
}

TEST(HttpClientTest, HeadArrivesBeforeChunkedBodyAfterRedirects) {
    HttpServer server;
    server.serve("/start", 302, "", {{"Location", "/middle"}, {"X-Hop", "first"}});
    server.serve("/middle", 307, "moved", {{"Location", "/final"}, {"X-Hop", "second"}});
    server.route("/final", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {{"Content-Type", "text/plain"}, {"X-Final", "yes"}}, std::nullopt);
        out.write("hello ");
        out.pause(30ms);
        out.write("world");
        out.finish();
    });
    HttpClient client;
    Recorder recorder;
    auto head = client.exchange(get(server.url("/start")), recorder);
    ASSERT_TRUE(head.has_value()) << head.error().message;
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->final_url, server.url("/final"));
    EXPECT_EQ(head->header("x-final"), "yes");
    EXPECT_FALSE(head->header("X-Hop").has_value()) << "headers of a followed redirect leaked";
    EXPECT_FALSE(head->content_length().has_value());
    ASSERT_GE(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events.front(), "head");
    EXPECT_EQ(std::count(recorder.events.begin(), recorder.events.end(), "head"), 1);
    EXPECT_EQ(recorder.body, "hello world");
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpClientTest, RedirectRulesAreEnforced) {
    HttpServer server;
    server.serve("/a", 302, "", {{"Location", "/b"}});
    server.serve("/b", 302, "", {{"Location", "/c"}});
    server.serve("/c", 302, "", {{"Location", "/done"}});
    server.serve("/done", 200, "ok");
    server.serve("/ftp", 302, "", {{"Location", "ftp://127.0.0.1/x"}});
    HttpClient client;

    auto limited = get(server.url("/a"));
    limited.max_redirects = 2;
    auto too_many = client.fetch(limited);
    ASSERT_FALSE(too_many.has_value());
    EXPECT_EQ(too_many.error().kind, HttpError::Kind::TooManyRedirects);

    limited.max_redirects = 3;
    auto enough = client.fetch(limited);
    ASSERT_TRUE(enough.has_value()) << enough.error().message;
    EXPECT_EQ(as_text(enough->body), "ok");

    auto unfollowed = get(server.url("/a"));
    unfollowed.follow_redirects = false;
    auto raw = client.fetch(unfollowed);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->head.status, 302);
    EXPECT_EQ(raw->head.header("Location"), "/b");

    auto other_scheme = client.fetch(get(server.url("/ftp")));
    ASSERT_FALSE(other_scheme.has_value());
    EXPECT_FALSE(other_scheme.error().head_received);
}

TEST(HttpClientTest, BadRequestsAreRefusedBeforeSending) {
    HttpServer server;
    server.serve("/", 200, "ok");
    struct Case {
        std::string url;
        std::string method;
        Headers headers;
    };
    const std::vector<Case> cases = {
        {"ftp://127.0.0.1/file", "GET", {}},
        {"file:///etc/passwd", "GET", {}},
        {"not a url", "GET", {}},
        {server.url("/"), "GET", {{"X-Token", "a\r\nX-Injected: 1"}}},
        {server.url("/"), "GET", {{"X-Token", "line\nbreak"}}},
        {server.url("/"), "GET", {{"X-Token", std::string("nul\0byte", 8)}}},
        // Long values are checked in blocks: a bad byte in a whole block and in a short end.
        {server.url("/"), "GET", {{"X-Token", std::string(10, 'a') + "\x7f" + std::string(60, 'b')}}},
        {server.url("/"), "GET", {{"X-Token", std::string(64, 'a') + "\x01" + "bcd"}}},
        {server.url("/"), "GET", {{"X-Token", std::string(31, 'a') + "\n"}}},
        {server.url("/"), "GET", {{"Bad Name", "v"}}},
        {server.url("/"), "GET", {{"", "v"}}},
        {server.url("/"), "GE T", {}},
    };
    HttpClient client;
    for (const auto& c : cases) {
        Request request = get(c.url);
        request.method = c.method;
        request.headers = c.headers;
        auto result = client.fetch(request);
        ASSERT_FALSE(result.has_value()) << c.url;
        EXPECT_EQ(result.error().kind, HttpError::Kind::InvalidRequest)
            << c.url << " " << result.error().message;
    }
    EXPECT_EQ(server.request_count(), 0u);

    // A tab inside a value and an empty value are fine.
    Request fine = get(server.url("/"));
    const std::string long_value = std::string(40, 'x') + "\t" + std::string(40, 'y');
    fine.headers = {{"X-Tabbed", "a\tb"}, {"X-Empty", ""}, {"X-Long", long_value}};
    ASSERT_TRUE(client.fetch(fine).has_value());
    auto seen = server.journal().back();
    EXPECT_EQ(seen.header("X-Tabbed"), "a\tb");
    EXPECT_EQ(seen.header("X-Empty"), "");
    EXPECT_EQ(seen.header("X-Long"), long_value);
}

TEST(HttpClientTest, AnyMethodCarriesItsBodyWithoutAddedHeaders) {
    HttpServer server;
    route_echo(server);
    HttpClient client;
    std::string big(5000, 'x');  // large enough that libcurl would otherwise ask for 100-continue
    for (std::string method : {"POST", "PUT", "PATCH", "DELETE"}) {
        Request request = get(server.url("/echo"));
        request.method = method;
        request.body = to_bytes(big);
        auto response = client.fetch(request);
        ASSERT_TRUE(response.has_value()) << method;
        EXPECT_EQ(as_text(response->body), method + ":" + big);
        auto seen = server.journal().back();
        EXPECT_FALSE(seen.header("Expect").has_value()) << method;
        EXPECT_FALSE(seen.header("Content-Type").has_value()) << method;
        EXPECT_FALSE(seen.header("Accept-Encoding").has_value()) << method;
    }
    Request typed = get(server.url("/echo"));
    typed.method = "POST";
    typed.headers = {{"Content-Type", "application/json"}};
    typed.body = to_bytes("{}");
    ASSERT_TRUE(client.fetch(typed).has_value());
    EXPECT_EQ(server.journal().back().header("content-type"), "application/json");

    Request head = get(server.url("/echo"));
    head.method = "HEAD";
    auto head_response = client.fetch(head);
    ASSERT_TRUE(head_response.has_value());
    EXPECT_EQ(head_response->head.status, 200);
    EXPECT_TRUE(head_response->body.empty());
    EXPECT_EQ(server.journal().back().method, "HEAD");

    Request compressed = get(server.url("/echo"));
    compressed.accept_compressed = true;
    ASSERT_TRUE(client.fetch(compressed).has_value());
    EXPECT_TRUE(server.journal().back().header("Accept-Encoding").has_value());
}

// One thread's requests run on the same pooled handle one after another: nothing of a request may
// reach the next.
TEST(HttpClientTest, AReusedHandleCarriesNothingIntoTheNextRequest) {
    HttpServer server;
    route_echo(server);
    HttpClient client;
    Request post = get(server.url("/echo"));
    post.method = "POST";
    post.body = to_bytes("payload");
    post.headers = {{"X-Trace", "1"}};
    post.accept_compressed = true;
    Request head = get(server.url("/echo"));
    head.method = "HEAD";
    const Request plain = get(server.url("/echo"));
    for (const Request* before : {&post, &head}) {
        ASSERT_TRUE(client.fetch(*before).has_value());
        auto response = client.fetch(plain);
        ASSERT_TRUE(response.has_value());
        EXPECT_EQ(as_text(response->body), "GET:") << "after " << before->method;
        auto seen = server.journal().back();
        EXPECT_EQ(seen.method, "GET");
        EXPECT_FALSE(seen.header("X-Trace").has_value()) << "after " << before->method;
        EXPECT_FALSE(seen.header("Accept-Encoding").has_value()) << "after " << before->method;
    }
    // A failed exchange leaves a usable handle behind too.
    Request refused = get("http://127.0.0.1:1/");
    EXPECT_FALSE(client.fetch(refused).has_value());
    auto after_failure = client.fetch(plain);
    ASSERT_TRUE(after_failure.has_value());
    EXPECT_EQ(as_text(after_failure->body), "GET:");
}

// Requests of every kind one after the other on the same pooled handle (one thread): each goes out
// exactly as asked, whatever the one before it left set (HEAD's no-body, a body, a custom method,
// headers, compression).
TEST(HttpClientTest, EveryKindOfRequestFollowsEveryOtherOnOneHandle) {
    HttpServer server;
    route_echo(server);
    struct Step {
        std::string method;
        std::optional<std::string> body;
        Headers headers;
        bool compressed = false;
    };
    const std::vector<Step> steps = {
        {"GET", {}, {}},     {"HEAD", {}, {}},   {"POST", "a", {{"Content-Type", "text/plain"}}, true},
        {"HEAD", {}, {}},    {"PUT", "bb", {}},  {"GET", {}, {{"X-Trace", "1"}}},
        {"POST", {}, {}},    {"DELETE", {}, {}}, {"PATCH", "ccc", {}, true},
        {"OPTIONS", {}, {}}, {"POST", "d", {}},  {"GET", {}, {}},
        {"HEAD", {}, {}},    {"GET", {}, {}},    {"HEAD", {}, {}},
        {"DELETE", "e", {}}, {"GET", {}, {}},
    };
    HttpClient client;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const std::string label = std::to_string(i) + " " + step.method;
        Request request = get(server.url("/echo"));
        request.method = step.method;
        if (step.body)
            request.body = to_bytes(*step.body);
        request.headers = step.headers;
        request.accept_compressed = step.compressed;
        auto response = client.fetch(request);
        ASSERT_TRUE(response.has_value()) << label << ": " << response.error().message;
        const std::string body = step.body.value_or("");
        EXPECT_EQ(as_text(response->body), step.method == "HEAD" ? "" : step.method + ":" + body) << label;
        const auto seen = server.journal().back();
        EXPECT_EQ(seen.method, step.method) << label;
        EXPECT_EQ(seen.body, body) << label;
        const bool sends_body = step.body || step.method == "POST";
        EXPECT_EQ(seen.header("Content-Length"),
                  sends_body ? std::optional<std::string>(std::to_string(body.size())) : std::nullopt)
            << label;
        EXPECT_EQ(seen.header("Content-Type").has_value(), !step.headers.empty() && step.method == "POST")
            << label;
        EXPECT_EQ(seen.header("X-Trace").has_value(), step.method == "GET" && !step.headers.empty()) << label;
        EXPECT_EQ(seen.header("Accept-Encoding").has_value(), step.compressed) << label;
    }
}

// A request that is not idempotent goes out on a connection of its own; the requests after it use
// the kept connections again.
TEST(HttpClientTest, OnlyRequestsThatAreNotIdempotentOpenAFreshConnection) {
    HttpServer server;
    route_echo(server);
    struct Step {
        std::string method;
        bool fresh;
    };
    const std::vector<Step> steps = {
        {"GET", true},   {"GET", false}, {"POST", true}, {"GET", false},    {"GET", false},
        {"PATCH", true}, {"PUT", false}, {"POST", true}, {"POST", true},    {"HEAD", false},
        {"GET", false},  {"LOCK", true}, {"GET", false}, {"DELETE", false},
    };
    HttpClient client;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        Request request = get(server.url("/echo"));
        request.method = steps[i].method;
        const std::size_t before = server.connection_count();
        auto response = client.fetch(request);
        ASSERT_TRUE(response.has_value()) << i << " " << steps[i].method;
        EXPECT_EQ(server.connection_count() - before, steps[i].fresh ? 1u : 0u)
            << i << " " << steps[i].method;
    }
}

// Time limits and the trust store are per request: a short limit of one request does not cut the next
// one short, and a certificate trusted through SSL_CERT_FILE is trusted only while it is named there.
TEST(HttpClientTest, LimitsAndTrustOfOneRequestDoNotReachTheNext) {
    HttpServer server;
    server.serve("/fast", 200, "ok");
    server.route("/slow", [](const RecordedRequest&, Responder& out) {
        out.pause(2500ms);
        out.send(200, {}, "late");
    });
    HttpClient client;
    // Limits a loaded machine still meets for a local answer, well short of the slow one's wait.
    Request limited = get(server.url("/fast"));
    limited.connect_timeout = 1000ms;
    limited.total_timeout = 1500ms;
    limited.stall_timeout = 1000ms;
    ASSERT_TRUE(client.fetch(limited).has_value());
    auto slow = client.fetch(get(server.url("/slow")));
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ(as_text(slow->body), "late");

    testing::TlsFront front(server.port());
    const Request secure = get(front.url("/fast"));
    for (int round = 0; round < 2; ++round) {
        {
            testing::ScopedEnv env({{"SSL_CERT_FILE", front.certificate().string()}});
            auto trusted = client.fetch(secure);
            ASSERT_TRUE(trusted.has_value()) << round << ": " << trusted.error().message;
            EXPECT_EQ(as_text(trusted->body), "ok");
        }
        testing::ScopedEnv env({{std::string("SSL_CERT_FILE"), std::string()}});
        auto untrusted = client.fetch(secure);
        ASSERT_FALSE(untrusted.has_value()) << round;
        EXPECT_EQ(untrusted.error().kind, HttpError::Kind::Transfer) << round;
        EXPECT_FALSE(untrusted.error().head_received);
    }
}

// Credentials go along a redirect within the origin and are dropped on the way to another one; an
// address that is not in normalised form is sent as the parser reads it.
TEST(HttpClientTest, RedirectsKeepCredentialsWithinTheOriginAndAddressesAreNormalised) {
    HttpServer other;
    other.serve("/landing", 200, "other");
    HttpServer server;
    server.serve("/same", 302, "", {{"Location", "/landing"}});
    server.serve("/away", 307, "", {{"Location", other.url("/landing")}});
    server.serve("/landing", 200, "same");
    server.route("/a/c%20d",
                 [](const RecordedRequest& request, Responder& out) { out.send(200, {}, request.target); });
    HttpClient client;
    const Headers credentials = {{"Authorization", "Bearer t"}, {"Cookie", "k=v"}, {"X-Kept", "1"}};

    Request same = get(server.url("/same"));
    same.headers = credentials;
    auto within = client.fetch(same);
    ASSERT_TRUE(within.has_value()) << within.error().message;
    EXPECT_EQ(as_text(within->body), "same");
    auto seen = server.journal().back();
    EXPECT_EQ(seen.header("Authorization"), "Bearer t");
    EXPECT_EQ(seen.header("Cookie"), "k=v");

    Request away = get(server.url("/away"));
    away.headers = credentials;
    auto crossed = client.fetch(away);
    ASSERT_TRUE(crossed.has_value()) << crossed.error().message;
    EXPECT_EQ(as_text(crossed->body), "other");
    EXPECT_EQ(crossed->head.final_url, other.url("/landing"));
    seen = other.journal().back();
    EXPECT_FALSE(seen.header("Authorization").has_value());
    EXPECT_FALSE(seen.header("Cookie").has_value());
    EXPECT_EQ(seen.header("X-Kept"), "1");

    std::string loose = server.url("/a/./b/../c d?q=\"x\"");
    loose.replace(0, 4, "HTTP");
    auto normalised = client.fetch(get(loose));
    ASSERT_TRUE(normalised.has_value()) << normalised.error().message;
    EXPECT_EQ(as_text(normalised->body), "/a/c%20d?q=%22x%22");
    EXPECT_EQ(normalised->head.final_url, server.url("/a/c%20d?q=%22x%22"));
}

// The client sends an address without the parser only when the parser would give it back as it is.
TEST(HttpClientTest, AddressesSentAsGivenAreThoseTheParserKeeps) {
    struct Case {
        std::string url;
        bool sent_as_given;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:8080/api?x=1&y=%2F#top", true},
        {"https://example.com/", true},
        {"https://cdn.example.com:8443/v/1.m3u8?t=a.b-c_~!$&()*+,;=:@/?`|^[]{}%zz", true},
        {"http://localhost/a/..b/.c/c./%2/x|^[]", true},
        {"http://0.0.0.0:1/", true},
        {"http://255.255.255.255/#frag#more?x'", true},
        {"http://a-b_c.example//double//slash/", true},
        {"http://host.test/?", true},
        {"http://host.test/#", true},
        {"HTTP://example.com/", false},
        {"http://Example.com/", false},
        {"http://example.com", false},
        {"http://example.com?x", false},
        {"http://example.com:80/", false},
        {"https://example.com:443/", false},
        {"http://example.com:080/", false},
        {"http://example.com:/", false},
        {"http://example.com:65536/", false},
        {"http://127.1/", false},
        {"http://0x7f.0.0.1/", false},
        {"http://127.0.0.01/", false},
        {"http://1.2.3.4.5/", false},
        {"http://256.0.0.1/", false},
        {"http://example.1/", false},
        {"http://user@example.com/", false},
        {"http://[::1]/", false},
        {"http://example.com./", false},
        {"http://ex%41mple.com/", false},
        {"http://example.com/a/./b", false},
        {"http://example.com/a/../b", false},
        {"http://example.com/%2e/", false},
        {"http://example.com/.%2E/", false},
        {"http://example.com/a/..", false},
        {"http://example.com/a b", false},
        {"http://example.com/a\"b", false},
        {"http://example.com/a<b", false},
        {"http://example.com/a`b", false},
        {"http://example.com/a{b", false},
        {"http://example.com/a\\b", false},
        {"http://example.com/?a b", false},
        {"http://example.com/?a'b", false},
        {"http://example.com/#a`b", false},
        {"http://example.com/\xc3\xa9", false},
        {"http://example.com/a\tb", false},
        {" http://example.com/", false},
        {"ftp://example.com/", false},
        {"http:/example.com/", false},
        {"http:///example.com/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(url::is_normalized_web_url(c.url), c.sent_as_given) << c.url;
        if (c.sent_as_given) {
            auto parsed = url::parse_web_url(c.url, false);
            ASSERT_TRUE(parsed.has_value()) << c.url;
            EXPECT_EQ(parsed->href, c.url);
        }
    }

    // Addresses put together at random from pieces the parser treats specially: whenever the quick
    // check says yes, the parser agrees.
    const std::vector<std::string> schemes = {"http://", "https://", "HTTP://", "http:/", "http:\\\\"};
    const std::vector<std::string> hosts = {"example.com", "127.0.0.1", "127.1",    "a.b-c_d", "EXAMPLE.com",
                                            "1.2.3.4.5",   "x.0x1",     "x.09",     "[::1]",   "u@h",
                                            "h.",          "0.0.0.0",   "10.0.0.1", "a%2e"};
    const std::vector<std::string> ports = {"", ":80", ":443", ":8080", ":0", ":08", ":65535", ":65536", ":"};
    // Mostly plain characters, so that many addresses pass and the comparison means something.
    const std::string plain = "/////abcxyz019-._~!$&()*+,;=:@%";
    const std::string special = "/?#.%2eE a\"<>`{}\\|^'[]\t\xc3\xa9";
    std::mt19937 random(7);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        std::string text = schemes[random() % schemes.size()] + hosts[random() % hosts.size()] +
                           ports[random() % ports.size()] + "/";
        const std::size_t length = random() % 12;
        for (std::size_t k = 0; k < length; ++k) {
            const std::string& from = random() % 4 == 0 ? special : plain;
            text += from[random() % from.size()];
        }
        if (!url::is_normalized_web_url(text))
            continue;
        ++accepted;
        auto parsed = url::parse_web_url(text, false);
        ASSERT_TRUE(parsed.has_value()) << text;
        ASSERT_EQ(parsed->href, text);
    }
    EXPECT_GT(accepted, 500);
}

TEST(HttpClientTest, LimitsAreSeparate) {
    HttpServer server;
    // A body that keeps moving slowly: passes a short stall and connect limit.
    server.route("/trickle", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 6);
        for (int i = 0; i < 6; ++i) {
            out.pause(100ms);
            out.write("x");
        }
    });
    // Head and a little body, then nothing.
    server.route("/stall", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 100);
        out.write("partial");
        out.pause(10s);
    });
    HttpClient client;

    Request trickle = get(server.url("/trickle"));
    trickle.connect_timeout = 200ms;
    trickle.stall_timeout = 1000ms;
    auto slow = client.fetch(trickle);
    ASSERT_TRUE(slow.has_value()) << slow.error().message;
    EXPECT_EQ(as_text(slow->body), "xxxxxx");

    Request whole = get(server.url("/trickle"));
    whole.total_timeout = 250ms;
    auto timed_out = client.fetch(whole);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, HttpError::Kind::Timeout);
    EXPECT_TRUE(timed_out.error().head_received);

    Request stalled = get(server.url("/stall"));
    stalled.stall_timeout = 300ms;
    Recorder recorder;
    auto stall = client.exchange(stalled, recorder);
    ASSERT_FALSE(stall.has_value());
    EXPECT_EQ(stall.error().kind, HttpError::Kind::Stalled);
    EXPECT_TRUE(stall.error().head_received);
    EXPECT_EQ(recorder.head.content_length(), 100u);
    EXPECT_EQ(recorder.body, "partial");
}

TEST(HttpClientTest, ReceiverAndCallerCanStopTheTransfer) {
    HttpServer server;
    server.route("/stream", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, std::nullopt);
        for (int i = 0; i < 200 && out.connected(); ++i) {
            out.write(std::string(1000, 'a'));
            out.pause(5ms);
        }
        out.finish();
    });
    server.route("/stall", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 10);
        out.pause(10s);
    });
    HttpClient client;

    Recorder at_head;
    at_head.stop_at_head = true;
    auto refused = client.exchange(get(server.url("/stream")), at_head);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, HttpError::Kind::Stopped);
    EXPECT_TRUE(refused.error().head_received);
    EXPECT_EQ(at_head.events, std::vector<std::string>{"head"});

    Recorder early;
    early.stop_after = 2000;
    auto cut = client.exchange(get(server.url("/stream")), early);
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, HttpError::Kind::Stopped);
    EXPECT_LT(early.body.size(), 200000u);

    auto capped = client.fetch(get(server.url("/stream")), 1500);
    ASSERT_FALSE(capped.has_value());
    EXPECT_EQ(capped.error().kind, HttpError::Kind::BodyTooLarge);

    std::stop_source stop;
    Request cancellable = get(server.url("/stall"));
    cancellable.stop = stop.get_token();
    std::jthread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop.request_stop();
    });
    auto cancelled = client.fetch(cancellable);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error().kind, HttpError::Kind::Cancelled);
}

TEST(HttpClientTest, ConnectFailureHasNoHead) {
    std::string url;
    {
        HttpServer gone;
        url = gone.url("/");
    }
    HttpClient client;
    auto result = client.fetch(get(url));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, HttpError::Kind::Connect);
    EXPECT_FALSE(result.error().head_received);
}

// Bytes past an answer's declared length belong to no request: the connection that carried them is
// not used again, whether they came with the body or only once the body had been read, in the clear
// or over TLS, and the next request to the same server gets its own answer.
TEST(HttpClientTest, AnAnswerLongerThanItsLengthSpoilsNoOtherRequest) {
    const std::string body = "0123456789";
    // A surplus that reads as an answer of its own must not be taken for the next request's.
    const std::string surplus = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstale";
    for (const auto& [tls, late, may_resend] :
         {std::tuple(false, false, true), std::tuple(false, true, true), std::tuple(true, false, true),
          std::tuple(true, true, true), std::tuple(false, true, false), std::tuple(true, false, false)}) {
        SCOPED_TRACE(std::string(late ? "surplus after the body was read" : "surplus with the body") +
                     (tls ? ", over TLS" : "") + (may_resend ? "" : ", not to be sent again"));
        HttpServer server;
        testing::OverlongAnswer overlong(body, surplus);
        std::optional<testing::TlsFront> front;
        if (late) {
            server.route("/overlong", overlong.handler());
        } else {
            server.route("/overlong", [&](const RecordedRequest&, Responder& out) {
                const std::uint64_t relayed = front ? front->relayed() : 0;
                out.send_head(200, {}, body.size());
                // Over TLS the head goes in a record of its own and the body and the surplus share
                // the next: the client reads the head's record, then only the body's bytes of the
                // next, and the surplus stays in its TLS layer, not on the socket.
                for (int i = 0; i < 1000 && front && front->relayed() == relayed; ++i)
                    std::this_thread::sleep_for(1ms);
                out.write(body + surplus);
            });
        }
        server.serve("/next", 200, "the next answer");
        std::optional<testing::ScopedEnv> trust;
        if (tls) {
            front.emplace(server.port());
            trust.emplace(std::vector<std::pair<std::string, std::string>>{
                {"SSL_CERT_FILE", front->certificate().string()}});
        }
        const auto url = [&](std::string_view path) { return tls ? front->url(path) : server.url(path); };
        HttpClient client;
        auto first = client.fetch(get(url("/overlong")));
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_EQ(as_text(first->body), body);
        if (late) {
            const std::uint64_t relayed = tls ? front->relayed() : 0;
            ASSERT_TRUE(overlong.send_surplus());
            // Over TLS the surplus must have passed the front too before the next request.
            for (int i = 0; i < 1000 && tls && front->relayed() < relayed + surplus.size(); ++i)
                std::this_thread::sleep_for(5ms);
        }
        for (int i = 0; i < 2; ++i) {
            // Held back from the spoiled connection, nothing had left: a request that may not be
            // sent again goes on a new connection too.
            Request request = get(url("/next"));
            request.may_resend = may_resend;
            auto next = client.fetch(request);
            ASSERT_TRUE(next.has_value()) << i << ": " << next.error().message;
            EXPECT_EQ(as_text(next->body), "the next answer") << i;
        }
        // Each request went out once, the first of the healthy ones on a connection of its own.
        EXPECT_EQ(server.request_count(), 3u);
        EXPECT_EQ(server.connection_count(), 2u);
    }
}

// A kept connection that fails a request before any byte of its answer: an idempotent request goes
// again, once, on a new connection; a request whose answer had begun, a stalled one, one that is not
// idempotent (sent on a fresh connection) or one that may not be sent again is not sent again. Only
// the last says that a kept connection dropped it: a stall is a limit that ran out, not a drop.
TEST(HttpClientTest, ARequestThatAKeptConnectionFailsBeforeItsAnswerGoesAgainWhenThatIsSafe) {
    enum class Fault {
        ClosedAfterTheAnswer,  // the server closes the connection once the first answer is out
        ClosedOnTheNext,       // it reads the next request and closes without answering
        GarbageBeforeTheNext,  // bytes that are no HTTP answer come ahead of the next answer
        GarbageOnANewOne,      // the first connection closes; the new one starts with such bytes
        CutAfterTheHead,       // the next answer's head, then the connection ends mid-body
        StalledBeforeTheNext,  // no byte of the next answer within the stall limit
    };
    struct Case {
        const char* name;
        std::string method;
        Fault fault;
        bool succeeds;
        std::size_t times_sent;  // how often the second request reached the server
        bool may_resend = true;
        bool kept_connection = false;  // the failure says a kept connection dropped it
    };
    const std::vector<Case> cases = {
        {"closed after the answer", "GET", Fault::ClosedAfterTheAnswer, true, 1},
        {"closed on the next request", "GET", Fault::ClosedOnTheNext, true, 2},
        {"garbage before the next answer", "GET", Fault::GarbageBeforeTheNext, true, 2},
        {"garbage before the answer to a HEAD", "HEAD", Fault::GarbageBeforeTheNext, true, 2},
        {"garbage before the answer to a POST", "POST", Fault::GarbageBeforeTheNext, false, 1},
        {"a POST closed without an answer", "POST", Fault::ClosedOnTheNext, false, 1},
        {"garbage on a new connection", "GET", Fault::GarbageOnANewOne, false, 1},
        {"cut after the head", "GET", Fault::CutAfterTheHead, false, 1},
        {"stalled", "GET", Fault::StalledBeforeTheNext, false, 1},
        // A caller that builds every attempt itself: the failure is its own to act on.
        {"closed, not to be sent again", "GET", Fault::ClosedOnTheNext, false, 1, false, true},
        {"garbage, not to be sent again", "GET", Fault::GarbageBeforeTheNext, false, 1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.route("/first", [&](const RecordedRequest&, Responder& out) {
            out.send(200, {}, "first");
            if (c.fault == Fault::ClosedAfterTheAnswer || c.fault == Fault::GarbageOnANewOne)
                out.close();
        });
        std::atomic<int> arrivals{0};
        server.route("/second", [&](const RecordedRequest&, Responder& out) {
            if (arrivals++ > 0)
                return out.send(200, {}, "second");
            switch (c.fault) {
                case Fault::ClosedAfterTheAnswer:
                    return out.send(200, {}, "second");
                case Fault::ClosedOnTheNext:
                    return out.close();
                case Fault::GarbageBeforeTheNext:
                case Fault::GarbageOnANewOne:
                    out.write(std::string(20, 'X'));
                    return out.send(200, {}, "second");
                case Fault::CutAfterTheHead:
                    out.send_head(200, {}, 100);
                    out.write("part");
                    return out.close();
                case Fault::StalledBeforeTheNext:
                    out.pause(10s);
                    return out.close();
            }
        });
        HttpClient client;
        ASSERT_TRUE(client.fetch(get(server.url("/first"))).has_value());
        Request second = get(server.url("/second"));
        second.method = c.method;
        second.may_resend = c.may_resend;
        if (c.fault == Fault::StalledBeforeTheNext)
            second.stall_timeout = 300ms;
        Recorder recorder;
        auto result = client.exchange(second, recorder);
        EXPECT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message);
        if (result && c.method != "HEAD") {
            EXPECT_EQ(recorder.body, "second");
        }
        if (!result && c.fault == Fault::StalledBeforeTheNext) {
            EXPECT_EQ(result.error().kind, HttpError::Kind::Stalled);
        }
        if (!result) {
            EXPECT_EQ(result.error().kept_connection, c.kept_connection);
        }
        // The handler saw one head at most, and the body of the answer it took.
        EXPECT_LE(std::count(recorder.events.begin(), recorder.events.end(), "head"), 1);
        EXPECT_EQ(server.request_count() - 1, c.times_sent);
    }
}

// A server whose idle timer has closed every connection the client keeps (the fake service resets,
// unread, each request that comes on a kept connection): after a kept connection failed a request, no
// other kept connection carries it. An idempotent request reaches the server twice at most, the
// second time on a new connection, however many kept connections the client holds; one that may not
// be sent again fails once and says that a kept connection failed it, and the caller's next attempt
// asks for a new connection.
TEST(HttpClientTest, AfterAKeptConnectionFailedARequestOnlyANewConnectionCarriesIt) {
    testing::FakeService service(1);
    const std::string health = service.node_address(0) + "/v1/healthz";
    HttpClient client;
    // Each POST goes out on a new connection, which the server keeps for now.
    service.set_keep_alive(true);
    for (int i = 0; i < 6; ++i) {
        Request post = get(service.node_address(0) + "/v1/warm");
        post.method = "POST";
        ASSERT_TRUE(client.fetch(post).has_value()) << i;
    }
    ASSERT_EQ(service.connection_count(), 6u);
    service.set_reset_kept_connections(true);

    struct Case {
        const char* name;
        bool may_resend;
        bool fresh_connection;
        bool server_closes;  // the server closes the connection without an answer
        bool succeeds;
        std::size_t resets;
    };
    const std::vector<Case> cases = {
        {"an idempotent request", true, false, false, true, 1},
        {"one that may not be sent again", false, false, false, false, 1},
        {"its next attempt, on a new connection while kept ones wait", false, true, false, true, 0},
        {"a new connection that fails it", false, true, true, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.clear_journal();
        service.set_health_reply(
            0, c.server_closes ? testing::FakeReply::closed() : testing::FakeReply::text("ok"));
        Request request = get(health);
        request.may_resend = c.may_resend;
        request.fresh_connection = c.fresh_connection;
        auto result = client.fetch(request);
        ASSERT_EQ(result.has_value(), c.succeeds) << (result ? "" : result.error().message);
        if (!result) {
            EXPECT_EQ(result.error().kept_connection, !c.fresh_connection) << result.error().message;
        }
        EXPECT_EQ(service.resets().size(), c.resets);
        const auto read = service.journal();
        ASSERT_EQ(read.size(), c.succeeds || c.server_closes ? 1u : 0u);
        if (!read.empty()) {
            EXPECT_TRUE(read[0].first_on_connection);
        }
    }
}

// The sockets of this process that what a client keeps can be: its connections to `port` (the
// client's ends) and the ends of unix socket pairs (the wake-up pairs of transfer handles).
testing::DescriptorCensus held_sockets(std::uint16_t port) {
    return testing::take_descriptor_census(std::nullopt, port);
}

// `count` requests at once, each answered after a pause so that they overlap; true when all succeed.
bool requests_at_once(HttpClient& client, const HttpServer& server, int count) {
    std::atomic<int> good{0};
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < count; ++i)
            threads.emplace_back([&] {
                auto response = client.fetch(get(server.url("/slow")));
                good += response && response->head.status == 200;
            });
    }
    return good.load() == count;
}

// What a client keeps between requests is bounded and taken from the part kept for it: after 16 and
// after 40 requests at once it holds no more than that (it held 48 and 72 descriptors when it kept
// 16 idle handles and 64 connections), gives the part back when it goes, and a client the part has
// no room for keeps nothing.
TEST(HttpClientKeeps, WhatAClientKeepsIsBoundedAndTakenFromItsPart) {
    HttpServer server;
    server.route("/slow", [](const RecordedRequest&, Responder& out) {
        out.pause(100ms);
        out.send(200, {}, "ok");
    });
    const auto before = held_sockets(server.port());
    DescriptorAccount part(kKeptDescriptors + 1, "the HTTP clients' idle handles and connections");
    {
        HttpClient client(part);
        EXPECT_EQ(part.held(), kKeptDescriptors);
        for (int count : {16, 40}) {
            ASSERT_TRUE(requests_at_once(client, server, count));
            const auto after = held_sockets(server.port());
            const std::size_t pair_ends = after.pair_ends - before.pair_ends;
            std::printf("after %d at once: %zu connections, %zu wake-up pair ends kept\n", count,
                        after.connections, pair_ends);
            EXPECT_LE(after.connections, kKeptConnections) << count;
            EXPECT_LE(pair_ends, 2 * kKeptHandles) << count;
        }
        // What it keeps serves the next request.
        const std::size_t connections = server.connection_count();
        ASSERT_TRUE(requests_at_once(client, server, 1));
        EXPECT_EQ(server.connection_count(), connections);

        HttpClient without_room(part);
        EXPECT_EQ(part.held(), kKeptDescriptors);
        ASSERT_TRUE(requests_at_once(without_room, server, 8));
        const auto after = held_sockets(server.port());
        EXPECT_LE(after.connections, kKeptConnections);
        EXPECT_LE(after.pair_ends - before.pair_ends, 2 * kKeptHandles);
    }
    EXPECT_EQ(part.held(), 0u);
    EXPECT_EQ(held_sockets(server.port()).connections, 0u);
}

// A client's connections are kept in one cache, the share's; the multi handle that gives a connection
// back to it closes the oldest idle ones while the cache holds more than the multi's CURLMOPT_MAXCONNECTS,
// those in use counted too. Each exchange runs on a multi of its handle's own, with that one handle
// added, and unset the bound is four per handle added: four connections in all. Set to kKeptConnections,
// as many requests at once leave as many connections kept, and those carry as many at once again.
TEST(HttpClientKeeps, AsManyRequestsAtOnceAsTheBoundLeaveTheirConnectionsKept) {
    // No answer goes out before all of a round have come: each request has a connection of its own.
    // (Declared before the server, whose threads use them until it ends.)
    std::mutex mutex;
    std::condition_variable all_came;
    std::size_t came = 0;
    HttpServer server;
    server.route("/together", [&](const RecordedRequest&, Responder& out) {
        std::unique_lock lock(mutex);
        const std::size_t round = came++ / kKeptConnections;
        all_came.notify_all();
        all_came.wait_for(lock, 10s, [&] { return came >= (round + 1) * kKeptConnections; });
        lock.unlock();
        out.send(200, {}, "ok");
    });
    HttpClient client;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::atomic<std::size_t> good{0};
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < kKeptConnections; ++i)
                threads.emplace_back([&] {
                    auto response = client.fetch(get(server.url("/together")));
                    good += response && response->head.status == 200;
                });
        }
        EXPECT_EQ(good.load(), kKeptConnections);
        EXPECT_EQ(server.connection_count(), kKeptConnections);
        EXPECT_EQ(held_sockets(server.port()).connections, kKeptConnections);
    }
}

TEST(HttpClientTest, OneClientServesManyThreadsAndReusesConnections) {
    HttpServer server;
    server.route("/n", [](const RecordedRequest& request, Responder& out) {
        out.send(200, {}, request.target.substr(request.target.find('=') + 1));
    });
    HttpClient client;
    std::atomic<int> good{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < 20; ++i) {
                    std::string id = std::to_string(t * 100 + i);
                    auto response = client.fetch(get(server.url("/n?id=" + id)));
                    if (response && as_text(response->body) == id)
                        ++good;
                }
            });
        }
    }
    EXPECT_EQ(good.load(), 160);
    EXPECT_LT(server.connection_count(), 40u);
}

}  // namespace
}  // namespace zephra_desktop::support::http
