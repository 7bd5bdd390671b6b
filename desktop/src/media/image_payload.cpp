/*
 * Recognises, unwraps and builds image payloads that carry an AES-128-GCM encrypted image behind a
 * GIF, followed by a fixed 52-byte trailer at the end. The TrailerField table describes that
 * trailer once. read_field and write_field encode its integers for both unwrap_gif_payload and
 * wrap_image_payload, so the two sides share one set of offsets. decode_image_payload passes an
 * unwrapped payload through with its given type. It gives a decrypted image the type that
 * sniff_image_mime reads from its first bytes.
 */
#include "media/image_payload.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zephra_desktop::media {

namespace {

// The trailer's fields, as offsets within it; every integer is big-endian. The reader and the writer
// both go through these.
struct TrailerField {
    std::size_t offset;
    std::size_t size;
    // end() is one past the field's last byte, which is the next field's offset.
    constexpr std::size_t end() const { return offset + size; }
};
constexpr TrailerField kKindMagicField{0, 8};
// Three fixed fields, each holding 1.
constexpr TrailerField kFixedByteA{8, 1};
constexpr TrailerField kFixedByteB{9, 1};
constexpr TrailerField kFixedWord{10, 2};
constexpr TrailerField kGifLengthField{12, 4};
constexpr TrailerField kCipherLengthField{16, 8};
constexpr TrailerField kNonceField{24, 12};
constexpr TrailerField kTagField{36, 16};
// The associated data of the encryption: every field before the tag.
constexpr std::size_t kAuthenticatedSize = kTagField.offset;
// Fails the build if the fields leave a gap, overlap, or do not fill exactly kWrapTrailerSize
// bytes.
static_assert(kFixedByteA.offset == kKindMagicField.end() && kFixedByteB.offset == kFixedByteA.end() &&
              kFixedWord.offset == kFixedByteB.end() && kGifLengthField.offset == kFixedWord.end() &&
              kCipherLengthField.offset == kGifLengthField.end() &&
              kNonceField.offset == kCipherLengthField.end() && kTagField.offset == kNonceField.end() &&
              kTagField.end() == kWrapTrailerSize);

constexpr std::array<std::uint8_t, kKindMagicField.size> kKindMagic = {0xD7, 0x3A, 0x8C, 0xF1,
                                                                       0x56, 0xB9, 0x20, 0x4E};
static_assert(std::tuple_size_v<support::GcmNonce> == kNonceField.size &&
              std::tuple_size_v<support::GcmTag> == kTagField.size);
// The shortest GIF part a wrapped payload may have.
constexpr std::uint64_t kMinGifLength = 35;

// Reads big-endian: each byte shifts the value up by 8 bits, so bytes 00 00 01 02 at
// kGifLengthField read as 258.
std::uint64_t read_field(const std::uint8_t* trailer, TrailerField field) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < field.size; ++i)
        v = (v << 8) | trailer[field.offset + i];
    return v;
}

// Writes the lowest byte last, the inverse of read_field. Bits above the field's size are dropped.
void write_field(std::uint8_t* trailer, TrailerField field, std::uint64_t v) {
    for (std::size_t i = 0; i < field.size; ++i)
        trailer[field.end() - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool starts_with(support::ByteView bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() &&
           std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

UnwrapResult unwrap_gif_payload(support::ByteView bytes, const std::optional<support::AesKey>& key) {
    const std::size_t length = bytes.size();
    // An input too short for a trailer, or without the magic, is an ordinary image rather than a
    // damaged wrapped one.
    if (length < kWrapTrailerSize)
        return NotWrapped{};
    const std::uint8_t* trailer = bytes.data() + length - kWrapTrailerSize;
    if (!std::equal(kKindMagic.begin(), kKindMagic.end(), trailer + kKindMagicField.offset))
        return NotWrapped{};
    // From here on the magic has matched, so every mismatch is a WrapFailure rather than a plain
    // image.
    if (read_field(trailer, kFixedByteA) != 1 || read_field(trailer, kFixedByteB) != 1)
        return WrapFailure{};
    const std::uint64_t gif_length = read_field(trailer, kGifLengthField);
    const std::uint64_t cipher_length = read_field(trailer, kCipherLengthField);
    // Both additions are checked before they are made, so huge lengths cannot wrap around and pass
    // the size test below.
    if (cipher_length > UINT64_MAX - gif_length || gif_length + cipher_length > UINT64_MAX - kWrapTrailerSize)
        return WrapFailure{};
    // The three parts must fill the input exactly. For example, a 100-byte input with its 52-byte
    // trailer could hold a 40-byte GIF and 8 bytes of ciphertext.
    if (gif_length < kMinGifLength || cipher_length == 0 ||
        gif_length + cipher_length + kWrapTrailerSize != length)
        return WrapFailure{};
    // The GIF must open with a GIF signature and end with ';' at gif_length - 1, which the size
    // check above keeps in range.
    if (!(starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) || bytes[gif_length - 1] != ';')
        return WrapFailure{};
    if (read_field(trailer, kFixedWord) != 1)
        return WrapFailure{};
    if (!key)
        return WrapFailure{};
    // The ciphertext is copied out and decrypted in that copy, which is returned only if the tag
    // checks.
    support::Bytes plain(bytes.begin() + static_cast<std::ptrdiff_t>(gif_length),
                         bytes.begin() + static_cast<std::ptrdiff_t>(gif_length + cipher_length));
    support::GcmNonce nonce;
    std::copy_n(trailer + kNonceField.offset, nonce.size(), nonce.begin());
    support::GcmTag tag;
    std::copy_n(trailer + kTagField.offset, tag.size(), tag.begin());
    // The associated data is the first 36 trailer bytes, so the magic, fixed fields, lengths and
    // nonce are all authenticated together with the ciphertext.
    if (!support::aes128_gcm_decrypt_in_place(*key, nonce, support::ByteView(trailer, kAuthenticatedSize),
                                              plain, tag))
        return WrapFailure{};
    return plain;
}

std::optional<DecodedImage> decode_image_payload(std::string mime, SharedBytes bytes,
                                                 const std::optional<support::AesKey>& key) {
    auto result = unwrap_gif_payload(*bytes, key);
    // A payload that is not wrapped keeps the caller's MIME and the same shared buffer, with no
    // copy.
    if (std::holds_alternative<NotWrapped>(result))
        return DecodedImage{std::move(mime), std::move(bytes), false};
    if (std::holds_alternative<WrapFailure>(result))
        return std::nullopt;
    auto plain = std::make_shared<const support::Bytes>(std::move(std::get<support::Bytes>(result)));
    std::string sniffed = sniff_image_mime(*plain);
    return DecodedImage{std::move(sniffed), std::move(plain), true};
}

std::string sniff_image_mime(support::ByteView b) {
    const std::size_t n = b.size();
    // Checks run from the shortest signature up, and each length guard keeps the next reads in
    // bounds.
    if (n < 3)
        return "application/octet-stream";
    if (b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF)
        return "image/jpeg";
    static constexpr std::uint8_t kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
    if (n >= 8 && std::equal(std::begin(kPng), std::end(kPng), b.begin()))
        return "image/png";
    if (n < 6)
        return "application/octet-stream";
    if (starts_with(b, "GIF87a") || starts_with(b, "GIF89a"))
        return "image/gif";
    if (n < 12)
        return "application/octet-stream";
    if (starts_with(b, "RIFF") && starts_with(b, "WEBP", 8))
        return "image/webp";
    // Matches a box of type ftyp at offset 4 whose brand at offset 8 is avif or avis.
    if (starts_with(b, "ftyp", 4) && starts_with(b, "avi", 8) && (b[11] == 'f' || b[11] == 's'))
        return "image/avif";
    return "application/octet-stream";
}

support::Bytes wrap_image_payload(support::ByteView gif, support::ByteView image, const support::AesKey& key,
                                  const support::GcmNonce& nonce) {
    // The output is the GIF, then the image bytes encrypted in place, then the trailer.
    support::Bytes out(gif.begin(), gif.end());
    out.insert(out.end(), image.begin(), image.end());
    std::array<std::uint8_t, kWrapTrailerSize> trailer{};
    std::copy(kKindMagic.begin(), kKindMagic.end(), trailer.begin() + kKindMagicField.offset);
    write_field(trailer.data(), kFixedByteA, 1);
    write_field(trailer.data(), kFixedByteB, 1);
    write_field(trailer.data(), kFixedWord, 1);
    write_field(trailer.data(), kGifLengthField, gif.size());
    write_field(trailer.data(), kCipherLengthField, image.size());
    // The nonce and lengths must be in the trailer before encrypting, because its first 36 bytes
    // are the associated data the tag covers.
    std::copy(nonce.begin(), nonce.end(), trailer.begin() + kNonceField.offset);
    std::span<std::uint8_t> cipher(out.data() + gif.size(), image.size());
    const support::GcmTag tag = support::aes128_gcm_encrypt_in_place(
        key, nonce, support::ByteView(trailer.data(), kAuthenticatedSize), cipher);
    std::copy(tag.begin(), tag.end(), trailer.begin() + kTagField.offset);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

}  // namespace zephra_desktop::media
