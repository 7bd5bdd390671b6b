/*
 * Checks the request protections against known answers: request tokens, disguised action names,
 * sealed request bodies and opened encoded responses. A `Pinned` clock and counting random source
 * make nonces and salts predictable, so outputs match vectors made independently by a fixture
 * script. The `seal` and `open_token` helpers use the same framing the code under test is expected
 * to use: a 12-byte nonce, the AES-128-GCM ciphertext, then a 16-byte tag, all in Base64. Other
 * cases change one key or setting at a time to reach each refusal message.
 */
#include "network/protect.h"

#include <gtest/gtest.h>

#include "support/base64.h"
#include "support/crypto.h"
#include "support/vectors.h"

namespace zephra_desktop::network {
namespace {

namespace json = support::json;

// Gives 0, 1, 2, ... across calls, so nonces and salts are known in advance.
class CountingRandom final : public support::RandomSource {
  public:
    // The counter carries on across calls, so a second 12-byte nonce starts at 12, and being a
    // uint8_t it wraps to 0 after 255.
    void fill(std::span<std::uint8_t> out) override {
        for (auto& byte : out) {
            byte = next_++;
        }
    }

  private:
    std::uint8_t next_ = 0;
};

// Milliseconds; it appears verbatim in the token plaintext and, divided by the 30000 ms slot,
// gives the disguise time slot.
constexpr std::uint64_t kNow = 1'700'000'000'123;

// The key lengths are the ones the code accepts: 16 bytes for the AES body key, 18 characters for
// the application key and 48 for the disguise key; the refusal tests shorten one of them.
ServiceConfig test_config() {
    ServiceConfig config;
    config.api_body_key = "fake-body-key-16";
    config.application_key = "fake-app-key-18chr";
    config.disguise_key = "fake-disguise-key-of-forty-eight-characters-long";
    config.time_slot_ms = 30'000;
    return config;
}

struct Pinned {
    CountingRandom random;
    // `entropy` keeps the address of this object's `random`, so a copy of Pinned would still draw
    // from the original's counter; every test builds its own so the bytes start at 0.
    Entropy entropy{[] { return kNow; }, &random};
};

// Seals like the service does, with the given associated data.
std::string seal(std::string_view plaintext, std::string_view associated) {
    support::AesKey key{};
    std::memcpy(key.data(), "fake-body-key-16", 16);
    support::GcmNonce nonce{};
    // A real random nonce is fine here because only decryption is checked against these sealed
    // values.
    support::system_random().fill(nonce);
    support::Bytes data(plaintext.begin(), plaintext.end());
    // Encrypts `data` in place and returns the tag, which is appended after the ciphertext.
    auto tag = support::aes128_gcm_encrypt_in_place(key, nonce, support::as_bytes(associated), data);
    support::Bytes sealed(nonce.begin(), nonce.end());
    sealed.insert(sealed.end(), data.begin(), data.end());
    sealed.insert(sealed.end(), tag.begin(), tag.end());
    return support::base64_encode(sealed);
}

TEST(RequestToken, MatchesKnownAnswerWithPinnedClockAndNonce) {
    // Made by tests/fixtures/make_vectors.py with Python's hashlib and cryptography from the
    // service's algorithm (MD5 of query and body, the eight fields joined and reversed by characters,
    // AES-128-GCM under the body key with the action as associated data, Base64), not by this code.
    Pinned pinned;
    auto token =
        request_token(test_config(), pinned.entropy, "app_config", "0123456789abcdef0123456789abcdef",
                      "com.velune.desktop", "1.0.0", "bundle_id=com.velune.desktop&native_build=4", "");
    ASSERT_TRUE(token.has_value()) << token.error();
    // The token's first 12 sealed bytes are the nonce 0..11 drawn from CountingRandom, so this
    // expected value is reproducible.
    EXPECT_EQ(*token,
              "AAECAwQFBgcICQoLR8o9E5Tm8kyp1DpAQAIrsfEnou217FSXSJKPq42J8Ic+uHQj9an1QQUOfrlAK2xNphiY0/V6/"
              "t+qpJlypHvVnSSH"
              "GKoHmNLJsFzeE1MapkYtaSbaJ8UzZ7Hx+BQotoAu1YU/"
              "PEoH3GRNLKoQwESW++iTbMT52hMcajenWkOQp0gPC9RPM+8gZx18S7zDIJDl"
              "beJsPrCchyvlc2YzRyI=");
}

// The token's plaintext as it was sealed for `action`, still reversed.
std::string open_token(std::string_view token, std::string_view action) {
    auto sealed = support::base64_decode(token);
    EXPECT_TRUE(sealed.has_value());
    // 28 bytes is nonce plus tag with an empty ciphertext; anything shorter cannot be split, and
    // the test then compares against an empty string.
    if (!sealed || sealed->size() < 28) {
        return {};
    }
    support::AesKey key{};
    std::memcpy(key.data(), "fake-body-key-16", 16);
    support::GcmNonce nonce{};
    support::GcmTag tag{};
    std::copy_n(sealed->begin(), 12, nonce.begin());
    std::copy_n(sealed->end() - 16, 16, tag.begin());
    support::Bytes data(sealed->begin() + 12, sealed->end() - 16);
    // The action is the associated data, so opening under a different action fails the tag check.
    EXPECT_TRUE(support::aes128_gcm_decrypt_in_place(key, nonce, support::as_bytes(action), data, tag));
    return std::string(support::as_text(data));
}

// The fields are action, device, a fixed platform, application key, bundle, version, clock and the
// digest of query and body; with both empty the digest is the one the title names.
TEST(RequestToken, DigestsTheLoneLineFeedWhenQueryAndBodyAreEmpty) {
    Pinned pinned;
    auto token =
        request_token(test_config(), pinned.entropy, "ping", "dev", "com.velune.desktop", "1.0.0", "", "");
    ASSERT_TRUE(token.has_value());
    std::string plain = open_token(*token, "ping");
    // The token seals the joined text reversed, so reversing it again restores the field order.
    std::reverse(plain.begin(), plain.end());
    EXPECT_EQ(plain,
              "ping|dev|android|fake-app-key-18chr|com.velune.desktop|1.0.0|1700000000123|"
              "68b329da9893e34099c7d8ad5cb9c940");
}

// Characters are reversed, not bytes: each keeps its UTF-8 bytes in order, and a stray continuation
// byte stays with the character before it.
TEST(RequestToken, ReversesByCharactersKeepingTheirBytes) {
    Pinned pinned;
    // Expected plaintext: kNow appears as 3210000000071, the bundle's characters come back in
    // reverse order with their bytes intact, and "1\x80\x80" stays whole because both stray
    // continuation bytes follow '1'.
    auto token = request_token(test_config(), pinned.entropy, "ping", "dev",
                               "b\xc3\xa9\xe6\x97\xa5\xf0\x9f\x8e\xac", "1\x80\x80", "", "");
    ASSERT_TRUE(token.has_value());
    EXPECT_EQ(open_token(*token, "ping"),
              "049c9bc5da8d7c99043e3989ad923b86|3210000000071|1\x80\x80|\xf0\x9f\x8e\xac\xe6\x97\xa5\xc3\xa9"
              "b|rhc81-yek-ppa-ekaf|diordna|ved|gnip");
}

TEST(RequestToken, RefusesAnApplicationKeyOfTheWrongLength) {
    Pinned pinned;
    ServiceConfig config = test_config();
    config.application_key = "short";
    // "short" has 5 characters where 18 are needed; the body key then fails at 15 bytes where 16
    // are needed.
    auto token = request_token(config, pinned.entropy, "ping", "dev", "b", "1.0.0", "", "");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), "invalid API application key");
    config = test_config();
    config.api_body_key = "fifteen-chars!!";
    token = request_token(config, pinned.entropy, "ping", "dev", "b", "1.0.0", "", "");
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error(), "invalid API AES key");
}

TEST(DisguiseAction, MatchesKnownAnswersWithPinnedSaltAndClock) {
    struct Case {
        std::string_view action;
        std::string_view expected;
    };
    // Both results are 32 characters; a 21-character action is still disguised, whereas the
    // 22-character one in a later test passes through unchanged.
    for (const Case& c : {Case{"app_config", "000G40RVXZ0WSQ3YQR2P4M0BC5Y1VGP3"},
                          Case{"abcdefghijklmnopqrstu", "000G40RVXWWX0077TMAQSXDTSW03XTRK"}}) {
        Pinned pinned;
        auto name = disguise_action(test_config(), pinned.entropy, c.action);
        ASSERT_TRUE(name.has_value()) << name.error();
        EXPECT_EQ(*name, c.expected) << c.action;
    }
}

// The remaining known answers come from tests/fixtures/make_vectors.py too, with the same keys, clock
// and first random bytes as `Pinned`.
TEST(ProtectVectors, UseTheKeysOfTheseTests) {
    // The fixture script must have used exactly these inputs, or every vector comparison below
    // would be meaningless.
    const auto keys = testing::vectors("keys");
    EXPECT_EQ(keys["api_body"], test_config().api_body_key);
    EXPECT_EQ(keys["application"], test_config().application_key);
    EXPECT_EQ(keys["disguise"], test_config().disguise_key);
    EXPECT_EQ(keys["time_slot_ms"], test_config().time_slot_ms);
    EXPECT_EQ(keys["now_ms"], kNow);
}

TEST(RequestToken, MatchesTokensMadeByTheFixtureScript) {
    const auto cases = testing::vectors("request_tokens");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string action = c["action"];
        SCOPED_TRACE(action);
        // A fresh Pinned per case restarts the counter, matching the script's first random bytes.
        Pinned pinned;
        auto token = request_token(test_config(), pinned.entropy, action, c["device"].get<std::string>(),
                                   c["bundle"].get<std::string>(), c["version"].get<std::string>(),
                                   c["query"].get<std::string>(), c["body"].get<std::string>());
        ASSERT_TRUE(token.has_value()) << token.error();
        EXPECT_EQ(*token, c["token"].get<std::string>());
    }
}

TEST(DisguiseAction, MatchesNamesMadeByTheFixtureScript) {
    const auto cases = testing::vectors("disguised_names");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        Pinned pinned;
        auto name = disguise_action(test_config(), pinned.entropy, c["action"].get<std::string>());
        ASSERT_TRUE(name.has_value()) << name.error();
        EXPECT_EQ(*name, c["name"].get<std::string>()) << c["action"];
    }
}

// Disguised names are 32 Crockford base32 characters, or 160 bits, which is 20 bytes: a 4-byte
// salt followed by 16 bytes XORed with HMAC-SHA256 of the salt under the disguise key.
TEST(DisguiseAction, CarriesLengthAndLetterCodesUnderTheKeystream) {
    Pinned pinned;
    auto name = disguise_action(test_config(), pinned.entropy, "app_config");
    ASSERT_TRUE(name.has_value());
    // Undo base32 and the keystream to read slot, length and letter codes back.
    std::vector<std::uint8_t> bytes;
    std::uint64_t buffer = 0;
    int bits = 0;
    for (char c : *name) {
        // Each character adds its 5-bit index to the buffer; once 8 or more bits are waiting, the
        // top 8 become a byte.
        buffer = buffer << 5 | kCrockfordAlphabet.find(c);
        bits += 5;
        if (bits >= 8) {
            bytes.push_back(static_cast<std::uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    ASSERT_EQ(bytes.size(), 20u);
    // The salt is the first four bytes drawn from CountingRandom.
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + 4),
              (std::vector<std::uint8_t>{0, 1, 2, 3}));
    auto keystream =
        support::hmac_sha256(support::as_bytes(test_config().disguise_key), std::span(bytes.data(), 4));
    std::vector<std::uint8_t> plain;
    for (std::size_t i = 0; i < 16; ++i) {
        plain.push_back(bytes[4 + i] ^ keystream[i]);
    }
    // 1700000000123 / 30000 = 56666666, whose low 16 bits are 43562; these fill the first two
    // plaintext bytes.
    EXPECT_EQ(plain[0] << 8 | plain[1], (kNow / 30'000) & 0xffff);
    std::vector<unsigned> codes;
    // Eleven 5-bit codes start at bit 16: 55 bits hold the length 10 of "app_config" and then one
    // code per letter, with a..z as 0..25 and '_' as 26.
    for (std::size_t bit = 16; bit + 5 <= 16 + 55; bit += 5) {
        unsigned value = 0;
        for (std::size_t b = bit; b < bit + 5; ++b) {
            value = value << 1 | ((plain[b / 8] >> (7 - b % 8)) & 1u);
        }
        codes.push_back(value);
    }
    EXPECT_EQ(codes, (std::vector<unsigned>{10, 0, 15, 15, 26, 2, 14, 13, 5, 8, 6}));
}

TEST(DisguiseAction, LongNamesTravelAsTheyAreAndShortOnesChangeEveryTime) {
    Entropy system;
    // A 22-character action exceeds what the disguise holds and is sent as written; shorter ones
    // get a fresh salt each call, so two disguises of the same action differ.
    auto long_name = disguise_action(test_config(), system, "abcdefghijklmnopqrstuv");
    ASSERT_TRUE(long_name.has_value());
    EXPECT_EQ(*long_name, "abcdefghijklmnopqrstuv");
    auto first = disguise_action(test_config(), system, "app_config");
    auto second = disguise_action(test_config(), system, "app_config");
    ASSERT_TRUE(first.has_value() && second.has_value());
    EXPECT_EQ(first->size(), 32u);
    EXPECT_NE(*first, *second);
}

TEST(DisguiseAction, RefusesMissingDisguiseSettings) {
    Entropy system;
    ServiceConfig config = test_config();
    // A zero slot would make the time slot undefined, so it is refused; a disguise key of the
    // wrong length is refused with its own message.
    config.time_slot_ms = 0;
    auto name = disguise_action(config, system, "app_config");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), "invalid API time slot");
    config = test_config();
    config.disguise_key = "too short";
    name = disguise_action(config, system, "app_config");
    ASSERT_FALSE(name.has_value());
    EXPECT_EQ(name.error(), "invalid API disguise key");
}

TEST(EncryptApiPayload, SealsWithAFreshNonceAndTheGivenAssociatedData) {
    Pinned pinned;
    auto empty = encrypt_api_payload(test_config(), pinned.entropy, "", "x");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, "AAECAwQFBgcICQoL9zTDwPG1DDOzlnZ29dvaEw==");  // 28 bytes: nonce and tag only
    // The second nonce is bytes 12..23 from the same counter, so sealing the same empty text again
    // gives a different value.
    auto again = encrypt_api_payload(test_config(), pinned.entropy, "", "x");
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *empty);

    // What the client seals, the decoder opens under the same associated data.
    Entropy system;
    auto sealed = encrypt_api_payload(test_config(), system, R"({"a":1})", "user_info");
    ASSERT_TRUE(sealed.has_value());
    json::Json answer = {{"encoding", "encoded"}, {"data", *sealed}};
    // Opening replaces the Base64 string under "data" with the parsed JSON it sealed.
    ASSERT_TRUE(decrypt_api_response(test_config(), answer, "user_info").has_value());
    EXPECT_EQ(answer["data"], json::Json({{"a", 1}}));

    ServiceConfig bad = test_config();
    bad.api_body_key = "";
    // An empty body key fails the 16-byte length check before anything is sealed.
    auto refused = encrypt_api_payload(bad, system, "a=1", "x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "invalid API AES key");
}

TEST(EncryptApiPayload, MatchesBodiesSealedByTheFixtureScript) {
    const auto cases = testing::vectors("api_bodies");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string plaintext = c["plaintext"];
        const std::string associated = c["associated"];
        SCOPED_TRACE(c["name"].get<std::string>());
        // The vectors are only reproducible if the script used the counter's first twelve bytes as
        // the nonce.
        ASSERT_EQ(c["nonce"], "000102030405060708090a0b") << "the first twelve bytes of CountingRandom";
        Pinned pinned;
        auto sealed = encrypt_api_payload(test_config(), pinned.entropy, plaintext, associated);
        ASSERT_TRUE(sealed.has_value()) << sealed.error();
        EXPECT_EQ(*sealed, c["sealed"].get<std::string>());
    }
}

TEST(DecryptApiResponse, OpensAnswersSealedByTheFixtureScript) {
    const auto cases = testing::vectors("api_answers");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        SCOPED_TRACE(c["name"].get<std::string>());
        json::Json answer = c["answer"];
        // Only "data" is replaced; "code", "msg" and the encoding marker keep their received
        // values.
        ASSERT_TRUE(decrypt_api_response(test_config(), answer, c["action"].get<std::string>()).has_value());
        EXPECT_EQ(answer["data"], c["data"]);
        EXPECT_EQ(answer["code"], 200);
        EXPECT_EQ(answer["msg"], "ok");
        EXPECT_EQ(answer["encoding"], c["answer"]["encoding"]);
    }
}

TEST(DecryptApiResponse, OpensOnlyAnswersMarkedEncoded) {
    const std::string sealed = seal(R"({"v":2})", "app_config");
    struct Case {
        std::string_view marker;
        bool opened;
    };
    // The marker is matched ignoring case but otherwise exactly, so "encode" or a trailing space
    // leaves the data sealed while the call still succeeds.
    for (const Case& c : {Case{"encoded", true}, Case{"ENCODED", true}, Case{"EnCoDeD", true},
                          Case{"encode", false}, Case{"encoded ", false}, Case{"plain", false}}) {
        json::Json answer = {{"code", 200}, {"encoding", c.marker}, {"data", sealed}, {"msg", "m"}};
        ASSERT_TRUE(decrypt_api_response(test_config(), answer, "app_config").has_value()) << c.marker;
        EXPECT_EQ(answer["data"] == json::Json({{"v", 2}}), c.opened) << c.marker;
        EXPECT_EQ(answer["code"], 200);
        EXPECT_EQ(answer["msg"], "m");
    }
    json::Json not_object = json::Json::array({1, 2});
    // An answer that is not an object is accepted and left untouched.
    EXPECT_TRUE(decrypt_api_response(test_config(), not_object, "x").has_value());
    EXPECT_EQ(not_object, json::Json::array({1, 2}));
}

TEST(DecryptApiResponse, AcceptsEmptyAssociatedDataForAnyAction) {
    // Sealed with empty associated data, the payload opens although the call names the action
    // "anything".
    json::Json answer = {{"encoding", "encoded"}, {"data", seal("[1,2]", "")}};
    ASSERT_TRUE(decrypt_api_response(test_config(), answer, "anything").has_value());
    EXPECT_EQ(answer["data"], json::Json::array({1, 2}));
}

TEST(DecryptApiResponse, ReportsEachWayAPayloadCanBeBad) {
    support::Bytes exactly_28(28, 7);
    struct Case {
        std::string name;
        json::Json data;
        std::string error_prefix;
    };
    const std::vector<Case> cases = {
        {"missing payload", nullptr, "encoded API response has no payload"},
        {"payload not text", 42, "encoded API response has no payload"},
        {"not Base64", "@@@@", "invalid encrypted API response: "},
        {"28 bytes", support::base64_encode(exactly_28), "encrypted API response is too short"},
        {"other action", seal("{}", "other"), "failed to decrypt API response"},
        {"not JSON inside", seal("{oops", "act"), "invalid decrypted API response: "},
    };
    for (const Case& c : cases) {
        json::Json answer = {{"encoding", "encoded"}};
        if (!c.data.is_null()) {
            answer["data"] = c.data;
        }
        const json::Json before = answer;
        auto result = decrypt_api_response(test_config(), answer, "act");
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_TRUE(result.error().starts_with(c.error_prefix)) << c.name << ": " << result.error();
        // A prefix ending in ": " must be followed by some detail, so the error has to be longer
        // than the prefix; other errors need only be non-empty.
        EXPECT_GT(result.error().size(), c.error_prefix.ends_with(": ") ? c.error_prefix.size() : 0u)
            << c.name;
        // Every failure leaves the answer exactly as it was received.
        EXPECT_EQ(answer, before) << c.name;
    }
    ServiceConfig bad = test_config();
    bad.api_body_key = "short";
    json::Json answer = {{"encoding", "encoded"}, {"data", seal("{}", "act")}};
    // A 5-byte body key is rejected before the payload is touched, even though the payload itself
    // is well formed.
    auto result = decrypt_api_response(bad, answer, "act");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "invalid API AES key");
}

}  // namespace
}  // namespace zephra_desktop::network
