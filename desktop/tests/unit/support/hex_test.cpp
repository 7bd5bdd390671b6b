/*
 * Checks the hex helpers: encoding gives two lower-case digits per byte, and decoding accepts
 * either case while refusing odd lengths and non-hex characters.
 */
#include "support/hex.h"

#include <gtest/gtest.h>

namespace zephra_desktop::support {
namespace {

TEST(Hex, EncodesLowerCaseAndDecodesEitherCase) {
    const Bytes bytes{0x00, 0x0f, 0xa5, 0xff};
    EXPECT_EQ(hex_lower(bytes), "000fa5ff");
    auto decoded = hex_decode("000FA5ff");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
}

TEST(Hex, RefusesOddLengthAndForeignCharacters) {
    struct Case {
        std::string_view text;
        std::string_view error;
    };
    // The reported offset is the index of the first bad character: 1 for 'g' in "0g", 0 for the
    // leading space.
    for (const Case& c : {Case{"abc", "odd number of hexadecimal digits"},
                          Case{"0g", "invalid hexadecimal character at offset 1"},
                          Case{" 0", "invalid hexadecimal character at offset 0"}}) {
        auto decoded = hex_decode(c.text);
        ASSERT_FALSE(decoded.has_value()) << c.text;
        EXPECT_EQ(decoded.error(), c.error) << c.text;
    }
}

}  // namespace
}  // namespace zephra_desktop::support
