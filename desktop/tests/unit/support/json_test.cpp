/*
 * Checks the JSON support layer through its public calls: parse builds a Node tree that records
 * where each value starts, parse_value builds a Json value directly (with or without ReadOptions),
 * and read_*, Record and read_enum turn nodes into typed values. Failures are compared as whole
 * strings, so wording, position counting and which check fires first are all fixed here. Several
 * tests run one text through two readers and require equal results, so the direct reader and the
 * tree-then-convert path must stay in step. Nodes made by from_json carry no position, and their
 * messages then have no "at line" suffix.
 */
#include "support/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace zephra_desktop::support::json {
namespace {

// One input text and the exact message it must fail with, position suffix included.
struct ErrorCase {
    std::string text;
    std::string error;
};

TEST(JsonParse, RefusesMalformedDocumentsWithPositions) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   \n ", "EOF while parsing a value at line 2 column 1"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{}\n\n  ]", "trailing characters at line 3 column 3"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,2:3}", "key must be a string at line 1 column 8"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,\n  ?]", "expected value at line 2 column 3"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulL", "expected ident at line 1 column 4"},
        {"tru e", "expected ident at line 1 column 4"},
        {"01", "invalid number at line 1 column 2"},
        {"-x", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e3", "invalid number at line 1 column 3"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"+1", "expected value at line 1 column 1"},
        {"1e400", "number out of range at line 1 column 1"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},          // overlong "/"
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},      // encoded surrogate
        {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},  // above U+10FFFF
        {"\"ab\xe4\xb8\"", "invalid unicode code point at line 1 column 4"},        // cut short
        {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},                    // byte order mark
    };
    // Every case must fail; the input is streamed with the assertion so a failure names it.
    for (const ErrorCase& c : cases) {
        auto node = parse(c.text);
        ASSERT_FALSE(node.has_value()) << c.text;
        EXPECT_EQ(node.error(), c.error) << c.text;
    }
}

TEST(JsonParse, ReadsValuesWithPositionsAndDecodedStrings) {
    auto node = parse(
        " \r\n\t{\"a\": [true, null, -1.5e2],\n \"s\": "
        "\"x\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\xe4\xb8\xad\"} \n");
    ASSERT_TRUE(node.has_value()) << node.error();
    ASSERT_EQ(node->kind, Node::Kind::Object);
    EXPECT_EQ(node->line, 2u);
    EXPECT_EQ(node->column, 2u);
    EXPECT_EQ(node->end_line, 3u);
    ASSERT_EQ(node->members.size(), 2u);
    const Node& array = node->members[0].second;
    EXPECT_EQ(node->members[0].first, "a");
    ASSERT_EQ(array.items.size(), 3u);
    EXPECT_EQ(array.column, 8u);
    EXPECT_TRUE(array.items[0].boolean);
    EXPECT_EQ(array.items[1].kind, Node::Kind::Null);
    EXPECT_EQ(array.items[2].kind, Node::Kind::Number);
    // Number nodes keep their source text verbatim rather than a converted value.
    EXPECT_EQ(array.items[2].text, "-1.5e2");
    EXPECT_EQ(array.items[2].column, 21u);
    const Node& text = node->members[1].second;
    EXPECT_EQ(text.line, 3u);
    EXPECT_EQ(text.column, 7u);
    EXPECT_EQ(text.text, "x\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80\xe4\xb8\xad");

    auto nul = parse("\"a\\u0000b\"");
    ASSERT_TRUE(nul.has_value());
    EXPECT_EQ(nul->text, std::string("a\0b", 3));
}

// 127 nested arrays parse and 128 do not; the error sits at the column of the 128th '['.
TEST(JsonParse, DeepNestingIsAnErrorNotACrash) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse(ok).has_value());

    std::string limit = std::string(128, '[') + std::string(128, ']');
    auto refused = parse(limit);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "recursion limit exceeded at line 1 column 128");

    // Each prefix is five bytes, so the 128th '{' opens at column 127 * 5 + 1 = 636. Objects
    // therefore count toward the same limit. The parser also stops there with an error instead of
    // descending 100000 levels or reading on to EOF.
    std::string objects;
    for (int i = 0; i < 100000; ++i)
        objects += "{\"a\":";
    auto deep = parse(objects);
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 636");
}

// Strings are scanned 16 bytes at a time: whatever ends a run of plain bytes is found, and an error
// placed, wherever it falls in a block.
TEST(JsonParse, StringsReadTheSameWhereverTheirBytesFallInTheScan) {
    // Offsets 0 to 39 slide each special byte through every position of more than two 16-byte
    // blocks. column is offset + 2: the quote takes column 1 and the run takes columns 2 to offset
    // + 1, so the byte after the run is at offset + 2.
    for (std::size_t offset = 0; offset < 40; ++offset) {
        SCOPED_TRACE(offset);
        const std::string run(offset, 'a');
        const std::string column = std::to_string(offset + 2);
        auto value = parse_value("\"" + run + "\\n" + run + "\xe4\xb8\xad\\u00e9\x7f" + run +
                                 "\xf0\x9f\x98\x80\\\"" + run + "\"");
        ASSERT_TRUE(value.has_value()) << value.error();
        EXPECT_EQ(*value, run + "\n" + run + "\xe4\xb8\xad\xc3\xa9\x7f" + run + "\xf0\x9f\x98\x80\"" + run);

        // An escape error is placed at the byte after the backslash, offset + 3. An unterminated
        // string reports its last byte: offset + 1 after the run, or offset + 2 when the text ends
        // on a backslash.
        const ErrorCase errors[] = {
            {"\"" + run + "\x1f" + run + "\"",
             "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " + column},
            {"\"" + run + "\x80" + run + "\"", "invalid unicode code point at line 1 column " + column},
            {"\"" + run + "\xe4\xb8\"", "invalid unicode code point at line 1 column " + column},
            {"\"" + run + "\\q" + run + "\"",
             "invalid escape at line 1 column " + std::to_string(offset + 3)},
            {"\"" + run, "EOF while parsing a string at line 1 column " + std::to_string(offset + 1)},
            {"\"" + run + "\\", "EOF while parsing a string at line 1 column " + std::to_string(offset + 2)},
        };
        for (const ErrorCase& c : errors) {
            auto node = parse(c.text);
            ASSERT_FALSE(node.has_value()) << c.text;
            EXPECT_EQ(node.error(), c.error);
        }
    }
}

// The options widen only what they name; without them the options reader is parse_value.
TEST(JsonReadOptions, DefaultsReadAsParseValue) {
    // The texts cover each option's ground: a repeated name, negative zero, a leading and a
    // trailing lone surrogate, a trailing comma, and depth on each side of the limit.
    const std::string texts[] = {
        "{\"a\": [1, -0, 2.5], \"a\": \"\\ud83d\\ude00\"}",
        "\"\\ud800\"",
        "\"\\udc00\"",
        "[1,]",
        std::string(127, '[') + std::string(127, ']'),
        std::string(128, '[') + std::string(128, ']'),
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto plain = parse_value(text);
        // The options overload returns an error object with message and too_deep fields, not a
        // bare string; its message must equal the plain reader's.
        auto with_options = parse_value(text, ReadOptions{});
        ASSERT_EQ(plain.has_value(), with_options.has_value());
        if (plain) {
            EXPECT_EQ(dump(*plain), dump(*with_options));
        } else {
            EXPECT_EQ(with_options.error().message, plain.error());
            // Only the 128-deep text (256 bytes, starting with '[') fails by depth; the 127-deep
            // one succeeds and never reaches this branch.
            EXPECT_EQ(with_options.error().too_deep, text.front() == '[' && text.size() > 200);
        }
    }
}

// With lone_surrogate_as_replacement, an unpaired surrogate decodes to the three-byte replacement
// sequence instead of failing, while a proper pair still combines into one code point. Two leading
// surrogates in a row give two replacements, because the second is not taken as a trail. Member
// names are decoded the same way.
TEST(JsonReadOptions, LoneSurrogatesBecomeTheReplacementCharacter) {
    ReadOptions options;
    options.lone_surrogate_as_replacement = true;
    const std::string fffd = "\xef\xbf\xbd";
    const std::pair<std::string, std::string> cases[] = {
        {"\"\\udbff\\udfff\"", "\xf4\x8f\xbf\xbf"},
        {"\"\\ud800\\n\"", fffd + "\n"},  // followed by another escape
        {"\"\\ud800\\ud800\"", fffd + fffd},
        {"\"\\udfff\\udfff\"", fffd + fffd},
        {"\"\\ud800\\u00e9\"", fffd + "\xc3\xa9"},
        {"{\"\\ud800\": 1}", "{\"" + fffd + "\":1}"},  // names too
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto value = parse_value(text, options);
        ASSERT_TRUE(value.has_value()) << value.error().message;
        // A name cannot be read with get, so the object case is compared through its dump.
        EXPECT_EQ(value->is_string() ? value->get<std::string>() : dump(*value), expected);
    }
    // What follows a leading surrogate is still read as JSON.
    EXPECT_EQ(parse_value("\"\\ud800\\u12g4\"", options).error().message,
              "invalid escape at line 1 column 12");
    EXPECT_EQ(parse_value("\"\\ud800\\x\"", options).error().message, "invalid escape at line 1 column 9");
    EXPECT_EQ(parse_value("\"\\ud800\\u", options).error().message,
              "EOF while parsing a string at line 1 column 9");
}

// The option turns only the integer literal -0 into integer 0; -0.0 and -0e0 stay floating -0.0.
// Without the option, -0 reads as floating -0.0.
TEST(JsonReadOptions, NegativeZeroAndDepth) {
    ReadOptions zero;
    zero.negative_zero_as_integer = true;
    auto numbers = parse_value("[-0, -0.0, -0e0, 0, -1]", zero);
    ASSERT_TRUE(numbers.has_value());
    EXPECT_TRUE((*numbers)[0].is_number_integer());
    EXPECT_EQ(dump(*numbers), "[0,-0.0,-0.0,0,-1]");
    EXPECT_EQ(dump(*parse_value("[-0]")), "[-0.0]");

    ReadOptions shallow;
    // max_depth 3 admits three nested containers. In the second text the fourth container, '{' at
    // column 8, is refused.
    shallow.max_depth = 3;
    EXPECT_TRUE(parse_value("[{\"a\":[]}]", shallow).has_value());
    auto deep = parse_value("[{\"a\":[{}]}]", shallow);
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(deep.error().too_deep);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded at line 1 column 8");
    // "[[x" stays within the depth, so it fails as malformed.
    auto malformed = parse_value("[[x", shallow);
    ASSERT_FALSE(malformed.has_value());
    EXPECT_FALSE(malformed.error().too_deep);
    // Malformed text before the limit is reached is malformed, not too deep.
    EXPECT_FALSE(parse_value("[[1,]" + std::string(10, '['), shallow).error().too_deep);
}

// read_u32 takes only nodes of integer kind: a fraction or exponent makes a float even when the
// value is whole (2.0, 1e3). -0 also reads as a float. A whole float is printed with ".0".
// 18446744073709551616 does not fit in 64 bits, so it is read as a float and refused by type. -1
// and 4294967296 are integers and are refused by range ("invalid value").
TEST(JsonNumbers, UnsignedFieldsTakeOnlyIntegersInRange) {
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
        std::uint32_t value = 0;
    };
    const Case cases[] = {
        {"0", "", 0},
        {"4294967295", "", 4294967295u},
        {"-1", "invalid value: integer `-1`, expected u32 at line 1 column 1"},
        {"4294967296", "invalid value: integer `4294967296`, expected u32 at line 1 column 1"},
        {"1.5", "invalid type: floating point `1.5`, expected u32 at line 1 column 1"},
        {"1e3", "invalid type: floating point `1000.0`, expected u32 at line 1 column 1"},
        {"2.0", "invalid type: floating point `2.0`, expected u32 at line 1 column 1"},
        {"-0", "invalid type: floating point `-0.0`, expected u32 at line 1 column 1"},
        {"18446744073709551616",
         "invalid type: floating point `18446744073709551616.0`, expected u32 at line 1 column 1"},
        {"\"7\"", "invalid type: string \"7\", expected u32 at line 1 column 1"},
        {"null", "invalid type: null, expected u32 at line 1 column 1"},
        {"true", "invalid type: boolean `true`, expected u32 at line 1 column 1"},
        {"[]", "invalid type: sequence, expected u32 at line 1 column 1"},
        {"{}", "invalid type: map, expected u32 at line 1 column 1"},
    };
    // Every text is valid JSON; only the conversion is under test.
    for (const Case& c : cases) {
        auto node = parse(c.text);
        ASSERT_TRUE(node.has_value()) << c.text;
        auto value = read_u32(*node);
        if (c.error.empty()) {
            ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error();
            EXPECT_EQ(*value, c.value);
        } else {
            ASSERT_FALSE(value.has_value()) << c.text;
            EXPECT_EQ(value.error(), c.error);
        }
    }
}

TEST(JsonNumbers, OtherWidthsAndKindsKeepTheirRanges) {
    auto node = [](std::string_view text) { return *parse(text); };
    EXPECT_EQ(read_u16(node("65535")).value(), 65535);
    EXPECT_EQ(read_u16(node("65536")).error(),
              "invalid value: integer `65536`, expected u16 at line 1 column 1");
    EXPECT_EQ(read_u64(node("18446744073709551615")).value(), 18446744073709551615ull);
    EXPECT_EQ(read_i64(node("-9223372036854775808")).value(), INT64_MIN);
    EXPECT_EQ(read_i64(node("9223372036854775807")).value(), INT64_MAX);
    EXPECT_EQ(read_i64(node("9223372036854775808")).error(),
              "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 1");
    EXPECT_EQ(read_i64(node("0.5")).error(),
              "invalid type: floating point `0.5`, expected i64 at line 1 column 1");
    EXPECT_EQ(read_f64(node("960")).value(), 960.0);
    EXPECT_EQ(read_f64(node("-1.25E1")).value(), -12.5);
    EXPECT_EQ(read_f64(node("1e-400")).value(), 0.0);
    EXPECT_EQ(read_f64(node("null")).error(), "invalid type: null, expected f64 at line 1 column 1");
    EXPECT_EQ(read_bool(node("1")).error(),
              "invalid type: integer `1`, expected a boolean at line 1 column 1");
    EXPECT_EQ(read_string(node("\"\\\"q\\n\"")).value(), "\"q\n");
    EXPECT_EQ(read_bool(node("\"a\\\"\\n\\u0001\"")).error(),
              "invalid type: string \"a\\\"\\n\\u{1}\", expected a boolean at line 1 column 1");
}

// A repeated name is refused even when unknown members are ignored. The position is that of the
// later member's value, whose quote is at column 40. The type name passed in appears only in type
// errors.
TEST(JsonRecord, RefusesRepeatedAndUnknownMembersPerPolicy) {
    const std::string document = "{\"sha256\": \"ab\", \"key\": \"k\", \"sha256\": \"cd\"}";
    auto node = parse(document);
    ASSERT_TRUE(node.has_value());
    auto record = Record::open(*node, "struct PakManifest", {"sha256", "key"}, Record::Unknown::Ignore);
    ASSERT_FALSE(record.has_value());
    EXPECT_EQ(record.error(), "duplicate field `sha256` at line 1 column 40");

    // A free-form map keeps the later value of a repeated name.
    EXPECT_EQ(to_json(*node)["sha256"], "cd");

    // The unknown "x" is skipped with Ignore even though it is repeated and holds a nested value.
    // A missing field is reported at the object's closing brace, column 36.
    auto extra = parse("{\"a\": 1, \"x\": {\"deep\": [1]}, \"x\": 2}");
    ASSERT_TRUE(extra.has_value());
    auto ignored = Record::open(*extra, "struct R", {"a", "b"}, Record::Unknown::Ignore);
    ASSERT_TRUE(ignored.has_value()) << ignored.error();
    ASSERT_NE(ignored->find("a"), nullptr);
    EXPECT_EQ(read_u32(*ignored->find("a")).value(), 1u);
    EXPECT_EQ(ignored->find("b"), nullptr);
    EXPECT_EQ(ignored->required("b").error(), "missing field `b` at line 1 column 36");

    struct Case {
        std::initializer_list<std::string_view> fields;
        std::string error;
    };
    // The list of expected names follows the count: one name alone, two joined by "or", three or
    // more as "one of" with commas. Column 15 is the value of the first "x": the first unknown
    // member stops the open.
    const Case refusals[] = {
        {{"a"}, "unknown field `x`, expected `a` at line 1 column 15"},
        {{"a", "b"}, "unknown field `x`, expected `a` or `b` at line 1 column 15"},
        {{"a", "b", "c"}, "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 15"},
    };
    for (const Case& c : refusals) {
        auto refused = Record::open(*extra, "struct R", c.fields, Record::Unknown::Refuse);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
    }
    // With no fields the message says so instead of listing names.
    auto none = Record::open(*parse("{\"a\":1}"), "struct E", {}, Record::Unknown::Refuse);
    EXPECT_EQ(none.error(), "unknown field `a`, there are no fields at line 1 column 6");

    // A non-object is a type error naming its kind ("sequence") and the given type name.
    auto not_object = Record::open(*parse("[1]"), "struct PakManifest", {"a"}, Record::Unknown::Refuse);
    EXPECT_EQ(not_object.error(), "invalid type: sequence, expected struct PakManifest at line 1 column 1");
}

// from_json builds a Node tree without positions, so these messages end with no suffix; to_json
// gives back the same value.
TEST(JsonRecord, RecordsReadFromPlainValuesHaveNoPosition) {
    Json value = {{"action", "x"}, {"params", 1.5}};
    Node node = from_json(value);
    auto record =
        Record::open(node, "struct RequestOptions", {"action", "method", "params"}, Record::Unknown::Ignore);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->required("method").error(), "missing field `method`");
    EXPECT_EQ(read_u32(**record->required("params")).error(),
              "invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(read_string(**record->required("action")).value(), "x");
    EXPECT_EQ(to_json(node), value);

    // from_json keeps 2.0 as a float, so read_u32 refuses it just as it refuses parsed text.
    Node numbers = from_json(Json::parse("[2.0, -3, 18446744073709551615]"));
    EXPECT_EQ(read_u32(numbers.items[0]).error(), "invalid type: floating point `2.0`, expected u32");
    EXPECT_EQ(read_u32(numbers.items[1]).error(), "invalid value: integer `-3`, expected u32");
    EXPECT_EQ(read_u64(numbers.items[2]).value(), 18446744073709551615ull);
    // JSON has no infinity, so from_json turns it into a Null node.
    EXPECT_EQ(from_json(Json(std::numeric_limits<double>::infinity())).kind, Node::Kind::Null);
}

// read_enum gives the variant's index in the list. It accepts either a bare name, or an object
// with exactly one member whose value must be null (a unit). A wrong member value is reported at
// that value, column 7.
TEST(JsonEnum, ReadsVariantsByNameOrSingleMemberObject) {
    auto read = [](std::string_view text, std::initializer_list<std::string_view> variants) {
        return read_enum(*parse(text), variants);
    };
    EXPECT_EQ(read("\"position\"", {"size", "position"}).value(), 1u);
    EXPECT_EQ(read("{\"size\": null}", {"size", "position"}).value(), 0u);
    EXPECT_EQ(read("\"x\"", {"a"}).error(), "unknown variant `x`, expected `a` at line 1 column 1");
    EXPECT_EQ(read("\"x\"", {"size", "position"}).error(),
              "unknown variant `x`, expected `size` or `position` at line 1 column 1");
    EXPECT_EQ(read("\"x\"", {"a", "b", "c"}).error(),
              "unknown variant `x`, expected one of `a`, `b`, `c` at line 1 column 1");
    EXPECT_EQ(read("{\"a\": 1, \"b\": null}", {"a", "b"}).error(),
              "invalid value: map, expected map with a single key at line 1 column 1");
    EXPECT_EQ(read("{\"a\": 1}", {"a"}).error(),
              "invalid type: integer `1`, expected unit at line 1 column 7");
    EXPECT_EQ(read("3", {"a"}).error(),
              "invalid type: integer `3`, expected string or map at line 1 column 1");
}

// The plain reader builds its tree directly; it must give what reading the node tree and converting
// it gives, value for value and error for error.
TEST(JsonValue, ReadsAsTheNodeTreeConverts) {
    // Repeated names make the later value win, even replacing an object with a number. Integers
    // beyond 64 bits become floats. An empty name and a NUL name are kept. The failing texts
    // spread over the error kinds, so both readers must agree on success and on the first failure.
    const char* documents[] = {
        "{\"a\": 1, \"b\": 2, \"a\": {\"x\": [3]}}",
        "{\"k\": {\"deep\": 1}, \"k\": 5}",
        "[[], {}, [{}], \"\", null, true, false]",
        "[0, -0, 1.5e-400, -18446744073709551616, -9223372036854775808, 9223372036854775808, 1E2]",
        "\"\\u00e9\\ud83d\\ude00\\n\\\"\\/\"",
        "  \n {\"a\" : [ 1 , 2 ] }  \r\n",
        "{\"\": \"empty name\", \"\\u0000\": 0}",
        "[1e400]",
        "{\"a\": [1, 2,]}",
        "{\"a\": 1,}",
        "{\"a\" 1}",
        "[01]",
        "\"\\ud800\"",
        "{\"a\": \"\x01\"}",
        "[tru]",
        "",
        "[1] x",
        "\"\xff\"",
    };
    for (const char* text : documents) {
        SCOPED_TRACE(text);
        auto direct = parse_value(text);
        auto node = parse(text);
        ASSERT_EQ(direct.has_value(), node.has_value());
        if (direct) {
            EXPECT_EQ(*direct, to_json(*node));
            // The dumps are compared as well, so the written form, number formatting included,
            // must also match.
            EXPECT_EQ(dump(*direct), dump(to_json(*node)));
        } else {
            EXPECT_EQ(direct.error(), node.error());
        }
    }
    // 200 unclosed '[' reach the depth limit before EOF; both readers must report that same limit
    // error.
    std::string nested(200, '[');
    EXPECT_EQ(parse_value(nested).error(), parse(nested).error());
}

// Non-negative integers read as unsigned and negative ones as signed; a number with an exponent
// reads as a float. dump sorts names (a before b), writes no spaces, adds ".0" to whole floats and
// leaves non-ASCII bytes unescaped.
TEST(JsonValue, ConvertsNumbersByKindAndDumpsCompactly) {
    auto value = parse_value("{\"b\": [1, -2, 2.5, 1e3, 18446744073709551615], \"a\": {\"z\": \"\\u00e9\"}}");
    ASSERT_TRUE(value.has_value()) << value.error();
    EXPECT_TRUE((*value)["b"][0].is_number_unsigned());
    EXPECT_TRUE((*value)["b"][1].is_number_integer());
    EXPECT_TRUE((*value)["b"][3].is_number_float());
    EXPECT_EQ((*value)["b"][4].get<std::uint64_t>(), 18446744073709551615ull);
    EXPECT_EQ(dump(*value), "{\"a\":{\"z\":\"\xc3\xa9\"},\"b\":[1,-2,2.5,1000.0,18446744073709551615]}");
    EXPECT_EQ(parse_value("[1,").error(), "EOF while parsing a value at line 1 column 3");

    // An invalid UTF-8 byte inside a Json string is dumped as the replacement sequence rather than
    // failing.
    Json broken = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(dump(broken),
              "\"a\xef\xbf\xbd"
              "b\"");
    // OrderedJson keeps insertion order when dumped, unlike the sorted Json.
    OrderedJson ordered;
    ordered["z"] = 1;
    ordered["a"] = nullptr;
    EXPECT_EQ(dump(ordered), "{\"z\":1,\"a\":null}");
}

// Record::read looks a member up and applies the given reader in one call. A wrong type is
// reported at the member's value (column 21); a missing member is reported at the closing brace
// (column 22).
TEST(JsonRecord, ReadGivesTheMembersValueOrWhyThereIsNone) {
    auto node = parse("{\"port\":8080,\"name\":7}");
    ASSERT_TRUE(node.has_value());
    auto record = Record::open(*node, "struct Service", {"port", "name", "host"}, Record::Unknown::Refuse);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->read("port", read_u16).value(), 8080);
    EXPECT_EQ(record->read("name", read_string).error(),
              "invalid type: integer `7`, expected a string at line 1 column 21");
    EXPECT_EQ(record->read("host", read_string).error(), "missing field `host` at line 1 column 22");
}

}  // namespace
}  // namespace zephra_desktop::support::json
