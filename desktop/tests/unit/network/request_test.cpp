/*
 * Tests how request options are read from JSON, either as an object with named members or as an
 * array of action, method, params and token, and that reading from a parsed tree gives the same
 * record or the same positioned error as reading its compact text. It also covers how parameters
 * become a sorted, percent-encoded query string, how a node address is trimmed into an endpoint
 * and a base URL ending in "/v1", and the key order of the device context written as JSON.
 */
#include "network/request.h"

#include <gtest/gtest.h>

#include "support/test_facts.h"

namespace zephra_desktop::network {
namespace {

namespace json = support::json;

// A parse failure is reported and an empty Node returned, so the case still runs and fails on its
// own assertions.
json::Node node(std::string_view text) {
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed.has_value()) << text;
    return parsed.value_or(json::Node{});
}

TEST(RequestOptions, ReadsObjectAndArrayForms) {
    auto object = request_options_from_value(
        node(R"({"action":"a","method":"GET","params":{"k":1},"authorizationToken":"t","other":0})"));
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(object->action, "a");
    EXPECT_EQ(object->params, json::Json({{"k", 1}}));
    EXPECT_EQ(object->authorizationToken, "t");

    auto minimal =
        request_options_from_value(node(R"({"action":"a","method":"POST","authorizationToken":null})"));
    ASSERT_TRUE(minimal.has_value());
    EXPECT_EQ(minimal->params, json::Json::object());
    EXPECT_EQ(minimal->authorizationToken, "");

    // The array form is positional: action, method, params, then token.
    auto array = request_options_from_value(node(R"(["a","GET",{"x":"y"},"tok"])"));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(array->method, "GET");
    EXPECT_EQ(array->params, json::Json({{"x", "y"}}));
    EXPECT_EQ(array->authorizationToken, "tok");
}

TEST(RequestOptions, ReportsTheReadersErrors) {
    struct Case {
        std::string_view options;
        std::string_view error_start;
    };
    // Only the start of each message is compared; the readers also add where in the text the error
    // was found.
    for (const Case& c : {
             Case{R"({"method":"GET"})", "missing field `action`"},
             Case{R"({"action":"a"})", "missing field `method`"},
             Case{R"({"action":"a","action":"b","method":"GET"})", "duplicate field `action`"},
             Case{R"({"action":"a","method":"GET","params":[1]})", "invalid type: sequence"},
             Case{R"({"action":1,"method":"GET"})", "invalid type: integer `1`"},
             Case{R"("text")", "invalid type: string \"text\", expected struct RequestOptions"},
             Case{R"(null)", "invalid type: null, expected struct RequestOptions"},
             Case{R"(["a"])", "invalid length 1, expected struct RequestOptions with 4 elements"},
         }) {
        auto options = request_options_from_value(node(c.options));
        ASSERT_FALSE(options.has_value()) << c.options;
        EXPECT_TRUE(options.error().starts_with(c.error_start)) << c.options << " -> " << options.error();
    }
}

// Options held as a tree read as the strict reader reads their compact text: the same record, or the
// same error at the same place of that text.
TEST(RequestOptions, ReadFromATreeAsFromItsCompactText) {
    // Each case is parsed to a tree, read directly and also read from `json::dump`'s compact text,
    // so errors must agree down to the line and column of that text.
    const std::string_view cases[] = {
        // Read.
        R"({"action":"a","method":"GET"})",
        R"({"method":"POST","params":{"k":[1,2.5,"x"]},"authorizationToken":"t","other":{"deep":[null]}})",
        R"({"action":"a","method":"GET","authorizationToken":null})",
        R"(["a","GET"])",
        R"(["a","GET",{"x":"y"},null])",
        R"(["a","GET",{"x":"y"},"tok"])",
        // Missing members, reported at the closing brace after members of every kind.
        R"({"method":"GET"})",
        R"({"action":"a"})",
        R"({"a\"\\\n":"\u00e9\u4e2d\ud83d\ude00","b":[1.5,-2,1e300,true],"c":{"d":null},"method":"GET"})",
        // Wrong kinds, at the start of the value, after members written before them.
        R"({"action":1,"method":"GET"})",
        R"({"action":"a","method":false})",
        R"({"action":"\t\u0001","authorizationToken":{"x":1},"method":"GET"})",
        R"({"action":"a","method":"GET","params":[1]})",
        R"({"action":"a","method":"GET","params":"p","zzz":1})",
        R"({"aaa":[[],{}],"action":"a","method":"GET","params":0.25})",
        R"({"action":"a","authorizationToken":7,"method":"GET"})",
        R"(["a",2])",
        R"([{"x":"\u00e9"},"GET"])",
        R"(["a","GET",[1]])",
        R"(["a","GET",{},5])",
        R"(["a"])",
        R"([])",
        R"(["a","GET",{},null,"more"])",
        // Not a record at all.
        R"("text")",
        R"(null)",
        R"(12)",
        R"(-1.5)",
        R"(true)",
    };
    for (std::string_view text : cases) {
        SCOPED_TRACE(text);
        auto tree = json::parse_value(text);
        ASSERT_TRUE(tree.has_value()) << tree.error();
        auto from_tree = request_options_from_json(*tree);
        auto from_text = request_options_from_value(node(json::dump(*tree)));
        ASSERT_EQ(from_tree.has_value(), from_text.has_value())
            << (from_tree ? from_text.error() : from_tree.error());
        if (!from_text) {
            EXPECT_EQ(from_tree.error(), from_text.error());
            continue;
        }
        EXPECT_EQ(from_tree->action, from_text->action);
        EXPECT_EQ(from_tree->method, from_text->method);
        EXPECT_EQ(from_tree->params, from_text->params);
        EXPECT_EQ(from_tree->authorizationToken, from_text->authorizationToken);
    }
    // One spelled out: after a member holding an escaped quote.
    EXPECT_EQ(request_options_from_json(json::Json{{"a", "\""}, {"action", 1}, {"method", "GET"}}).error(),
              "invalid type: integer `1`, expected a string at line 1 column 20");
}

TEST(EncodeQueryParams, SortsKeysWritesScalarsAndSkipsTheRest) {
    struct Case {
        json::Json params;
        std::string_view query;
    };
    for (const Case& c : {
             // Keys are sorted, true becomes 1 and false 0, a space becomes %20, and null, array
             // and object values are left out.
             Case{{{"b", true}, {"a", "x y"}, {"c", nullptr}, {"d", json::Json::array({1})}}, "a=x%20y&b=1"},
             Case{{{"n", 4}, {"f", false}, {"x", -1.5}, {"o", json::Json::object()}}, "f=0&n=4&x=-1.5"},
             Case{{{"k&=", "\xe4\xb8\xad/~._-"}}, "k%26%3D=%E4%B8%AD%2F~._-"},
             Case{{{"u", std::uint64_t{18446744073709551615u}}, {"m", std::int64_t{INT64_MIN}}, {"z", 0}},
                  "m=-9223372036854775808&u=18446744073709551615&z=0"},
             Case{json::Json::object(), ""},
             Case{{{"only", nullptr}}, ""},
         }) {
        EXPECT_EQ(encode_query_params(c.params), c.query) << c.params.dump();
    }
}

TEST(ApiNodes, NormaliseAddressesAndBuildBaseUrls) {
    struct Case {
        std::string_view node;
        std::string_view endpoint;
        std::string_view base;
    };
    for (const Case& c : {
             // Surrounding spaces and trailing slashes are trimmed to form the endpoint; "/v1" is
             // appended unless the path already ends in "/v1".
             Case{"https://a.example", "https://a.example", "https://a.example/v1"},
             Case{"  https://a.example//  ", "https://a.example", "https://a.example/v1"},
             Case{"https://a.example/v1/", "https://a.example/v1", "https://a.example/v1"},
             Case{"https://a.example/api", "https://a.example/api", "https://a.example/api/v1"},
             Case{"https://a.example/V1", "https://a.example/V1", "https://a.example/V1/v1"},
             Case{"", "", "/v1"},
         }) {
        EXPECT_EQ(api_base_url(c.node), (ApiBase{std::string(c.endpoint), std::string(c.base)})) << c.node;
    }
}

TEST(DeviceContext, DescribesTheNodeWithMembersInKeyOrder) {
    const auto facts = testing::test_facts({{}, {}, "Velune"});
    const NetworkDeps app{facts};
    PersistedState state;
    state.deviceId = "dev";
    state.selectedAtMs = 5;
    state.refreshIntervalMs = 86'400'000;
    // Members come out sorted by key; the device id and both timings come from the state, the node
    // arguments become selectedEndpoint and baseURL, and the rest come from the test facts.
    EXPECT_EQ(
        json::dump(device_context(app, state, "https://n", "https://n/v1")),
        R"({"appVersion":"1.0.0","baseURL":"https://n/v1","bundleId":"com.velune.desktop","deviceId":"dev",)"
        R"("deviceModel":"Desktop x86_64","osVersion":"windows","refreshIntervalMs":86400000,"selectedAtMs":5,)"
        R"("selectedEndpoint":"https://n"})");
}

}  // namespace
}  // namespace zephra_desktop::network
