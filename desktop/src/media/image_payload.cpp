#include "media/image_payload.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace zephra_desktop::media {

namespace {

constexpr std::array<std::uint8_t, 8> kKindMagic = {0xD7, 0x3A, 0x8C, 0xF1, 0x56, 0xB9, 0x20, 0x4E};

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i)
        v = (v << 8) | p[i];
    return v;
}

void write_be(std::uint8_t* p, std::uint64_t v, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
        p[n - 1 - i] = static_cast<std::uint8_t>(v >> (8 * i));
}

bool starts_with(support::ByteView bytes, std::string_view prefix, std::size_t at = 0) {
    return bytes.size() >= at + prefix.size() &&
           std::memcmp(bytes.data() + at, prefix.data(), prefix.size()) == 0;
}

}  // namespace

UnwrapResult unwrap_gif_payload(support::ByteView bytes, const std::optional<support::AesKey>& key) {
    const std::size_t length = bytes.size();
    if (length < kWrapTrailerSize)
        return NotWrapped{};
    const std::uint8_t* trailer = bytes.data() + length - kWrapTrailerSize;
    if (!std::equal(kKindMagic.begin(), kKindMagic.end(), trailer))
        return NotWrapped{};
    if (trailer[8] != 1 || trailer[9] != 1)
        return WrapFailure{};
    const std::uint64_t gif_length = read_be(trailer + 12, 4);
    const std::uint64_t cipher_length = read_be(trailer + 16, 8);
    if (cipher_length > UINT64_MAX - gif_length || gif_length + cipher_length > UINT64_MAX - kWrapTrailerSize)
        return WrapFailure{};
    if (gif_length < 35 || cipher_length == 0 || gif_length + cipher_length + kWrapTrailerSize != length)
        return WrapFailure{};
    if (!(starts_with(bytes, "GIF87a") || starts_with(bytes, "GIF89a")) || bytes[gif_length - 1] != ';')
        return WrapFailure{};
    if (read_be(trailer + 10, 2) != 1)
        return WrapFailure{};
    if (!key)
        return WrapFailure{};
    support::Bytes plain(bytes.begin() + static_cast<std::ptrdiff_t>(gif_length),
                         bytes.begin() + static_cast<std::ptrdiff_t>(gif_length + cipher_length));
    support::GcmNonce nonce;
    std::copy_n(trailer + 24, nonce.size(), nonce.begin());
    support::GcmTag tag;
    std::copy_n(trailer + 36, tag.size(), tag.begin());
    if (!support::aes128_gcm_decrypt_in_place(*key, nonce, support::ByteView(trailer, 36), plain, tag))
        return WrapFailure{};
    return plain;
}

std::optional<DecodedImage> decode_image_payload(std::string mime, SharedBytes bytes,
                                                 const std::optional<support::AesKey>& key) {
    auto result = unwrap_gif_payload(*bytes, key);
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
    if (starts_with(b, "ftyp", 4) && starts_with(b, "avi", 8) && (b[11] == 'f' || b[11] == 's'))
        return "image/avif";
    return "application/octet-stream";
}

support::Bytes wrap_image_payload(support::ByteView gif, support::ByteView image, const support::AesKey& key,
                                  const support::GcmNonce& nonce) {
    support::Bytes out(gif.begin(), gif.end());
    out.insert(out.end(), image.begin(), image.end());
    std::array<std::uint8_t, kWrapTrailerSize> trailer{};
    std::copy(kKindMagic.begin(), kKindMagic.end(), trailer.begin());
    trailer[8] = 1;
    trailer[9] = 1;
    write_be(trailer.data() + 10, 1, 2);
    write_be(trailer.data() + 12, gif.size(), 4);
    write_be(trailer.data() + 16, image.size(), 8);
    std::copy(nonce.begin(), nonce.end(), trailer.begin() + 24);
    std::span<std::uint8_t> cipher(out.data() + gif.size(), image.size());
    const support::GcmTag tag =
        support::aes128_gcm_encrypt_in_place(key, nonce, support::ByteView(trailer.data(), 36), cipher);
    std::copy(tag.begin(), tag.end(), trailer.begin() + 36);
    out.insert(out.end(), trailer.begin(), trailer.end());
    return out;
}

}  // namespace zephra_desktop::media
