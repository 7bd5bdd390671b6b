#pragma once
// Images the service delivers wrapped: a GIF, then the real image under AES-128-GCM, then a 52-byte
// trailer (kind magic, version fields, GIF and ciphertext lengths, nonce, tag). Unwrapped images get
// their type from their first bytes.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "support/bytes.h"
#include "support/crypto.h"

namespace zephra_desktop::media {

using SharedBytes = std::shared_ptr<const support::Bytes>;

inline constexpr std::size_t kWrapTrailerSize = 52;

struct NotWrapped {};
struct WrapFailure {};
using UnwrapResult = std::variant<NotWrapped, support::Bytes, WrapFailure>;

// `key` is the service's image-wrap key; without one every wrapped payload fails.
UnwrapResult unwrap_gif_payload(support::ByteView bytes, const std::optional<support::AesKey>& key);

struct DecodedImage {
    std::string mime;
    SharedBytes bytes;
    bool unwrapped = false;
};

// Nothing when a wrapped payload is damaged or does not authenticate.
std::optional<DecodedImage> decode_image_payload(std::string mime, SharedBytes bytes,
                                                 const std::optional<support::AesKey>& key);

std::string sniff_image_mime(support::ByteView bytes);

// Builds a wrapped payload (the service's side; tests and the demo service use it).
support::Bytes wrap_image_payload(support::ByteView gif, support::ByteView image, const support::AesKey& key,
                                  const support::GcmNonce& nonce);

}  // namespace zephra_desktop::media
