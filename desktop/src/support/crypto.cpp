#include "support/crypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <array>
#include <cstring>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "support/hex.h"

namespace zephra_desktop::support {

namespace {

// OpenSSL takes int lengths: larger buffers go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Failures of these calls mean a broken library or no memory; carrying on could hand out
// unencrypted or predictable data, so the process stops.
[[noreturn]] void crypto_failure(const char* what) {
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

void check(int result, const char* what) {
    if (result != 1)
        crypto_failure(what);
}

// OpenSSL 3 looks an algorithm up by name at every implicit use (EVP_sha256() and the like), which
// costs more than hashing a short message. They are fetched once and shared: fetched algorithms and a
// MAC context that is only ever duplicated may be used from any thread.
struct Algorithms {
    EVP_CIPHER* aes128_gcm = nullptr;
    EVP_MD* sha256 = nullptr;
    EVP_MD* md5 = nullptr;
    EVP_MAC_CTX* hmac_sha256 = nullptr;  // digest chosen, no key: a template for each message
};

const Algorithms& algorithms() {
    static const Algorithms fetched = [] {
        Algorithms out;
        out.aes128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        out.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        out.md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
        if (out.aes128_gcm == nullptr || out.sha256 == nullptr || out.md5 == nullptr)
            crypto_failure("EVP_*_fetch");
        EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
        if (hmac == nullptr)
            crypto_failure("EVP_MAC_fetch");
        out.hmac_sha256 = EVP_MAC_CTX_new(hmac);
        EVP_MAC_free(hmac);  // the context keeps its own reference
        if (out.hmac_sha256 == nullptr)
            crypto_failure("EVP_MAC_CTX_new");
        char digest[] = "SHA256";
        const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                     OSSL_PARAM_construct_end()};
        check(EVP_MAC_CTX_set_params(out.hmac_sha256, params), "EVP_MAC_CTX_set_params");
        return out;
    }();
    return fetched;
}

// Each thread keeps one GCM context and one HMAC context, keyed again only when the key changes:
// setting up a context and its key schedule costs more than sealing a short message. A context is
// only ever used by its own thread, one operation at a time, and freed (its key wiped) when the
// thread ends.
struct ThreadGcm {
    EVP_CIPHER_CTX* ctx = nullptr;
    AesKey key{};
    bool keyed = false;
    ~ThreadGcm() {
        EVP_CIPHER_CTX_free(ctx);
        OPENSSL_cleanse(key.data(), key.size());
    }
};

struct ThreadHmac {
    EVP_MAC_CTX* ctx = nullptr;
    Bytes key;
    bool keyed = false;
    ~ThreadHmac() {
        EVP_MAC_CTX_free(ctx);
        if (!key.empty())
            OPENSSL_cleanse(key.data(), key.size());
    }
};

// The thread's context, ready for a message under `key` and `nonce` in the given direction, with the
// associated data already taken in.
EVP_CIPHER_CTX* gcm_context(const AesKey& key, const GcmNonce& nonce, ByteView associated, bool encrypt) {
    thread_local ThreadGcm gcm;
    const int direction = encrypt ? 1 : 0;
    if (gcm.ctx == nullptr) {
        gcm.ctx = EVP_CIPHER_CTX_new();
        if (gcm.ctx == nullptr)
            crypto_failure("EVP_CIPHER_CTX_new");
        check(EVP_CipherInit_ex(gcm.ctx, algorithms().aes128_gcm, nullptr, nullptr, nullptr, direction),
              "EVP_CipherInit_ex");
        check(EVP_CIPHER_CTX_ctrl(gcm.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr),
              "EVP_CTRL_GCM_SET_IVLEN");
    }
    // A new nonce starts a new message; the key schedule is kept while the key stays the same.
    const bool same_key = gcm.keyed && CRYPTO_memcmp(gcm.key.data(), key.data(), key.size()) == 0;
    check(EVP_CipherInit_ex(gcm.ctx, nullptr, nullptr, same_key ? nullptr : key.data(), nonce.data(),
                            direction),
          "EVP_CipherInit_ex");
    if (!same_key) {
        gcm.key = key;
        gcm.keyed = true;
    }
    for (std::size_t at = 0; at < associated.size(); at += kChunk) {
        int length = 0;
        int piece = static_cast<int>(std::min(kChunk, associated.size() - at));
        check(EVP_CipherUpdate(gcm.ctx, nullptr, &length, associated.data() + at, piece), "EVP_CipherUpdate");
    }
    return gcm.ctx;
}

void transform(EVP_CIPHER_CTX* ctx, ByteView in, std::span<std::uint8_t> out) {
    for (std::size_t at = 0; at < in.size(); at += kChunk) {
        int length = 0;
        int piece = static_cast<int>(std::min(kChunk, in.size() - at));
        check(EVP_CipherUpdate(ctx, out.data() + at, &length, in.data() + at, piece), "EVP_CipherUpdate");
    }
}

void transform_in_place(EVP_CIPHER_CTX* ctx, std::span<std::uint8_t> data) {
    transform(ctx, data, data);
}

bool finish_decryption(EVP_CIPHER_CTX* ctx, const GcmTag& tag, std::span<std::uint8_t> plaintext) {
    GcmTag expected = tag;
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(expected.size()), expected.data()),
          "EVP_CTRL_GCM_SET_TAG");
    int length = 0;
    std::uint8_t unused[16];
    if (EVP_CipherFinal_ex(ctx, unused, &length) == 1)
        return true;
    // Unauthenticated plaintext must not be used by mistake.
    if (!plaintext.empty())
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return false;
}

class SystemRandom final : public RandomSource {
    static constexpr std::size_t kReserve = 512;

  public:
    void fill(std::span<std::uint8_t> out) override {
        // Small requests (nonces, salts) come from a per-thread reserve refilled in one call: each
        // call into the generator costs more than the bytes themselves.
        if (out.size() <= kReserve / 8) {
            thread_local std::array<std::uint8_t, kReserve> reserve;
            thread_local std::size_t used = kReserve;
            if (kReserve - used < out.size()) {
                check(RAND_bytes(reserve.data(), static_cast<int>(kReserve)), "RAND_bytes");
                used = 0;
            }
            std::memcpy(out.data(), reserve.data() + used, out.size());
            // Bytes handed out are not kept.
            std::memset(reserve.data() + used, 0, out.size());
            used += out.size();
            return;
        }
        for (std::size_t at = 0; at < out.size(); at += kChunk) {
            int piece = static_cast<int>(std::min(kChunk, out.size() - at));
            check(RAND_bytes(out.data() + at, piece), "RAND_bytes");
        }
    }
};

}  // namespace

struct Sha256::State {
    EVP_MD_CTX* ctx = nullptr;
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->ctx = EVP_MD_CTX_new();
    if (state_->ctx == nullptr)
        crypto_failure("EVP_MD_CTX_new");
    check(EVP_DigestInit_ex(state_->ctx, algorithms().sha256, nullptr), "EVP_DigestInit_ex");
}

Sha256::~Sha256() = default;

void Sha256::update(ByteView bytes) {
    if (bytes.empty())
        return;
    check(EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()), "EVP_DigestUpdate");
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    check(EVP_DigestFinal_ex(state_->ctx, digest.data(), nullptr), "EVP_DigestFinal_ex");
    // Ready for the next message.
    check(EVP_DigestInit_ex(state_->ctx, algorithms().sha256, nullptr), "EVP_DigestInit_ex");
    return digest;
}

Sha256Digest sha256(ByteView bytes) {
    Sha256Digest digest{};
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, algorithms().sha256, nullptr),
          "EVP_Digest");
    return digest;
}

Md5Digest md5(ByteView bytes) {
    Md5Digest digest{};
    check(EVP_Digest(bytes.data(), bytes.size(), digest.data(), nullptr, algorithms().md5, nullptr),
          "EVP_Digest");
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
    thread_local ThreadHmac hmac;
    if (hmac.ctx == nullptr) {
        hmac.ctx = EVP_MAC_CTX_dup(algorithms().hmac_sha256);
        if (hmac.ctx == nullptr)
            crypto_failure("EVP_MAC_CTX_dup");
    }
    // Without a key, the context starts over with the key it was last given.
    const bool same_key = hmac.keyed && hmac.key.size() == key.size() &&
                          (key.empty() || CRYPTO_memcmp(hmac.key.data(), key.data(), key.size()) == 0);
    if (same_key) {
        check(EVP_MAC_init(hmac.ctx, nullptr, 0, nullptr), "EVP_MAC_init");
    } else {
        static const std::uint8_t kEmpty = 0;
        check(EVP_MAC_init(hmac.ctx, key.empty() ? &kEmpty : key.data(), key.size(), nullptr),
              "EVP_MAC_init");
        if (!hmac.key.empty())
            OPENSSL_cleanse(hmac.key.data(), hmac.key.size());
        hmac.key.assign(key.begin(), key.end());
        hmac.keyed = true;
    }
    if (!message.empty())
        check(EVP_MAC_update(hmac.ctx, message.data(), message.size()), "EVP_MAC_update");
    Sha256Digest digest{};
    std::size_t length = 0;
    check(EVP_MAC_final(hmac.ctx, digest.data(), &length, digest.size()), "EVP_MAC_final");
    if (length != digest.size())
        crypto_failure("EVP_MAC_final");
    return digest;
}

GcmTag aes128_gcm_encrypt_in_place(const AesKey& key, const GcmNonce& nonce, ByteView associated,
                                   std::span<std::uint8_t> data) {
    EVP_CIPHER_CTX* ctx = gcm_context(key, nonce, associated, true);
    transform_in_place(ctx, data);
    int length = 0;
    std::uint8_t unused[16];
    check(EVP_CipherFinal_ex(ctx, unused, &length), "EVP_CipherFinal_ex");
    GcmTag tag{};
    check(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tag.size()), tag.data()),
          "EVP_CTRL_GCM_GET_TAG");
    return tag;
}

bool aes128_gcm_decrypt_in_place(const AesKey& key, const GcmNonce& nonce, ByteView associated,
                                 std::span<std::uint8_t> data, const GcmTag& tag) {
    EVP_CIPHER_CTX* ctx = gcm_context(key, nonce, associated, false);
    transform_in_place(ctx, data);
    return finish_decryption(ctx, tag, data);
}

bool aes128_gcm_decrypt(const AesKey& key, const GcmNonce& nonce, ByteView associated, ByteView ciphertext,
                        std::span<std::uint8_t> plaintext, const GcmTag& tag) {
    // A caller's fault: writing past `plaintext` or leaving part of it stale is worse than stopping.
    if (plaintext.size() != ciphertext.size()) {
        std::fprintf(stderr, "fatal: aes128_gcm_decrypt given buffers of different sizes\n");
        std::abort();
    }
    EVP_CIPHER_CTX* ctx = gcm_context(key, nonce, associated, false);
    transform(ctx, ciphertext, plaintext);
    return finish_decryption(ctx, tag, plaintext);
}

RandomSource& system_random() {
    static SystemRandom source;
    return source;
}

Bytes random_bytes(std::size_t count, RandomSource& source) {
    Bytes out(count);
    source.fill(out);
    return out;
}

std::string uuid_v4_hex(RandomSource& source) {
    std::array<std::uint8_t, 16> bytes{};
    source.fill(bytes);
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return hex_lower(bytes);
}

bool constant_time_equal(ByteView a, ByteView b) {
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zephra_desktop::support
