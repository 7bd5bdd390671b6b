#pragma once
// The fixed vectors of tests/fixtures/vectors.json. tests/fixtures/make_vectors.py makes them from the
// formats' layouts with Python's cryptography package, not with the client's code, so they catch a
// fault that the client's reader and writer share.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string_view>

#include "support/bytes.h"
#include "support/hex.h"
#include "support/json.h"
#include "support/source_dir.h"

namespace zephra_desktop::testing {

inline std::filesystem::path vectors_path() {
    return source_dir() / "desktop" / "tests" / "fixtures" / "vectors.json";
}

// One section of the vectors; an empty array (and a test failure) when the file cannot be read.
inline support::json::Json vectors(std::string_view section) {
    std::ifstream in(vectors_path());
    auto all = support::json::Json::parse(in, nullptr, false);
    if (all.is_discarded() || !all.contains(section)) {
        ADD_FAILURE() << "no section " << section << " in " << vectors_path();
        return support::json::Json::array();
    }
    return all[std::string(section)];
}

inline support::Bytes hex_bytes(const support::json::Json& text) {
    auto bytes = support::hex_decode(text.get<std::string>());
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes.value_or(support::Bytes{});
}

template <std::size_t N>
std::array<std::uint8_t, N> hex_array(const support::json::Json& text) {
    const support::Bytes bytes = hex_bytes(text);
    std::array<std::uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N) << text;
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

}  // namespace zephra_desktop::testing
