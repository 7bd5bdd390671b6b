#pragma once
// The pack reader's fuzz target: its input selector, the fixed key and the seed corpus.
#include <string>
#include <utility>
#include <vector>

#include "support/bytes.h"
#include "support/crypto.h"

namespace zephra_desktop::fuzz {

// The first input byte (modulo the count) picks what the rest is fed to.
enum class PakFuzzInput : std::uint8_t {
    PackFile = 0,      // find_bpak_offset + open_bpak (fixed key) + parse_bpar
    Archive = 1,       // parse_bpar directly: mutations rarely survive the authentication tag
    Requirements = 2,  // parse_resource_requirements, pack_supports_desktop, parse_pak_manifest
    RequestPath = 3,   // normalize_archive_path and lookup_archive_path
};
inline constexpr std::uint8_t kPakFuzzInputCount = 4;

inline constexpr support::AesKey kPakFuzzKey{0x5a, 0x65, 0x70, 0x68, 0x72, 0x61, 0x2d, 0x66,
                                             0x75, 0x7a, 0x7a, 0x2d, 0x6b, 0x65, 0x79, 0x21};

// Named seeds, each already prefixed with its selector byte.
std::vector<std::pair<std::string, support::Bytes>> pak_fuzz_seeds();

}  // namespace zephra_desktop::fuzz
