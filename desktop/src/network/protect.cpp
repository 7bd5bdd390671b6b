/*
 * Protects API traffic without keeping any state; the clock and the random source come from
 * Entropy. Bodies are sealed with AES-128-GCM and sent as base64 of nonce, ciphertext and tag.
 * Answers marked as encoded are opened, and their "data" is replaced in place. The CSRF token
 * joins the request's fields, the time and an MD5 of query and body, reverses them by characters
 * and seals the result with the action as associated data. The disguised action packs a time slot
 * and 5-bit letters, XORs them with an HMAC keystream drawn from four random bytes and writes them
 * in Crockford Base32.
 */
#include "network/protect.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <initializer_list>

#include "support/base64.h"
#include "support/expected.h"
#include "support/hex.h"
#include "support/utf8.h"

namespace zephra_desktop::network {

namespace json = support::json;

namespace {

// Sealed layout: the 12-byte nonce first, the 16-byte tag last, the ciphertext between them.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// Plaintext or associated data longer than 2^36 bytes is refused before anything is sealed.
constexpr std::uint64_t kLargestSealedInput = std::uint64_t{1} << 36;

// Copies only the first key.size() bytes; every caller runs check_api_body_key before reaching
// this.
support::AesKey body_key(const ServiceConfig& config) {
    support::AesKey key{};
    std::memcpy(key.data(), config.api_body_key.data(), key.size());
    return key;
}

// True only for an object whose string "encoding" equals "encoded" with the answer's ASCII letters
// lowercased, so "Encoded" also matches.
bool is_encoded_marker(const json::Json& answer) {
    if (!answer.is_object()) {
        return false;
    }
    auto found = answer.find("encoding");
    if (found == answer.end() || !found->is_string()) {
        return false;
    }
    const std::string& marker = found->get_ref<const std::string&>();
    constexpr std::string_view kEncoded = "encoded";
    return marker.size() == kEncoded.size() &&
           std::equal(marker.begin(), marker.end(), kEncoded.begin(), [](char a, char b) {
               return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
           });
}

// Reverses by characters, each keeping its own UTF-8 bytes: a character is a byte and the
// continuation bytes after it. The bytes are reversed as a whole, then each character's bytes are
// put back in their order (after the first pass they stand as the continuation bytes, then the byte
// that led them).
void reverse_characters(std::string& text) {
    std::reverse(text.begin(), text.end());
    auto is_continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; };
    for (auto at = text.begin(); at != text.end();) {
        if (!is_continuation(*at)) {
            ++at;
            continue;
        }
        // Example: "aé" is 61 C3 A9; the first pass gives A9 C3 61, and this run A9 plus its
        // leading C3 is reversed back to C3 A9 61.
        auto end = std::find_if_not(at, text.end(), is_continuation);
        // The leading byte, unless the text started with continuation bytes.
        if (end != text.end()) {
            ++end;
        }
        std::reverse(at, end);
        at = end;
    }
}

// 20 bytes are 160 bits, exactly 32 five-bit groups, so no bits are left over and no padding is
// written. Older bits shifted out of the 32-bit buffer are never read again, because of the mask.
std::string crockford_base32(const std::array<std::uint8_t, 20>& bytes) {
    std::string out;
    out.reserve(32);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (std::uint8_t byte : bytes) {
        buffer = (buffer << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            out.push_back(kCrockfordAlphabet[(buffer >> (bits - 5)) & 0x1f]);
            bits -= 5;
        }
    }
    return out;
}

}  // namespace

std::uint64_t unix_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock before the epoch gives a negative count, which is clamped to 0.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<std::string, std::string> encrypt_api_payload(const ServiceConfig& config,
                                                            const Entropy& entropy,
                                                            std::string_view plaintext,
                                                            std::string_view associated) {
    VELUNE_RETURN_IF_ERROR(check_api_body_key(config));
    if (plaintext.size() > kLargestSealedInput || associated.size() > kLargestSealedInput) {
        return std::unexpected("failed to encrypt API payload");
    }
    // The sealed buffer is plaintext size plus 28; e.g. 5 bytes of plaintext give 33 bytes, or 44
    // base64 characters.
    support::Bytes sealed(kNonceSize + plaintext.size() + kTagSize);
    support::GcmNonce nonce{};
    entropy.random->fill(nonce);
    std::copy(nonce.begin(), nonce.end(), sealed.begin());
    std::copy(plaintext.begin(), plaintext.end(), sealed.begin() + kNonceSize);
    // The plaintext copied after the nonce is encrypted where it stands, and the tag is written
    // straight after it.
    std::span<std::uint8_t> data(sealed.data() + kNonceSize, plaintext.size());
    support::GcmTag tag =
        support::aes128_gcm_encrypt_in_place(body_key(config), nonce, support::as_bytes(associated), data);
    std::copy(tag.begin(), tag.end(),
              sealed.begin() + static_cast<std::ptrdiff_t>(kNonceSize + plaintext.size()));
    return support::base64_encode(sealed);
}

std::expected<void, std::string> decrypt_api_response(const ServiceConfig& config, json::Json& answer,
                                                      std::string_view associated) {
    // Answers without the marker are left untouched and count as success.
    if (!is_encoded_marker(answer)) {
        return {};
    }
    auto payload = answer.find("data");
    if (payload == answer.end() || !payload->is_string()) {
        return std::unexpected("encoded API response has no payload");
    }
    auto sealed = support::base64_decode(payload->get_ref<const std::string&>());
    if (!sealed) {
        return std::unexpected("invalid encrypted API response: " + sealed.error());
    }
    // At least one ciphertext byte is required, so a payload of exactly 28 bytes is rejected.
    if (sealed->size() <= kNonceSize + kTagSize) {
        return std::unexpected("encrypted API response is too short");
    }
    // The key is checked only after the framing, so a malformed payload reports the framing error
    // first.
    VELUNE_RETURN_IF_ERROR(check_api_body_key(config));
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    std::copy_n(sealed->begin(), kNonceSize, nonce.begin());
    std::copy_n(sealed->end() - kTagSize, kTagSize, tag.begin());
    const support::Bytes ciphertext(sealed->begin() + kNonceSize, sealed->end() - kTagSize);
    // The service seals some answers without associated data; those are accepted for any action.
    support::Bytes plain = ciphertext;
    bool opened = support::aes128_gcm_decrypt_in_place(body_key(config), nonce, support::as_bytes(associated),
                                                       plain, tag);
    if (!opened) {
        // The first try worked in place on plain, so the second starts again from the ciphertext.
        plain = ciphertext;
        opened = support::aes128_gcm_decrypt_in_place(body_key(config), nonce, {}, plain, tag);
    }
    if (!opened) {
        return std::unexpected("failed to decrypt API response");
    }
    auto value = json::parse_value(support::as_text(plain));
    if (!value) {
        return std::unexpected("invalid decrypted API response: " + value.error());
    }
    *payload = std::move(*value);
    return {};
}

std::expected<std::string, std::string> request_token(const ServiceConfig& config, const Entropy& entropy,
                                                      std::string_view action, std::string_view device_id,
                                                      std::string_view bundle_id,
                                                      std::string_view app_version, std::string_view query,
                                                      std::string_view body) {
    VELUNE_RETURN_IF_ERROR(check_application_key(config));
    // The digest covers the query, a newline and the body, so a change to either changes the
    // token.
    const support::Md5Digest digest = support::md5(
        {support::as_bytes(query), support::as_bytes(std::string_view("\n")), support::as_bytes(body)});
    const std::initializer_list<std::string_view> fields = {
        action,    device_id,  std::string_view("android"), std::string_view(config.application_key),
        bundle_id, app_version};
    // 32 hex characters plus 21: up to 20 decimal digits of a 64-bit time and its bar.
    std::size_t length = digest.size() * 2 + 21;  // the time's digits and its bar
    for (std::string_view field : fields) {
        length += field.size() + 1;
    }
    std::string plaintext;
    plaintext.reserve(length);
    for (std::string_view field : fields) {
        plaintext.append(field).push_back('|');
    }
    // Before reversal the text reads action|device|android|key|bundle|version|time|md5hex.
    support::append_decimal(plaintext, entropy.now_ms());
    plaintext.push_back('|');
    support::append_hex_lower(plaintext, digest);
    reverse_characters(plaintext);
    // The action is bound as associated data, so the token only opens for the same action.
    return encrypt_api_payload(config, entropy, plaintext, action);
}

std::expected<std::string, std::string> disguise_action(const ServiceConfig& config, const Entropy& entropy,
                                                        std::string_view action) {
    // Longer actions cannot fit: 14 bytes are 112 bits, and a 5-bit length plus 21 five-bit
    // letters takes 110 of them.
    if (action.size() > kLongestDisguisedAction) {
        return std::string(action);
    }
    VELUNE_RETURN_IF_ERROR(check_disguise_settings(config));
    // Slot (2 bytes, most significant first) and payload (14 bytes): the 5-bit length, then 5 bits
    // per character, from the most significant bit on.
    std::array<std::uint8_t, 16> plain{};
    // The slot is the time divided by time_slot_ms, kept to 16 bits; e.g. 1,000,000 ms with 60,000
    // ms slots gives 16.
    std::uint16_t slot = static_cast<std::uint16_t>((entropy.now_ms() / config.time_slot_ms) & 0xffff);
    plain[0] = static_cast<std::uint8_t>(slot >> 8);
    plain[1] = static_cast<std::uint8_t>(slot & 0xff);
    std::size_t bit = 16;
    // Writes 5 bits, most significant first, at the bit cursor; plain starts zeroed, so setting
    // bits with OR is enough.
    auto put = [&](unsigned value) {
        for (int i = 4; i >= 0; --i, ++bit) {
            if ((value >> i) & 1u) {
                plain[bit / 8] |= static_cast<std::uint8_t>(0x80u >> (bit % 8));
            }
        }
    };
    put(static_cast<unsigned>(action.size()));
    for (char c : action) {
        // Letters a to z map to 0 to 25; any other character maps to 26.
        put(c >= 'a' && c <= 'z' ? static_cast<unsigned>(c - 'a') : 26u);
    }
    std::array<std::uint8_t, 20> token{};
    // The first four bytes are random and stay in clear; their HMAC gives the keystream whose
    // first 16 bytes mask the rest.
    entropy.random->fill(std::span<std::uint8_t>(token.data(), 4));
    support::Sha256Digest keystream = support::hmac_sha256(support::as_bytes(config.disguise_key),
                                                           std::span<const std::uint8_t>(token.data(), 4));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        token[4 + i] = plain[i] ^ keystream[i];
    }
    return crockford_base32(token);
}

}  // namespace zephra_desktop::network
