#pragma once
// OpenSSL-backed primitives: AES-128-GCM, SHA-256, HMAC-SHA256, MD5, random bytes and UUIDs.
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>

#include "support/bytes.h"

namespace zephra_desktop::support {

using Sha256Digest = std::array<std::uint8_t, 32>;
using Md5Digest = std::array<std::uint8_t, 16>;
using AesKey = std::array<std::uint8_t, 16>;
using GcmNonce = std::array<std::uint8_t, 12>;
using GcmTag = std::array<std::uint8_t, 16>;

Sha256Digest sha256(ByteView bytes);
Md5Digest md5(ByteView bytes);
// The digest of the pieces one after another.
Md5Digest md5(std::initializer_list<ByteView> pieces);
Sha256Digest hmac_sha256(ByteView key, ByteView message);

// Incremental SHA-256 for data that arrives in pieces.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(ByteView bytes);
    Sha256Digest finish();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Encrypts in place and gives the 16-byte tag.
GcmTag aes128_gcm_encrypt_in_place(const AesKey& key, const GcmNonce& nonce, ByteView associated,
                                   std::span<std::uint8_t> data);
// Decrypts in place; false when the tag does not verify (the data is then unusable and is zeroed).
bool aes128_gcm_decrypt_in_place(const AesKey& key, const GcmNonce& nonce, ByteView associated,
                                 std::span<std::uint8_t> data, const GcmTag& tag);
// Decrypts `ciphertext` into `plaintext` (of the same size); false when the tag does not verify
// (`plaintext` is then zeroed).
bool aes128_gcm_decrypt(const AesKey& key, const GcmNonce& nonce, ByteView associated, ByteView ciphertext,
                        std::span<std::uint8_t> plaintext, const GcmTag& tag);

// Where random bytes come from: the system's cryptographic generator, or a fixed source in tests.
class RandomSource {
  public:
    virtual ~RandomSource() = default;
    virtual void fill(std::span<std::uint8_t> out) = 0;
};
RandomSource& system_random();

Bytes random_bytes(std::size_t count, RandomSource& source = system_random());
// A version-4 UUID written as 32 lower-case hexadecimal digits.
std::string uuid_v4_hex(RandomSource& source = system_random());

// Compares two buffers in time independent of their contents (lengths may differ: then false).
bool constant_time_equal(ByteView a, ByteView b);

}  // namespace zephra_desktop::support
