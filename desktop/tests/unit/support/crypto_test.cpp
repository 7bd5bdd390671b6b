/*
 * Checks the crypto helpers against fixed known answers: SHA-256 and MD5 digests, including
 * incremental hashing, and HMAC-SHA-256. It also covers AES-128-GCM sealing and opening, both in
 * place and into a separate buffer, and the refusal of tampered input with zeroed outputs. Further
 * tests cover per-thread kept contexts under repetition and concurrency, UUID v4 text from an
 * injected RandomSource, and constant_time_equal. Hex literals reach the calls through unhex, and
 * fixed<N> turns them into key and nonce arrays.
 */
#include "support/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include "support/hex.h"

namespace zephra_desktop::support {
namespace {

// value() has no fallback, so a malformed literal fails the test instead of passing on empty
// bytes.
Bytes unhex(std::string_view text) {
    return hex_decode(text).value();
}

template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view text) {
    Bytes bytes = unhex(text);
    std::array<std::uint8_t, N> out{};
    // A wrong length is reported, but the copy is clamped to min(N, size). A short literal leaves
    // a zero tail and a long one is cut, never read past the array.
    EXPECT_EQ(bytes.size(), N);
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

TEST(Crypto, DigestsMatchKnownAnswers) {
    EXPECT_EQ(hex_lower(sha256(as_bytes("abc"))),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_lower(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_lower(md5(as_bytes("abc"))), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(hex_lower(md5({})), "d41d8cd98f00b204e9800998ecf8427e");

    // An empty update in the middle must not change the digest.
    Sha256 incremental;
    incremental.update(as_bytes("a"));
    incremental.update({});
    incremental.update(as_bytes("bc"));
    EXPECT_EQ(incremental.finish(), sha256(as_bytes("abc")));
    // After finish() it starts over.
    incremental.update(as_bytes("abc"));
    EXPECT_EQ(incremental.finish(), sha256(as_bytes("abc")));
}

TEST(Crypto, HmacSha256MatchesRfc4231) {
    struct Case {
        Bytes key;
        std::string message;
        std::string mac;
    };
    // The 131-byte key is longer than SHA-256's 64-byte block, so HMAC hashes the key first. The
    // case exercises that path.
    const Case cases[] = {
        {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {to_bytes("Jefe"), "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        // Empty key and message: a well-known value.
        {Bytes{}, "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hex_lower(hmac_sha256(c.key, as_bytes(c.message))), c.mac) << c.message;
    }
}

TEST(Crypto, AesGcmMatchesKnownAnswersAndRoundTrips) {
    struct Case {
        std::string key, nonce, associated, plain, cipher, tag;
    };
    const std::string plain =
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16a"
        "edf5aa0de6"
        "57ba637b39";
    const std::string cipher =
        "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba3"
        "0b396a0aac"
        "973d58e091";
    // The first case has an empty plaintext, so only the tag is checked. The second adds four
    // bytes to the shared text with no associated data. The third authenticates associated data
    // over the shorter text.
    const Case cases[] = {
        {"00000000000000000000000000000000", "000000000000000000000000", "", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "", plain + "1aafd255",
         cipher + "473f5985", "4d5c2af327cd64a62cf35abd2ba6fab4"},
        {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2", plain, cipher, "5bc94fbc3221a5db94fae95ae7121a47"},
    };
    for (const Case& c : cases) {
        const auto key = fixed<16>(c.key);
        const auto nonce = fixed<12>(c.nonce);
        const Bytes associated = unhex(c.associated);
        Bytes data = unhex(c.plain);
        GcmTag tag = aes128_gcm_encrypt_in_place(key, nonce, associated, data);
        EXPECT_EQ(hex_lower(data), c.cipher);
        EXPECT_EQ(hex_lower(tag), c.tag);
        // The output is prefilled with 0xaa so the comparison proves every byte was written.
        Bytes apart(data.size(), 0xaa);
        ASSERT_TRUE(aes128_gcm_decrypt(key, nonce, associated, data, apart, tag));
        EXPECT_EQ(hex_lower(apart), c.plain);
        EXPECT_EQ(hex_lower(data), c.cipher) << "the ciphertext is left as it was";
        ASSERT_TRUE(aes128_gcm_decrypt_in_place(key, nonce, associated, data, tag));
        EXPECT_EQ(hex_lower(data), c.plain);
    }
}

TEST(Crypto, AesGcmRefusesTamperingAndZeroesTheData) {
    const auto key = fixed<16>("feffe9928665731c6d6a8f9467308308");
    const auto nonce = fixed<12>("cafebabefacedbaddecaf888");
    const Bytes associated = to_bytes("header");
    const Bytes original = to_bytes("some secret payload");
    Bytes sealed = original;
    const GcmTag tag = aes128_gcm_encrypt_in_place(key, nonce, associated, sealed);

    // A failed open must leave every output byte zero, not partial plaintext.
    auto zeroed = [](const Bytes& data) {
        return std::all_of(data.begin(), data.end(), [](std::uint8_t b) { return b == 0; });
    };
    // The data is taken by value, so each attempt starts from the sealed copy. Both decrypt forms
    // must agree, and on failure both outputs must be zeroed.
    auto open = [&](Bytes data, GcmTag t, ByteView aad, const AesKey& k) {
        Bytes apart(data.size(), 0xaa);
        const bool apart_ok = aes128_gcm_decrypt(k, nonce, aad, data, apart, t);
        bool ok = aes128_gcm_decrypt_in_place(k, nonce, aad, data, t);
        EXPECT_EQ(apart_ok, ok);
        if (ok) {
            EXPECT_EQ(apart, original);
        } else {
            EXPECT_TRUE(zeroed(data));
            EXPECT_TRUE(zeroed(apart));
        }
        return ok;
    };
    EXPECT_TRUE(open(sealed, tag, associated, key));

    GcmTag bad_tag = tag;
    // Flipping the lowest bit of the last tag byte is enough to refuse.
    bad_tag[15] ^= 1;
    EXPECT_FALSE(open(sealed, bad_tag, associated, key));
    Bytes flipped = sealed;
    // Flipping the top bit of the first ciphertext byte is enough to refuse.
    flipped[0] ^= 0x80;
    EXPECT_FALSE(open(flipped, tag, associated, key));
    // The associated data differs only in the case of its last letter.
    EXPECT_FALSE(open(sealed, tag, as_bytes("headeR"), key));
    AesKey other = key;
    other[0] ^= 1;
    // A key differing in one bit is refused.
    EXPECT_FALSE(open(sealed, tag, associated, other));
}

// Each thread keeps its contexts between calls: alternating keys, directions and a refused message
// in between change no answer, and threads working at the same time do not disturb each other.
TEST(Crypto, KeptContextsGiveTheSameAnswersWhateverCameBefore) {
    const auto key = fixed<16>("feffe9928665731c6d6a8f9467308308");
    const auto zero_key = fixed<16>("00000000000000000000000000000000");
    const auto nonce = fixed<12>("cafebabefacedbaddecaf888");
    const auto zero_nonce = fixed<12>("000000000000000000000000");
    const Bytes associated = to_bytes("action");
    auto seal = [&](const AesKey& k, const GcmNonce& n, std::string_view text) {
        Bytes data = to_bytes(text);
        GcmTag tag = aes128_gcm_encrypt_in_place(k, n, associated, data);
        return std::pair{data, tag};
    };
    // The answers of a thread that has done nothing before.
    std::pair<Bytes, GcmTag> first;
    std::pair<Bytes, GcmTag> other;
    // A fresh thread computes the reference answers, so no earlier call on the test thread can
    // shape them.
    std::thread([&] {
        first = seal(key, nonce, "payload");
        other = seal(zero_key, zero_nonce, "");
    }).join();
    // Three rounds repeat the alternation, so any state left by one round's calls would show in
    // the next.
    for (int round = 0; round < 3; ++round) {
        // Another key, a refused message and a good one under the first key, in turn.
        EXPECT_EQ(seal(zero_key, zero_nonce, ""), other);
        Bytes refused = first.first;
        GcmTag bad = first.second;
        // The bad tag makes the decrypt fail between two good seals under the same key.
        bad[0] ^= 1;
        EXPECT_FALSE(aes128_gcm_decrypt_in_place(key, nonce, associated, refused, bad));
        EXPECT_EQ(seal(key, nonce, "payload"), first);
        Bytes opened = first.first;
        ASSERT_TRUE(aes128_gcm_decrypt_in_place(key, nonce, associated, opened, first.second));
        EXPECT_EQ(opened, to_bytes("payload"));

        EXPECT_EQ(hex_lower(hmac_sha256(to_bytes("Jefe"), as_bytes("what do ya want for nothing?"))),
                  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
        EXPECT_EQ(hex_lower(hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There"))),
                  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
        // A key that begins like the last one but is longer is another key.
        EXPECT_NE(hmac_sha256(Bytes(21, 0x0b), as_bytes("Hi There")),
                  hmac_sha256(Bytes(20, 0x0b), as_bytes("Hi There")));
    }

    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Even threads use key and odd ones zero_key, so each key is used by two threads at once.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const AesKey& mine = t % 2 == 0 ? key : zero_key;
            const auto expected = seal(mine, nonce, "payload");
            const auto mac = hmac_sha256(mine, as_bytes("m"));
            for (int i = 0; i < 500; ++i) {
                // Mismatches are counted in an atomic and checked once after the joins, rather
                // than asserted inside the threads.
                if (seal(mine, nonce, "payload") != expected || hmac_sha256(mine, as_bytes("m")) != mac)
                    ++mismatches;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// A deterministic source fills every requested byte with one value, so the UUID bits forced by the
// code stand out.
class FixedRandom final : public RandomSource {
  public:
    explicit FixedRandom(std::uint8_t value) : value_(value) {}
    void fill(std::span<std::uint8_t> out) override { std::fill(out.begin(), out.end(), value_); }

  private:
    std::uint8_t value_;
};

TEST(Crypto, UuidsCarryVersionAndVariantBits) {
    FixedRandom ones(0xff);
    FixedRandom zeros(0x00);
    // With all-ones input, index 12 becomes the version digit '4'. Index 16 keeps only its low two
    // bits under the fixed high bits 10, giving 1011, 'b'. With zeros, the same positions give '4'
    // and '8'.
    EXPECT_EQ(uuid_v4_hex(ones), "ffffffffffff4fffbfffffffffffffff");
    EXPECT_EQ(uuid_v4_hex(zeros), "00000000000040008000000000000000");

    std::string a = uuid_v4_hex();
    std::string b = uuid_v4_hex();
    EXPECT_NE(a, b);
    ASSERT_EQ(a.size(), 32u);
    EXPECT_EQ(a[12], '4');
    // For random input the variant digit can only be 8, 9, a or b.
    EXPECT_NE(std::string("89ab").find(a[16]), std::string::npos);
    EXPECT_EQ(random_bytes(5, ones), Bytes(5, 0xff));
    // Two 32-byte draws from the default source are expected to differ.
    EXPECT_NE(random_bytes(32), random_bytes(32));
}

TEST(Crypto, ConstantTimeEqualComparesContentAndLength) {
    EXPECT_TRUE(constant_time_equal(as_bytes("abc"), as_bytes("abc")));
    EXPECT_TRUE(constant_time_equal({}, {}));
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abd")));
    // An equal prefix is not enough: differing lengths compare unequal.
    EXPECT_FALSE(constant_time_equal(as_bytes("abc"), as_bytes("abcd")));
    EXPECT_FALSE(constant_time_equal(as_bytes(""), as_bytes("a")));
}

}  // namespace
}  // namespace zephra_desktop::support
