#pragma once
// What protects API traffic: AES-128-GCM bodies, the encrypted request token and the disguised
// action name. Stateless; the clock and the random source are passed in so that tests can pin them.
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "network/service_config.h"
#include "support/crypto.h"
#include "support/json.h"

namespace zephra_desktop::network {

// Milliseconds since 1970-01-01 UTC; 0 when the system clock is earlier.
std::uint64_t unix_time_ms();

// Where time and randomness come from.
struct Entropy {
    std::function<std::uint64_t()> now_ms = unix_time_ms;
    support::RandomSource* random = &support::system_random();
};

inline constexpr std::size_t kLongestDisguisedAction = 21;
inline constexpr std::string_view kCrockfordAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Base64 of nonce, ciphertext and tag.
std::expected<std::string, std::string> encrypt_api_payload(const ServiceConfig& config,
                                                            const Entropy& entropy,
                                                            std::string_view plaintext,
                                                            std::string_view associated);

// Replaces the "data" of an answer marked "encoding": "encoded" by its decrypted JSON value.
std::expected<void, std::string> decrypt_api_response(const ServiceConfig& config,
                                                      support::json::Json& answer,
                                                      std::string_view associated);

// The value of X-Csrf-Token.
std::expected<std::string, std::string> request_token(const ServiceConfig& config, const Entropy& entropy,
                                                      std::string_view action, std::string_view device_id,
                                                      std::string_view bundle_id,
                                                      std::string_view app_version, std::string_view query,
                                                      std::string_view body);

// The name put in the URL: 32 Crockford Base32 characters for actions of up to 21 characters, the
// action itself for longer ones. Fails only on a disguise key or time slot the configuration lacks.
std::expected<std::string, std::string> disguise_action(const ServiceConfig& config, const Entropy& entropy,
                                                        std::string_view action);

}  // namespace zephra_desktop::network
