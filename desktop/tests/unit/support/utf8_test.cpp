/*
 * Tests the text helpers. is_utf8 rejects overlong forms, surrogates, values beyond U+10FFFF, and
 * cut or stray bytes. trim_unicode and is_blank work on Unicode white space, while trim_ascii,
 * ascii_lower and ascii_iequals work only on ASCII. percent_decode leaves malformed escapes as
 * written and undoes percent_encode.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

namespace zephra_desktop::support {
namespace {

TEST(Utf8, AcceptsOnlyWellFormedText) {
    const std::pair<std::string_view, bool> cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", true},  // U+00E9 U+4E2D U+1F600
        {"\xf4\x8f\xbf\xbf", true},                      // U+10FFFF
        {"\xef\xbf\xbf", true},                          // U+FFFF
        {"\xc0\xaf", false},                             // overlong "/"
        {"\xe0\x80\xaf", false},                         // overlong, three bytes
        {"\xf0\x80\x80\xaf", false},                     // overlong, four bytes
        {"\xed\xa0\x80", false},                         // U+D800
        {"\xed\xbf\xbf", false},                         // U+DFFF
        {"\xf4\x90\x80\x80", false},                     // U+110000
        {"\xf5\x80\x80\x80", false},
        {"\x80", false},       // lone continuation
        {"a\xe4\xb8", false},  // cut short
        {"\xe4\xb8x", false},
        {"\xff", false},
    };
    // Each case goes through both overloads, the text itself and its bytes through as_bytes, and
    // both must agree.
    for (auto [text, valid] : cases) {
        EXPECT_EQ(is_utf8(text), valid) << ::testing::PrintToString(std::string(text));
        EXPECT_EQ(is_utf8(as_bytes(text)), valid);
    }
}

// trim_unicode strips Unicode white space, including the ASCII controls \v and \f that trim_ascii
// keeps, from the ends only, leaving inner spaces alone.
TEST(Utf8, TrimsUnicodeWhiteSpaceAtBothEnds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"  abc\t\n", "abc"},
        {"\xe3\x80\x80\xe4\xb8\xad\xe6\x96\x87\xc2\xa0", "\xe4\xb8\xad\xe6\x96\x87"},  // U+3000 ... U+00A0
        {"\xe2\x80\xa8x\xe2\x80\x8a\xc2\x85", "x"},                  // U+2028, U+200A, U+0085
        {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // U+200B is not white space
        {"a b", "a b"},
        {"\v\f\r", ""},
        {"", ""},
        {"\xe1\x9a\x80\xe2\x81\x9f\xe2\x80\xaf", ""},  // U+1680 U+205F U+202F
    };
    for (auto [text, trimmed] : cases) {
        EXPECT_EQ(trim_unicode(text), trimmed) << ::testing::PrintToString(std::string(text));
    }
}

TEST(Utf8, BlankMeansNothingButUnicodeWhiteSpace) {
    for (std::string_view blank :
         {"", " \t\r\n", "\xe3\x80\x80", "\xc2\xa0", "\xe2\x80\x83", "\xe2\x80\xa8 \xc2\x85"})
        EXPECT_TRUE(is_blank(blank)) << ::testing::PrintToString(std::string(blank));
    // U+200B (zero width space) and U+FEFF are not white space; invalid UTF-8 is not blank either.
    for (std::string_view text : {"a", "\xe2\x80\x8b", "\xef\xbb\xbf", "\xe3\x80\x80x", "\xff"})
        EXPECT_FALSE(is_blank(text)) << ::testing::PrintToString(std::string(text));
}

TEST(Utf8, AsciiHelpers) {
    // trim_ascii strips only space, tab, line feed, form feed and carriage return, so non-ASCII
    // white space stays.
    EXPECT_EQ(trim_ascii(" \t\n\f\rA b\r\n"), "A b");
    EXPECT_EQ(trim_ascii("\vx\v"), "\vx\v");  // vertical tab is kept
    EXPECT_EQ(trim_ascii("\xc2\xa0x"), "\xc2\xa0x");
    // ascii_lower changes only A to Z, and the UTF-8 bytes of the accented letter pass through
    // unchanged.
    EXPECT_EQ(ascii_lower("GET /Index.HTML \xc3\x89"), "get /index.html \xc3\x89");
    EXPECT_TRUE(ascii_iequals("Content-Length", "content-LENGTH"));
    EXPECT_FALSE(ascii_iequals("Content-Length", "Content-Lengt"));
    EXPECT_FALSE(ascii_iequals("\xc3\x89", "\xc3\xa9"));  // only ASCII letters fold
    EXPECT_FALSE(ascii_iequals("[", "{"));                // 0x5B and 0x7B differ only in bit 5
}

TEST(Utf8, PercentCoding) {
    // percent_decode turns only a % followed by two hex digits of either case into a byte. A short
    // or non-hex escape stays as written, and the scan goes on after that %, so "%%41" keeps the
    // first % and decodes the rest, and + stays +.
    const std::pair<std::string_view, std::string_view> decoding[] = {
        {"a%20b", "a b"},
        {"%E4%B8%ad", "\xe4\xb8\xad"},
        {"a+b", "a+b"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%41", "%zzA"},
        {"%%41", "%A"},
        {"%ff", "\xff"},
        {"%00", std::string_view("\0", 1)},
    };
    for (auto [text, decoded] : decoding)
        EXPECT_EQ(percent_decode(text), decoded) << text;

    EXPECT_EQ(percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(percent_encode("a b/c?d=e&f+\xe4\xb8\xad%"), "a%20b%2Fc%3Fd%3De%26f%2B%E4%B8%AD%25");
    std::string all;
    for (int b = 0; b < 256; ++b)
        all.push_back(static_cast<char>(b));
    // Encoding then decoding all 256 byte values, NUL and high bytes included, gives back the
    // input.
    EXPECT_EQ(percent_decode(percent_encode(all)), all);
}

}  // namespace
}  // namespace zephra_desktop::support
