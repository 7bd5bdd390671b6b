#include "support/crypto.h"

// The plain digest functions hash the short messages of API requests (a signature, a request digest)
// without the provider look-ups of the EVP layer, which cost more than the hashing itself. OpenSSL 3
// marks them deprecated for new designs; they remain part of its API.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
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
// costs more than hashing a short message. They are fetched once and shared: fetched algorithms may be
// used from any thread.
struct Algorithms {
    EVP_CIPHER* aes128_gcm = nullptr;
    EVP_MD* sha256 = nullptr;
};

const Algorithms& algorithms() {
    static const Algorithms fetched = [] {
        Algorithms out;
        out.aes128_gcm = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
        out.sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
        if (out.aes128_gcm == nullptr || out.sha256 == nullptr)
            crypto_failure("EVP_*_fetch");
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

// HMAC (RFC 2104) over SHA-256: the hash states after the inner and the outer key block are kept, so
// a message under the same key costs two short hashes and no key set-up.
struct ThreadHmac {
    SHA256_CTX inner{};
    SHA256_CTX outer{};
    Bytes key;
    bool keyed = false;
    ~ThreadHmac() {
        OPENSSL_cleanse(&inner, sizeof inner);
        OPENSSL_cleanse(&outer, sizeof outer);
        if (!key.empty())
            OPENSSL_cleanse(key.data(), key.size());
    }
    void set_key(ByteView given) {
        constexpr std::size_t kBlock = SHA256_CBLOCK;
        std::array<std::uint8_t, kBlock> block{};
        if (given.size() > kBlock) {
            check(SHA256(given.data(), given.size(), block.data()) != nullptr ? 1 : 0, "SHA256");
        } else if (!given.empty()) {
            std::memcpy(block.data(), given.data(), given.size());
        }
        std::array<std::uint8_t, kBlock> pad{};
        for (std::size_t i = 0; i < kBlock; ++i)
            pad[i] = block[i] ^ 0x36;
        check(SHA256_Init(&inner), "SHA256_Init");
        check(SHA256_Update(&inner, pad.data(), pad.size()), "SHA256_Update");
        for (std::size_t i = 0; i < kBlock; ++i)
            pad[i] = block[i] ^ 0x5c;
        check(SHA256_Init(&outer), "SHA256_Init");
        check(SHA256_Update(&outer, pad.data(), pad.size()), "SHA256_Update");
        OPENSSL_cleanse(block.data(), block.size());
        OPENSSL_cleanse(pad.data(), pad.size());
        if (!key.empty())
            OPENSSL_cleanse(key.data(), key.size());
        key.assign(given.begin(), given.end());
        keyed = true;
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
    static constexpr std::size_t kReserve = 2048;
    static constexpr std::size_t kLargestFromReserve = 64;

  public:
    void fill(std::span<std::uint8_t> out) override {
        // Small requests (nonces, salts) come from a per-thread reserve refilled in one call: each
        // call into the generator costs more than the bytes themselves.
        if (out.size() <= kLargestFromReserve) {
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
    return md5({bytes});
}

Md5Digest md5(std::initializer_list<ByteView> pieces) {
    Md5Digest digest{};
    MD5_CTX ctx;
    check(MD5_Init(&ctx), "MD5_Init");
    for (ByteView piece : pieces)
        check(MD5_Update(&ctx, piece.data(), piece.size()), "MD5_Update");
    check(MD5_Final(digest.data(), &ctx), "MD5_Final");
    return digest;
}

Sha256Digest hmac_sha256(ByteView key, ByteView message) {
    thread_local ThreadHmac hmac;
    const bool same_key = hmac.keyed && hmac.key.size() == key.size() &&
                          (key.empty() || CRYPTO_memcmp(hmac.key.data(), key.data(), key.size()) == 0);
    if (!same_key)
        hmac.set_key(key);
    Sha256Digest digest{};
    SHA256_CTX ctx = hmac.inner;
    check(SHA256_Update(&ctx, message.data(), message.size()), "SHA256_Update");
    check(SHA256_Final(digest.data(), &ctx), "SHA256_Final");
    ctx = hmac.outer;
    check(SHA256_Update(&ctx, digest.data(), digest.size()), "SHA256_Update");
    check(SHA256_Final(digest.data(), &ctx), "SHA256_Final");
    OPENSSL_cleanse(&ctx, sizeof ctx);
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
