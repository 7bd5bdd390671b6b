/*
 * Checks the standard and URL-safe Base64 codecs: exact encodings of short inputs, round trips,
 * the two alphabets' differing symbols, and the exact error text the strict decoders give. Errors
 * name a bad symbol by its byte value and zero-based offset.
 */
#include "support/base64.h"

#include <gtest/gtest.h>

namespace zephra_desktop::support {
namespace {

TEST(Base64, EncodesAndDecodesRfc4648Vectors) {
    const std::pair<std::string_view, std::string_view> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(base64_encode(as_bytes(plain)), encoded);
        auto decoded = base64_decode(encoded);
        ASSERT_TRUE(decoded.has_value()) << encoded << ": " << decoded.error();
        EXPECT_EQ(as_text(*decoded), plain);

        // The URL-safe form is expected to be the standard one cut at its first '=', e.g. "Zg=="
        // gives "Zg". When there is no '=', find returns npos and substr keeps the whole string.
        std::string url(encoded.substr(0, encoded.find('=')));
        EXPECT_EQ(base64url_encode(as_bytes(plain)), url);
        auto url_decoded = base64url_decode(url);
        ASSERT_TRUE(url_decoded.has_value()) << url << ": " << url_decoded.error();
        EXPECT_EQ(as_text(*url_decoded), plain);
    }
}

TEST(Base64, AlphabetsDifferInTheLastTwoSymbols) {
    // These bits split into the sextets 62, 63, 62, 63, the two values whose symbols differ
    // between the alphabets.
    const Bytes bytes{0xfb, 0xff, 0xbf};
    EXPECT_EQ(base64_encode(bytes), "+/+/");
    EXPECT_EQ(base64url_encode(bytes), "-_-_");
    EXPECT_EQ(base64_decode("+/+/").value(), bytes);
    EXPECT_EQ(base64url_decode("-_-_").value(), bytes);
    // Each decoder refuses the other's symbols at the first byte: 45 is '-' and 43 is '+'.
    EXPECT_EQ(base64_decode("-_-_").error(), "Invalid symbol 45, offset 0.");
    EXPECT_EQ(base64url_decode("+/+/").error(), "Invalid symbol 43, offset 0.");
}

TEST(Base64, DecodingIsStrict) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // "Zh==" fails because 'Z' and 'h' carry 12 bits, only 8 of which make the byte. The 4 left
    // over from 'h' (33) are 0001, not zero. In "Zm9=", the last 2 bits of '9' (61) are 01.
    const Case standard[] = {
        {"Zm9 v", "Invalid symbol 32, offset 3."},
        {" Zm9v", "Invalid symbol 32, offset 0."},
        {"Zm9v\n", "Invalid symbol 10, offset 4."},
        {"Zg==\n", "Invalid symbol 10, offset 4."},
        {"Zg=a", "Invalid symbol 61, offset 2."},
        {"Zm9v=", "Invalid symbol 61, offset 4."},
        {"Zm9vZ", "Invalid input length."},
        {"Zm9vZ===", "Invalid input length."},
        {"Zg", "Invalid padding"},
        {"Zg=", "Invalid padding"},
        {"Zm8", "Invalid padding"},
        {"Zm8==", "Invalid padding"},
        {"Zh==", "Invalid last symbol 104, offset 1."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"AAAAAAAAAAAAAAAAAAAAAB==", "Invalid last symbol 66, offset 21."},
    };
    for (const Case& c : standard) {
        auto decoded = base64_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
    // The URL-safe decoder refuses padding. A lone "Z" is 6 bits, too few for any byte, so it is a
    // length error.
    const Case url[] = {
        {"Zg==", "Invalid padding"},
        {"Zm8=", "Invalid padding"},
        {"Zh", "Invalid last symbol 104, offset 1."},
        {"Z", "Invalid input length."},
        {"Zm+v", "Invalid symbol 43, offset 2."},
    };
    for (const Case& c : url) {
        auto decoded = base64url_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

// Lengths 0 to 299 cover each remainder mod 3 many times. Bytes are appended after the checks, so
// the first pass covers empty input.
TEST(Base64, RoundTripsEveryTailLength) {
    Bytes bytes;
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)).value(), bytes);
        bytes.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    }
}

}  // namespace
}  // namespace zephra_desktop::support
