// The reading of a command's JSON arguments: what nlohmann's reader takes, read the same; a lone
// surrogate escape read as U+FFFD; nesting and malformed text refused.
#include "platform/gtk/command_arguments.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;

// Each text goes through `parse_command_arguments` with a depth limit of 128 and through
// `json::parse`, and the results must match.
TEST(CommandArguments, ReadsWhatTheJsonReaderReadsTheSameWay) {
    const std::vector<std::string> texts = {
        "{}",
        " [ ] ",
        R"({"a":1,"b":-2,"c":1.5,"d":1e3,"e":-0,"f":18446744073709551615,"g":18446744073709551616})",
        R"({"n":-9223372036854775808,"m":-9223372036854775809,"t":true,"x":false,"z":null,"tiny":5e-324})",
        R"(["\"\\\/\b\f\n\r\t","\u00e9\u4e2d\ud83d\ude00","中文 é 😀",[[[]]],{"k":{"k":[1,2,3]}}])",
        R"({"dup":1,"dup":2})",
        "\t\r\n{\"long\": \"" + std::string(100, 'x') + "\\n" + std::string(37, 'y') + "\"}\n",
    };
    for (const auto& text : texts) {
        auto read = parse_command_arguments(text, 128);
        ASSERT_TRUE(read.has_value()) << text;
        const json expected = json::parse(text);
        EXPECT_EQ(*read, expected) << text;
        // Equality alone would treat numbers of different kinds as equal, so the dumps are
        // compared as well. For example, 18446744073709551615 still fits an unsigned 64-bit
        // integer, but 18446744073709551616 does not and must come out as a float in both readers.
        EXPECT_EQ(read->dump(), expected.dump()) << text << " (number kinds)";
    }
}

TEST(CommandArguments, LoneSurrogatesBecomeTheReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("a\ud800b")", "a" + fffd + "b"},
        {R"("\udc00")", fffd},
        {R"("\ud800\ud800\udc00")", fffd + "\xF0\x90\x80\x80"},  // a high one, then a pair
        {R"("\ud800\u0041")", fffd + "A"},
        {R"("\ud83d")", fffd},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [text, expected] : cases) {
        auto read = parse_command_arguments(text, 128);
        ASSERT_TRUE(read.has_value()) << text;
        EXPECT_EQ(read->get<std::string>(), expected) << text;
    }
}

// Every text in the list must fail with `Invalid` rather than `TooDeep`. The list covers bad
// syntax, bad numbers or escapes, raw control bytes, broken UTF-8, an embedded NUL and a
// non-string key.
TEST(CommandArguments, RefusesMalformedTextAndDeepNesting) {
    const std::vector<std::string> invalid = {
        "",
        "{",
        R"({"a":1,})",
        "[1,]",
        "{} x",
        "01",
        "1.",
        "-",
        "1e",
        "1e400",
        "tru",
        "'a'",
        "\"a",
        "\"\\x\"",
        "\"\\u12g4\"",
        "\"tab\there\"",
        "\"\xC3\"",              // cut sequence
        "\"\xC0\xAF\"",          // overlong
        "\"\xED\xA0\x80\"",      // an encoded surrogate
        "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
        "\"\xFF\"",
        std::string("\"a\0b\"", 5),
        "{1:2}",
    };
    for (const auto& text : invalid) {
        auto read = parse_command_arguments(text, 128);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_EQ(read.error(), ArgumentsError::Invalid) << text;
    }
    // `nested(n)` is n opening brackets followed by n closing ones, which makes n levels of depth.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(parse_command_arguments(nested(128), 128).has_value());
    EXPECT_EQ(parse_command_arguments(nested(129), 128).error(), ArgumentsError::TooDeep);
    // The enclosing object counts as a level too, so 128 arrays inside it come to 129.
    EXPECT_EQ(parse_command_arguments("{\"a\":" + nested(128) + "}", 128).error(), ArgumentsError::TooDeep);
    // 100000 brackets that are never closed still report `TooDeep`, not `Invalid`, so the depth
    // limit is hit before the missing end is noticed.
    EXPECT_EQ(parse_command_arguments(std::string(100000, '['), 128).error(), ArgumentsError::TooDeep);
    // Brackets inside strings are text.
    EXPECT_TRUE(parse_command_arguments("[\"" + std::string(500, '[') + "\"]", 128).has_value());
}

TEST(CommandArguments, LargeStringsWithEscapesAndNonAsciiTextAroundTheVectorScan) {
    std::string expected;
    std::string text = "{\"s\":\"";
    for (int i = 0; i < 5000; ++i) {
        // `i % 37` varies the run of 'a' from 0 to 36, so the escapes and the three-byte character
        // fall at every offset within the text.
        const std::string piece = std::string(static_cast<std::size_t>(i % 37), 'a') + "中";
        expected += piece + "\"\\";
        // The text carries the escaped forms `\"` and `\\`, while `expected` holds the quote and
        // backslash they decode to.
        text += piece + "\\\"\\\\";
    }
    text += "\"}";
    auto read = parse_command_arguments(text, 128);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ((*read)["s"].get<std::string>(), expected);
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
