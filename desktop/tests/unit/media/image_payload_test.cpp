/*
 * Tests the image payload codec, where a real image is encrypted under an AES key and GCM nonce
 * and carried behind a GIF, ending in a 52-byte trailer. The helpers build one fixed GIF, one WebP
 * body and one wrapped payload. The tests decode that payload, damage single bytes of it, compare
 * against vectors made outside the program, and run the MIME sniffer over a table.
 */
#include "media/image_payload.h"

#include <gtest/gtest.h>

#include "support/vectors.h"

namespace zephra_desktop::media {
namespace {

const support::AesKey kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const support::GcmNonce kNonce = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// 47 bytes: the six-byte GIF89a header, 40 filler bytes and the closing ';' at index 46, which the
// damage cases aim at.
support::Bytes gif() {
    std::string text = "GIF89a";
    text += std::string(40, '\x01');
    text += ";";
    return support::to_bytes(text);
}

support::Bytes webp() {
    // The explicit length of 24 keeps the zero bytes of the RIFF size field, where a plain C
    // string would end.
    return support::to_bytes(std::string("RIFF\x10\0\0\0WEBPVP8 payload", 24));
}

// An empty view means the default WebP body, so most tests wrap a real image without naming one.
support::Bytes wrapped(support::ByteView image = {}) {
    const support::Bytes plain = image.empty() ? webp() : support::Bytes(image.begin(), image.end());
    return wrap_image_payload(gif(), plain, kKey, kNonce);
}

std::optional<DecodedImage> decode(support::Bytes bytes, std::string mime = "image/gif") {
    return decode_image_payload(std::move(mime), std::make_shared<const support::Bytes>(std::move(bytes)),
                                kKey);
}

TEST(ImagePayload, UnwrapsAndSniffsTheRealImage) {
    auto image = decode(wrapped());
    ASSERT_TRUE(image.has_value());
    EXPECT_TRUE(image->unwrapped);
    EXPECT_EQ(image->mime, "image/webp");
    EXPECT_EQ(*image->bytes, webp());
}

TEST(ImagePayload, PlainImagesPassUntouched) {
    auto bytes = std::make_shared<const support::Bytes>(gif());
    auto image = decode_image_payload("image/png", bytes, kKey);
    ASSERT_TRUE(image.has_value());
    EXPECT_FALSE(image->unwrapped);
    EXPECT_EQ(image->mime, "image/png");
    EXPECT_EQ(image->bytes.get(), bytes.get());  // not copied
    // 51 bytes is one short of the 52-byte trailer, so the input cannot hold one and comes back as
    // a plain image.
    support::Bytes short_input(51, 0xD7);
    EXPECT_FALSE(decode(short_input)->unwrapped);
    // Changing the first trailer byte makes the input unrecognised as wrapped, so it passes as
    // plain instead of failing.
    support::Bytes other_magic = wrapped();
    other_magic[other_magic.size() - 52] ^= 1;
    EXPECT_FALSE(decode(other_magic)->unwrapped);
}

TEST(ImagePayload, DamagedPayloadsFail) {
    const std::size_t t = wrapped().size() - 52;  // trailer offset
    struct Case {
        const char* name;
        std::function<void(support::Bytes&)> damage;
    };
    // Once the first trailer bytes are recognised, every other trailer field, the GIF in front and
    // the encrypted part must hold exactly; any single change makes the decode fail instead of
    // passing as plain. Index 50 lies in the ciphertext, just after the 47-byte GIF.
    const Case cases[] = {
        {"byte 8 is 2", [&](support::Bytes& b) { b[t + 8] = 2; }},
        {"byte 9 is 0", [&](support::Bytes& b) { b[t + 9] = 0; }},
        {"G is 34", [&](support::Bytes& b) { b[t + 15] = 34; }},
        {"P is 0", [&](support::Bytes& b) { std::fill(b.begin() + t + 16, b.begin() + t + 24, 0); }},
        {"one byte longer", [&](support::Bytes& b) { b.insert(b.begin() + 10, 0); }},
        {"GIF version 88a", [&](support::Bytes& b) { b[4] = '8'; }},
        {"GIF without ;", [&](support::Bytes& b) { b[46] = '!'; }},
        {"field at 10 is 2", [&](support::Bytes& b) { b[t + 11] = 2; }},
        {"nonce changed", [&](support::Bytes& b) { b[t + 24] ^= 1; }},
        {"ciphertext changed", [&](support::Bytes& b) { b[50] ^= 1; }},
        {"tag changed", [&](support::Bytes& b) { b[t + 51] ^= 1; }},
    };
    for (const Case& c : cases) {
        support::Bytes bytes = wrapped();
        c.damage(bytes);
        EXPECT_FALSE(decode(bytes).has_value()) << c.name;
    }
    // A recognised payload with no key cannot be opened, so it fails instead of passing as plain.
    EXPECT_FALSE(
        decode_image_payload("image/gif", std::make_shared<const support::Bytes>(wrapped()), std::nullopt))
        << "no key configured";
}

// Payloads wrapped outside the program: the reader opens them and the writer makes them byte for byte.
TEST(ImagePayload, MatchesPayloadsWrappedByTheFixtureScript) {
    const auto cases = testing::vectors("wrapped_images");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const auto key = testing::hex_array<16>(c["key"]);
        const auto nonce = testing::hex_array<12>(c["nonce"]);
        const support::Bytes gif = testing::hex_bytes(c["gif"]);
        const support::Bytes image = testing::hex_bytes(c["image"]);
        const support::Bytes outside = testing::hex_bytes(c["wrapped"]);

        auto decoded =
            decode_image_payload("image/gif", std::make_shared<const support::Bytes>(outside), key);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_TRUE(decoded->unwrapped);
        EXPECT_EQ(decoded->mime, c["mime"].get<std::string>());
        EXPECT_EQ(*decoded->bytes, image);

        // Wrapping again with the vector's nonce must rebuild the stored bytes exactly.
        EXPECT_EQ(wrap_image_payload(gif, image, key, nonce), outside);
    }
}

TEST(SniffImageMime, Table) {
    struct Case {
        std::string bytes;
        std::string_view mime;
    };
    // Each signature must be complete: two JPEG bytes, a five-byte GIF prefix or an unlisted ftyp
    // brand give application/octet-stream.
    const Case cases[] = {
        {"\xFF\xD8", "application/octet-stream"},
        {"\xFF\xD8\xFF", "image/jpeg"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"GIF87a", "image/gif"},
        {"GIF89", "application/octet-stream"},
        {"abcdefg", "application/octet-stream"},
        {std::string("RIFF\0\0\0\0WEBP", 12), "image/webp"},
        {std::string("\0\0\0\0ftypavif", 12), "image/avif"},
        {std::string("\0\0\0\0ftypavis", 12), "image/avif"},
        {std::string("\0\0\0\0ftypheic", 12), "application/octet-stream"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(sniff_image_mime(support::as_bytes(c.bytes)), c.mime) << c.bytes;
}

}  // namespace
}  // namespace zephra_desktop::media
