// The CapacitorHttp plugin against the loopback test server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "network/user_agent.h"
#include "plugins/http_plugin.h"
#include "support/connect_proxy.h"
#include "support/http_server.h"
#include "support/plugin_call.h"
#include "support/plugins_fixture.h"

namespace zephra_desktop {
namespace {

using support::json::Json;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Responder;
using namespace std::chrono_literals;

// Every test gets its own loopback server, where "/ok" answers 200 "fine" as text/plain. It also
// gets a fresh playback user agent that every call in the test shares.
struct HttpPlugin : ::testing::Test {
    HttpServer server;
    // The same agent object is passed into each call, so a value set on it is what later requests
    // send.
    std::shared_ptr<user_agent::PlaybackUserAgent> agent = user_agent::new_playback_user_agent();

    HttpPlugin() { server.serve("/ok", 200, "fine", {{"Content-Type", "text/plain"}}); }

    // Runs the plugin's dispatcher directly with this agent, the given limits (default-constructed
    // unless overridden) and a plugin call from testing::plugin_call(). It returns the answer Json
    // or the error text.
    std::expected<Json, std::string> call(std::string_view method, Json options,
                                          http_plugin::HttpPluginLimits limits = {}) {
        return http_plugin::http_plugin_call({agent, limits}, testing::plugin_call(), method, options);
    }
    // Returns the most recent request the server recorded. The journal must not be empty when this
    // is called.
    RecordedRequest last() { return server.journal().back(); }
};

// rfind starting at position 0 can only match at index 0, so this is a prefix test. An empty
// prefix is always true.
bool starts_with(const std::string& text, std::string_view prefix) {
    return text.rfind(prefix, 0) == 0;
}

TEST_F(HttpPlugin, TheMethodComesFromTheCallNameOrTheOption) {
    struct Case {
        const char* call;
        Json method;  // the "method" option; null: absent
        const char* sent;
    };
    // The named calls fix the method and ignore the option, so "get" with "POST" sends GET.
    // "request" upper-cases a string option ("patch" becomes PATCH, "propfind" becomes PROPFIND)
    // and uses GET when the option is absent or not a string, as with 5.
    const Case cases[] = {
        {"get", "POST", "GET"},      {"post", nullptr, "POST"},     {"put", "get", "PUT"},
        {"patch", nullptr, "PATCH"}, {"delete", nullptr, "DELETE"}, {"request", "patch", "PATCH"},
        {"request", 5, "GET"},       {"request", nullptr, "GET"},   {"request", "propfind", "PROPFIND"},
    };
    for (const auto& c : cases) {
        Json options{{"url", server.url("/ok")}};
        // A null method stands for "absent", so the key is left out entirely rather than set to
        // null.
        if (!c.method.is_null())
            options["method"] = c.method;
        auto answer = call(c.call, options);
        ASSERT_TRUE(answer) << c.call << " " << answer.error();
        EXPECT_EQ(last().method, c.sent) << c.call << " " << c.method.dump();
        EXPECT_EQ((*answer)["data"], "fine");
    }
}

// The handler declares a 100-byte body but sends none. A HEAD answer must come back without
// waiting for it, and the 5 s read limit stops the test if the client waited. data is empty and
// header names come back in lower case.
TEST_F(HttpPlugin, HeadDoesNotWaitForTheDeclaredBody) {
    server.route("/head", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {{"X-Kind", "head"}}, 100);
    });
    auto answer =
        call("request", Json{{"url", server.url("/head")}, {"method", "head"}, {"readTimeout", 5000}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(last().method, "HEAD");
    EXPECT_EQ((*answer)["data"], "");
    EXPECT_EQ((*answer)["headers"]["x-kind"], "head");
}

TEST_F(HttpPlugin, RequestHeadersAndTheUserAgent) {
    ASSERT_TRUE(user_agent::set_playback_user_agent(*agent, "Playback/9"));
    // The header values mix a number and a string. The number is dropped instead of being
    // stringified, as the X-Num check below shows.
    ASSERT_TRUE(call("get", Json{{"url", server.url("/ok")}, {"headers", {{"X-Num", 5}, {"X-Text", "v"}}}}));
    auto sent = last();
    EXPECT_EQ(sent.header("User-Agent"), "Playback/9");
    EXPECT_EQ(sent.header("X-Text"), "v");
    EXPECT_FALSE(sent.header("X-Num"));

    // The caller's own user agent, in any letter case, wins; of two keys naming one header the later
    // in byte order wins; non-ASCII bytes in a value pass.
    ASSERT_TRUE(call("get", Json{{"url", server.url("/ok")},
                                 {"headers",
                                  {{"uSER-aGENT", "Mine/1"},
                                   {"X-Dup", "upper"},
                                   {"x-dup", "lower"},
                                   {"X-Name", "caf\xc3\xa9"}}}}));
    // The caller's "uSER-aGENT" replaces the playback agent, and the UTF-8 value passes through
    // byte for byte.
    sent = last();
    EXPECT_EQ(sent.header("User-Agent"), "Mine/1");
    EXPECT_EQ(sent.header("X-Name"), "caf\xc3\xa9");
    // Either spelling may reach the wire, but only once and with the value "lower". 'x' (0x78)
    // sorts after 'X' (0x58), so "x-dup" is the later key.
    std::size_t dups = 0;
    for (const auto& [name, value] : sent.headers) {
        if (name == "x-dup" || name == "X-Dup") {
            ++dups;
            EXPECT_EQ(value, "lower");
        }
    }
    EXPECT_EQ(dups, 1u);
}

TEST_F(HttpPlugin, QueryParametersFollowTheUrlsOwn) {
    struct Case {
        std::string path;
        Json params;
        std::string target;
    };
    // The cases cover several rules. New pairs go after the URL's own query, a before b, with a
    // space as '+' and null values dropped. true is written as text, arrays and objects are
    // skipped, and &, = and / are percent-encoded. A bare trailing "?" adds no empty pair. An
    // empty object or a non-object leaves the URL as it is. A fragment is not sent.
    const Case cases[] = {
        {"/ok?q=1", Json{{"b", "x y"}, {"a", 2}, {"c", nullptr}}, "/ok?q=1&a=2&b=x+y"},
        {"/ok", Json{{"flag", true}, {"list", Json::array({1})}, {"o", Json::object()}, {"s", "a&b=c/d"}},
         "/ok?flag=true&s=a%26b%3Dc%2Fd"},
        {"/ok?", Json{{"n", 1.5}}, "/ok?n=1.5"},
        {"/ok?q=1", Json::object(), "/ok?q=1"},
        {"/ok", Json("a=b"), "/ok"},
        {"/ok#frag", Json{{"a", "1"}}, "/ok?a=1"},
    };
    for (const auto& c : cases) {
        auto answer = call("get", Json{{"url", server.url(c.path)}, {"params", c.params}});
        ASSERT_TRUE(answer) << c.path << " " << answer.error();
        EXPECT_EQ(last().target, c.target) << c.params.dump();
    }
}

TEST_F(HttpPlugin, TheBodyFollowsDataAndTheContentType) {
    const std::string form = "application/x-www-form-urlencoded; charset=UTF-8";
    const Json form_headers{{"Content-Type", form}};
    struct Case {
        Json data;  // discarded value: no "data" member
        Json headers;
        std::string body;
        std::optional<std::string> content_type;
    };
    // A form Content-Type, matched case-insensitively in both name and value, turns an object into
    // url-encoded pairs. Otherwise the object goes out as JSON with no Content-Type added. An
    // array under form sends nothing. null data is the text "null", a string is sent raw and 1.5
    // as its text. No data member means an empty body.
    const Case cases[] = {
        {Json{{"a", 1}, {"b", true}}, form_headers, "a=1&b=true", form},
        {Json{{"a", 1}, {"b", true}}, nullptr, R"({"a":1,"b":true})", std::nullopt},
        {Json{{"a", 1}}, Json{{"content-TYPE", "Application/X-WWW-Form-Urlencoded"}}, "a=1",
         "Application/X-WWW-Form-Urlencoded"},
        {Json::array({1, 2}), form_headers, "", form},
        {nullptr, nullptr, "null", std::nullopt},
        {"raw text", form_headers, "raw text", form},
        {1.5, nullptr, "1.5", std::nullopt},
        {Json{{"s", "x y"}, {"z", nullptr}}, Json{{"Content-Type", "application/json"}},
         R"({"s":"x y","z":null})", "application/json"},
        {Json(Json::value_t::discarded), nullptr, "", std::nullopt},
    };
    for (const auto& c : cases) {
        Json options{{"url", server.url("/ok")}};
        // A discarded value marks "no data member", which is different from null: null sends the
        // body "null".
        if (!c.data.is_discarded())
            options["data"] = c.data;
        if (!c.headers.is_null())
            options["headers"] = c.headers;
        auto answer = call("put", options);
        ASSERT_TRUE(answer) << c.body << " " << answer.error();
        auto sent = last();
        EXPECT_EQ(sent.body, c.body);
        // nullopt means the request carried no Content-Type at all.
        EXPECT_EQ(sent.header("Content-Type"), c.content_type) << c.body;
    }
}

// Header names differ only in case when a page merges its defaults with a call's own headers. The
// content type that goes out is the one the body is written for: the later key, as for every header.
TEST_F(HttpPlugin, TheBodyFollowsTheContentTypeThatIsSent) {
    const std::string form = "application/x-www-form-urlencoded";
    const std::string json = "application/json";
    struct Case {
        Json headers;
        std::string content_type;
        std::string body;
    };
    // When two keys differ only in case, the later one in byte order wins, and the body is encoded
    // for it. A non-string value under either spelling (5 or null) is skipped, so the other key's
    // form type applies.
    const Case cases[] = {
        {Json{{"Content-Type", json}, {"content-type", form}}, form, "a=1&b=x+y"},
        {Json{{"CONTENT-TYPE", form}, {"content-type", json}}, json, R"({"a":1,"b":"x y"})"},
        {Json{{"Content-Type", 5}, {"content-type", form}}, form, "a=1&b=x+y"},
        {Json{{"Content-Type", form}, {"content-type", nullptr}}, form, "a=1&b=x+y"},
    };
    for (const auto& c : cases) {
        // The trace attaches the header set to any failure inside this iteration.
        SCOPED_TRACE(c.headers.dump());
        auto answer = call(
            "post",
            Json{{"url", server.url("/ok")}, {"headers", c.headers}, {"data", {{"a", 1}, {"b", "x y"}}}});
        ASSERT_TRUE(answer) << answer.error();
        auto sent = last();
        EXPECT_EQ(sent.header("Content-Type"), c.content_type);
        EXPECT_EQ(sent.body, c.body);
    }
}

TEST_F(HttpPlugin, ResponsesAreShapedByTheirTypeAndContentType) {
    // The media type is compared case-insensitively and its parameters are ignored, so this body
    // counts as JSON.
    server.serve("/json", 200, R"({"k":[1,2]})", {{"Content-Type", "Application/JSON; charset=utf-8"}});
    server.serve("/plain", 200, "[1]", {{"Content-Type", "text/plain"}});
    server.serve("/fake-json", 200, "not json", {{"Content-Type", "application/json"}});
    // The string is split into pieces because "\xffb" or "\x82c" would be read as longer hex
    // escapes. The explicit length 6 covers a, ff, b, e2, 82, c, where ff and the cut-off e2 82
    // are not valid UTF-8.
    server.serve("/bytes", 200,
                 std::string("a\xff"
                             "b\xe2\x82"
                             "c",
                             6),
                 {{"Content-Type", "text/plain"}});
    struct Case {
        const char* path;
        Json response_type;  // null: absent
        Json data;
    };
    // A JSON content type is parsed by default and also with "text". "blob" and "ArrayBuffer" (any
    // case) return the raw bytes as base64 text. "JSON" parses a text/plain body, a non-string
    // type such as 7 is ignored, and JSON that fails to parse is returned as text. Each invalid
    // UTF-8 sequence becomes one U+FFFD (ef bf bd).
    const Case cases[] = {
        {"/json", nullptr, Json{{"k", {1, 2}}}},
        {"/json", "blob", "eyJrIjpbMSwyXX0="},
        {"/json", "ArrayBuffer", "eyJrIjpbMSwyXX0="},
        {"/json", "text", Json{{"k", {1, 2}}}},
        {"/plain", nullptr, "[1]"},
        {"/plain", "JSON", Json::array({1})},
        {"/plain", 7, "[1]"},
        {"/fake-json", nullptr, "not json"},
        {"/bytes", nullptr,
         "a\xef\xbf\xbd"
         "b\xef\xbf\xbd"
         "c"},
    };
    for (const auto& c : cases) {
        Json options{{"url", server.url(c.path)}};
        if (!c.response_type.is_null())
            options["responseType"] = c.response_type;
        auto answer = call("get", options);
        ASSERT_TRUE(answer) << c.path << " " << answer.error();
        EXPECT_EQ((*answer)["data"], c.data) << c.path << " " << c.response_type.dump();
    }
}

TEST_F(HttpPlugin, TheAnswerCarriesStatusHeadersAndFinalUrl) {
    server.route("/missing", [](const RecordedRequest&, Responder& out) {
        out.send(404,
                 {{"X-Multi", "one"},
                  {"X-Multi", "two"},
                  {"X-Bin", "caf\xc3\xa9"},
                  {"Content-Type", "text/plain"}},
                 "nope");
    });
    // A 404 is still a successful call, and the status is carried in the answer.
    auto answer = call("get", Json{{"url", server.url("/missing")}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], 404);
    EXPECT_EQ((*answer)["data"], "nope");
    EXPECT_EQ((*answer)["url"], server.url("/missing"));
    const auto& headers = (*answer)["headers"];
    // Header names are lower-cased and a repeated header keeps its last value, "two". A non-ASCII
    // value comes back empty. content-length is the server's own count of 4 for "nope".
    EXPECT_EQ(headers["x-multi"], "two");
    EXPECT_EQ(headers["x-bin"], "");
    EXPECT_EQ(headers["content-length"], "4");
    EXPECT_FALSE(headers.contains("X-Multi"));
    // Members in the order data, headers, status, url.
    std::vector<std::string> keys;
    for (const auto& [key, value] : answer->items())
        keys.push_back(key);
    // The answer's members must come out in this order, so the check walks items() rather than
    // looking keys up.
    EXPECT_EQ(keys, (std::vector<std::string>{"data", "headers", "status", "url"}));
}

TEST_F(HttpPlugin, RedirectsAreFollowedOverHttpOnlyAndAtMostTenTimes) {
    // /hop/i redirects to /hop/i+1 for i from 0 to 10, and /hop/11 is the end. Starting at /hop/1
    // takes 10 redirects and must succeed, while /hop/0 needs 11 and must fail.
    for (int i = 0; i < 11; ++i) {
        server.route("/hop/" + std::to_string(i), [i](const RecordedRequest&, Responder& out) {
            out.send(302, {{"Location", "/hop/" + std::to_string(i + 1)}, {"X-Hop", "yes"}}, "");
        });
    }
    server.serve("/hop/11", 200, "landed", {{"X-Final", "yes"}});
    server.route("/to-ftp", [](const RecordedRequest&, Responder& out) {
        out.send(301, {{"Location", "ftp://127.0.0.1/file"}}, "");
    });

    auto ten = call("get", Json{{"url", server.url("/hop/1")}});
    ASSERT_TRUE(ten) << ten.error();
    EXPECT_EQ((*ten)["status"], 200);
    EXPECT_EQ((*ten)["data"], "landed");
    EXPECT_EQ((*ten)["url"], server.url("/hop/11"));
    // Only the final response's headers.
    EXPECT_EQ((*ten)["headers"]["x-final"], "yes");
    // Headers from the intermediate 302 answers (X-Hop) must not leak into the final answer.
    EXPECT_FALSE((*ten)["headers"].contains("x-hop"));

    auto eleven = call("get", Json{{"url", server.url("/hop/0")}});
    ASSERT_FALSE(eleven);
    EXPECT_TRUE(starts_with(eleven.error(), "HTTP request failed: ")) << eleven.error();

    // A redirect to ftp, a direct ftp URL and a file URL are all refused with the same prefix as a
    // transport failure.
    for (std::string url :
         {server.url("/to-ftp"), std::string("ftp://127.0.0.1/file"), std::string("file:///etc/hostname")}) {
        auto refused = call("get", Json{{"url", url}});
        ASSERT_FALSE(refused) << url;
        EXPECT_TRUE(starts_with(refused.error(), "HTTP request failed: ")) << refused.error();
    }
}

TEST_F(HttpPlugin, TimeLimitsBoundTheHeadAndTheBody) {
    // The head arrives only after 3 s, so with 100 ms to connect and 200 ms in total the call
    // fails before any response.
    server.route("/slow-head", [](const RecordedRequest&, Responder& out) {
        out.pause(3s);
        out.send(200, {}, "late");
    });
    // The head and 5 of the 10 declared bytes arrive before a 3 s stall. The failure then comes
    // while reading the body, which carries the other error prefix.
    server.route("/slow-body", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 10);
        out.write("12345");
        out.pause(3s);
        out.write("67890");
    });
    auto head =
        call("get", Json{{"url", server.url("/slow-head")}, {"connectTimeout", 100}, {"readTimeout", 200}});
    ASSERT_FALSE(head);
    EXPECT_TRUE(starts_with(head.error(), "HTTP request failed: ")) << head.error();

    auto body =
        call("get", Json{{"url", server.url("/slow-body")}, {"connectTimeout", 200}, {"readTimeout", 100}});
    ASSERT_FALSE(body);
    EXPECT_TRUE(starts_with(body.error(), "failed to read HTTP response: ")) << body.error();

    // Zero is no time at all, not libcurl's "no limit".
    auto zero =
        call("get", Json{{"url", server.url("/slow-head")}, {"connectTimeout", 0}, {"readTimeout", 0}});
    // Zero becomes 1 ms (see the limits test below), so the slow head still fails.
    ASSERT_FALSE(zero);
    EXPECT_TRUE(starts_with(zero.error(), "HTTP request failed: ")) << zero.error();
}

// The limits a call applies: connecting, and the whole exchange (the larger of the two options), each
// within one millisecond and ten minutes whatever the page asks for.
TEST(HttpPluginTimeLimits, TheOptionsAreReadWithDefaultsAndCapped) {
    using std::chrono::milliseconds;
    // 600'000 ms is ten minutes. The static_assert keeps this test tied to the plugin's own
    // constant.
    constexpr std::int64_t kCap = 600'000;
    static_assert(http_plugin::kLongestTimeLimit == milliseconds(kCap));
    struct Case {
        Json options;
        std::int64_t connect;
        std::int64_t total;
    };
    // Absent options give 10 s to connect and 30 s in total, where total is max(connect, read):
    // 5000 and 2000 give 5000. Fractional, negative, string and floating (1e3) values fall back to
    // the defaults. 0 becomes 1 ms. Values above kCap, even the largest uint64 or int64, clamp to
    // kCap, and int64 max with read 100 makes both kCap.
    const Case cases[] = {
        {Json::object(), 10'000, 30'000},
        {Json{{"connectTimeout", 5000}, {"readTimeout", 2000}}, 5000, 5000},
        {Json{{"connectTimeout", 1.5}, {"readTimeout", -1}}, 10'000, 30'000},
        {Json{{"connectTimeout", "5000"}, {"readTimeout", 1e3}}, 10'000, 30'000},
        {Json{{"connectTimeout", 0}, {"readTimeout", 0}}, 1, 1},
        {Json{{"readTimeout", kCap}}, 10'000, kCap},
        {Json{{"readTimeout", kCap + 1}}, 10'000, kCap},
        {Json{{"connectTimeout", 3'600'000}, {"readTimeout", 86'400'000}}, kCap, kCap},
        {Json{{"connectTimeout", std::numeric_limits<std::uint64_t>::max()}}, kCap, kCap},
        {Json{{"connectTimeout", std::numeric_limits<std::int64_t>::max()}, {"readTimeout", 100}}, kCap,
         kCap},
    };
    for (const auto& c : cases) {
        const auto limits = http_plugin::http_time_limits(c.options);
        EXPECT_EQ(limits.connect, milliseconds(c.connect)) << c.options.dump();
        EXPECT_EQ(limits.total, milliseconds(c.total)) << c.options.dump();
    }
}

TEST_F(HttpPlugin, ABodyOverTheBoundFailsTheRead) {
    server.serve("/big", 200, std::string(64, 'x'));
    http_plugin::HttpPluginLimits limits;
    limits.max_body = 16;
    // The 64-byte body is larger than the 16-byte limit, so the read fails with this exact
    // message.
    auto answer = call("get", Json{{"url", server.url("/big")}}, limits);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "failed to read HTTP response: response body is larger than 16 bytes");
    // The bound is inclusive: a body of exactly 64 bytes passes.
    limits.max_body = 64;
    EXPECT_TRUE(call("get", Json{{"url", server.url("/big")}}, limits));
}

TEST_F(HttpPlugin, OptionErrorsAreReportedInStepOrder) {
    struct Case {
        const char* method;
        Json options;
        std::string error;
    };
    const std::string url = server.url("/ok");
    // Checks run in a fixed order and the first failure is the one reported. The call name comes
    // first ("head" is not one of them). Then the URL, which must be a string inside an object
    // options value and is reported ahead of a bad method. Then the method (empty, with a space or
    // a parenthesis), reported ahead of a bad header. Then header names, then values, where CR LF
    // and DEL are refused.
    const Case cases[] = {
        {"head", Json{{"url", url}}, "unsupported CapacitorHttp method head"},
        {"get", "http://127.0.0.1/", "missing HTTP URL"},
        {"request", nullptr, "missing HTTP URL"},
        {"post", Json::array({url}), "missing HTTP URL"},
        {"request", Json{{"url", 5}}, "missing HTTP URL"},
        {"request", Json{{"method", "BAD METHOD"}}, "missing HTTP URL"},
        {"request", Json{{"url", url}, {"method", "BAD METHOD"}}, "invalid HTTP method: invalid HTTP method"},
        {"request", Json{{"url", url}, {"method", ""}}, "invalid HTTP method: invalid HTTP method"},
        {"request", Json{{"url", url}, {"method", "GE(T"}, {"headers", {{"bad name", "v"}}}},
         "invalid HTTP method: invalid HTTP method"},
        {"get", Json{{"url", url}, {"headers", {{"bad name", "v"}}}},
         "invalid header name: invalid HTTP header name"},
        {"get", Json{{"url", url}, {"headers", {{"X-A", "a\r\nInjected: 1"}}}},
         "invalid header value: failed to parse header value"},
        {"get", Json{{"url", url}, {"headers", {{"X-A", "del\x7f"}}}},
         "invalid header value: failed to parse header value"},
    };
    for (const auto& c : cases) {
        auto answer = call(c.method, c.options);
        ASSERT_FALSE(answer) << c.options.dump();
        EXPECT_EQ(answer.error(), c.error) << c.options.dump();
    }
    // Every case fails during validation, so no request may reach the server.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(HttpPlugin, AnUnreachableServerFailsTheRequest) {
    const std::string url = server.url("/ok");
    // The URL is taken while the server is up. After stop() nothing answers it, so the transfer
    // itself fails.
    server.stop();
    auto answer = call("get", Json{{"url", url}});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(starts_with(answer.error(), "HTTP request failed: ")) << answer.error();
}

// Through the plugin-call body: the user agent set by Navigation is the one the next request sends,
// and two calls started together run side by side.
TEST_F(HttpPlugin, PluginCallsShareTheUserAgentAndRunConcurrently) {
    // The fixture dispatches by plugin and method name. A Navigation call changes the agent that
    // later CapacitorHttp calls in the same fixture use.
    testing::PluginFixture f;
    ASSERT_TRUE(f.call("Navigation", "setPlaybackUserAgent", Json{{"userAgent", "Shared/3"}}));
    ASSERT_TRUE(f.call("CapacitorHttp", "get", Json{{"url", server.url("/ok")}}));
    EXPECT_EQ(last().header("User-Agent"), "Shared/3");

    // Each handler answers only once it has seen the other request arrive (or after 5 s).
    std::mutex mutex;
    // Each handler records its arrival and then waits up to 5 s for the other. If the two calls
    // ran one after the other, the first handler would time out and met would end at 1, not 2.
    std::condition_variable changed;
    int arrived = 0;
    std::atomic<int> met{0};
    auto meet = [&](const RecordedRequest&, Responder& out) {
        std::unique_lock lock(mutex);
        ++arrived;
        changed.notify_all();
        // wait_for with a predicate returns the predicate's final value, which is true only if
        // both requests arrived in time.
        if (changed.wait_for(lock, 5s, [&] { return arrived == 2; }))
            ++met;
        // The lock is released before sending so the response write does not hold the mutex.
        lock.unlock();
        out.send(200, {}, "met");
    };
    server.route("/a", meet);
    server.route("/b", meet);
    // Each thread writes its own result, and the results are read only after both threads are
    // joined.
    std::expected<Json, shell_plugins::PluginCallError> a, b;
    std::thread first([&] { a = f.call("CapacitorHttp", "get", Json{{"url", server.url("/a")}}); });
    std::thread second([&] { b = f.call("CapacitorHttp", "get", Json{{"url", server.url("/b")}}); });
    first.join();
    second.join();
    ASSERT_TRUE(a && b);
    EXPECT_EQ((*a)["data"], "met");
    EXPECT_EQ((*b)["data"], "met");
    EXPECT_EQ(met.load(), 2);
}

// Every method against every redirect status, over real redirects: what reaches the target is what
// a browser would send (fetch's rules), and a PUT, PATCH or DELETE answered 303 is never re-sent.
TEST_F(HttpPlugin, RedirectsChangeTheMethodAsBrowsersDo) {
    for (int status : {301, 302, 303, 307, 308}) {
        server.route("/moved/" + std::to_string(status), [status](const RecordedRequest&, Responder& out) {
            out.send(status, {{"Location", "/target"}}, "redirect body");
        });
    }
    // The target echoes the method it received in X-Seen and omits the body for HEAD.
    server.route("/target", [](const RecordedRequest& r, Responder& out) {
        out.send(200, {{"X-Seen", r.method}}, r.method == "HEAD" ? "" : "arrived");
    });
    const std::string methods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "PROPFIND"};
    for (const std::string& method : methods) {
        for (int status : {301, 302, 303, 307, 308}) {
            SCOPED_TRACE(method + " " + std::to_string(status));
            // Under fetch's rules, 301 and 302 turn only POST into GET, 303 turns everything
            // except GET and HEAD into GET, and 307 and 308 keep the method. For example, PUT
            // answered 303 arrives as GET without a body, while PUT answered 301 stays PUT with
            // its body.
            const bool has_body = method != "GET" && method != "HEAD";
            std::string expected = method;
            if ((status == 301 || status == 302) && method == "POST")
                expected = "GET";
            if (status == 303 && method != "GET" && method != "HEAD")
                expected = "GET";
            // The body and its Content-Type survive only when the method had a body and was not
            // changed.
            const bool body_kept = has_body && expected == method;

            Json options{{"url", server.url("/moved/" + std::to_string(status))}, {"method", method}};
            if (has_body) {
                options["data"] = "payload";
                options["headers"] = Json{{"Content-Type", "text/plain"}, {"X-Keep", "yes"}};
            }
            // Sizes are recorded before the call to pick out this iteration's two journal entries.
            const std::size_t before = server.journal().size();
            auto answer = call("request", options);
            ASSERT_TRUE(answer) << answer.error();
            EXPECT_EQ((*answer)["status"], 200);
            EXPECT_EQ((*answer)["url"], server.url("/target"));
            EXPECT_EQ((*answer)["headers"]["x-seen"], expected);

            auto journal = server.journal();
            // Exactly two requests must be recorded: the one answered with the redirect and the
            // one sent to the target.
            ASSERT_EQ(journal.size(), before + 2);
            const RecordedRequest& first = journal[before];
            const RecordedRequest& second = journal[before + 1];
            EXPECT_EQ(first.method, method);
            EXPECT_EQ(second.path, "/target");
            EXPECT_EQ(second.method, expected);
            EXPECT_EQ(second.body, body_kept ? "payload" : "");
            EXPECT_EQ(second.header("Content-Type").has_value(), body_kept);
            if (has_body) {
                // The caller's own headers follow the redirect even when the body is dropped.
                EXPECT_EQ(second.header("X-Keep"), "yes");
            }
        }
    }
}

// A page's framing headers never reach the wire: a Content-Length that would cut the body and let
// the rest arrive as a second request is left out, and the server sees one request.
TEST_F(HttpPlugin, FramingHeadersFromThePageAreLeftOut) {
    server.route("/echo", [](const RecordedRequest& r, Responder& out) { out.send(200, {}, r.body); });
    // If "Content-Length: 3" were sent, the server would read "abc" as the body and parse the
    // remaining text as a second request to /smuggled.
    const std::string smuggled = "abcGET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    auto answer = call("post", Json{{"url", server.url("/echo")},
                                    {"data", smuggled},
                                    {"headers",
                                     {{"Content-Length", "3"},
                                      {"connection", "keep-alive"},
                                      {"Host", "elsewhere.example"},
                                      {"Transfer-Encoding", "identity"},
                                      {"Expect", "100-continue"},
                                      {"Keep-Alive", "timeout=99"},
                                      {"Proxy-Authorization", "Basic eA=="},
                                      {"TE", "trailers"},
                                      {"Trailer", "X-After"},
                                      {"Upgrade", "websocket"},
                                      {"X-Allowed", "yes"}}}});
    // One journal entry, a Content-Length equal to the real size and a Host taken from the URL
    // show that the page's framing headers were replaced or dropped. X-Allowed still passes.
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["data"], smuggled);
    auto journal = server.journal();
    ASSERT_EQ(journal.size(), 1u);
    const RecordedRequest& seen = journal[0];
    EXPECT_EQ(seen.path, "/echo");
    EXPECT_EQ(seen.body, smuggled);
    EXPECT_EQ(seen.header("Content-Length"), std::to_string(smuggled.size()));
    EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
    for (const char* name :
         {"Transfer-Encoding", "Expect", "Keep-Alive", "Proxy-Authorization", "TE", "Trailer", "Upgrade"}) {
        EXPECT_FALSE(seen.header(name).has_value()) << name;
    }
    // Connection may be absent or set by the client, but it is not the page's "keep-alive".
    EXPECT_NE(seen.header("Connection"), "keep-alive");
    EXPECT_EQ(seen.header("X-Allowed"), "yes");
}

// An address as people write it: spaces and non-ASCII characters are encoded, not refused.
TEST_F(HttpPlugin, AddressesAreEncodedAsABrowserWould) {
    // The raw route answers "raw", while the encoded route echoes the target it received, so the
    // data proves which form went on the wire.
    server.route("/a b/资.pak", [](const RecordedRequest&, Responder& out) { out.send(200, {}, "raw"); });
    server.route("/a%20b/%E8%B5%84.pak",
                 [](const RecordedRequest& r, Responder& out) { out.send(200, {}, r.target); });
    // The surrounding spaces are trimmed. Spaces become %20 and 资 becomes its UTF-8 bytes
    // percent-encoded, while '|' stays as it is. The fragment is dropped, and params are appended
    // with '+' for a space.
    auto answer = call("get", Json{{"url", "  " + server.url("/a b/资.pak?q=x y|z#part") + " "},
                                   {"params", {{"k", "v w"}}}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["status"], 200);
    EXPECT_EQ((*answer)["data"], "/a%20b/%E8%B5%84.pak?q=x%20y|z&k=v+w");
}

// A transfer is cancelled by the caller's stop request (the program is ending) long before a page's
// hour-long limit, or even the ten-minute cap, would end it.
TEST_F(HttpPlugin, AStopRequestCancelsARunningTransfer) {
    server.route("/never", [](const RecordedRequest&, Responder& out) {
        out.pause(20s);
        out.send(200, {}, "late");
    });
    // The token reaches the transfer through plugin_call. The other thread requests a stop after
    // 200 ms, long before the 20 s pause ends.
    std::stop_source stop;
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    const auto started = std::chrono::steady_clock::now();
    auto answer =
        http_plugin::http_plugin_call({agent, {}}, testing::plugin_call("main", stop.get_token()), "get",
                                      Json{{"url", server.url("/never")}, {"readTimeout", 3'600'000}});
    stopper.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "HTTP request failed: cancelled");
    // The time check confirms cancellation stopped the transfer itself, not just a wait that ended
    // on its own later.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

// Through a proxy from the environment that answers CONNECT, the answer is the server's head, not
// the proxy's; a proxy that refuses the tunnel fails the request.
TEST_F(HttpPlugin, ThroughAConnectProxyTheAnswerIsTheServers) {
    server.serve("/origin", 200, "from the server", {{"X-Origin", "yes"}});
    // TlsFront puts TLS in front of the server's port. Its certificate file, passed through
    // SSL_CERT_FILE, lets the client verify it.
    testing::TlsFront front(server.port());
    {
        testing::ConnectProxy proxy;
        // Inside this block the client reads https_proxy from the environment and tunnels through
        // the proxy with CONNECT.
        testing::ScopedEnv env(
            {{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", front.certificate().string()}});
        auto answer = call("get", Json{{"url", front.url("/origin")}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ((*answer)["status"], 200);
        EXPECT_EQ((*answer)["data"], "from the server");
        EXPECT_EQ((*answer)["headers"]["x-origin"], "yes");
        EXPECT_FALSE((*answer)["headers"].contains("x-proxy"));
        // The proxy saw exactly one CONNECT, to localhost on the front's port. The x-origin header
        // and no x-proxy show the answer is the server's, not the proxy's reply to CONNECT.
        EXPECT_EQ(proxy.connects(), (std::vector<std::string>{"localhost:" + std::to_string(front.port())}));
    }
    {
        // A proxy that refuses the tunnel still records the one CONNECT attempt, and the call
        // fails with the transport prefix.
        testing::ConnectProxy proxy(testing::ConnectProxy::Mode::Refuse);
        testing::ScopedEnv env(
            {{"https_proxy", proxy.url()}, {"SSL_CERT_FILE", front.certificate().string()}});
        auto answer = call("get", Json{{"url", front.url("/origin")}});
        ASSERT_FALSE(answer) << answer->dump();
        EXPECT_TRUE(starts_with(answer.error(), "HTTP request failed: ")) << answer.error();
        EXPECT_EQ(proxy.connects().size(), 1u);
    }
}

}  // namespace
}  // namespace zephra_desktop
