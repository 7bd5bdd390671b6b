#pragma once
// The proxy's queries and the values they carry.
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "media/hls.h"

namespace zephra_desktop::media {

// The known keys of one route's query, each at most once; "Failed to deserialize query string: ..."
// names the fault.
struct Query {
    struct Field {
        std::string_view key;
        std::optional<std::string> value;
    };
    std::array<Field, 6> fields{};  // the route's known keys
    std::size_t size = 0;
    std::optional<std::string> error;
    Field* find(std::string_view key) {
        for (std::size_t i = 0; i < size; ++i) {
            if (fields[i].key == key)
                return &fields[i];
        }
        return nullptr;
    }
    const std::string* get(std::string_view key) const {
        for (std::size_t i = 0; i < size; ++i) {
            if (fields[i].key == key)
                return fields[i].value ? &*fields[i].value : nullptr;
        }
        return nullptr;
    }
};

Query read_query(std::string_view text, std::initializer_list<std::string_view> known,
                 std::initializer_list<std::string_view> required);

std::optional<std::string> decode_base64url_param(std::string_view text);

// A decimal with an optional sign, any number of leading zeros, in -128..127. The whole text is
// bounded: a number needs no more than 64 characters, however it is padded.
std::optional<std::int8_t> parse_i8(std::string_view text);

HeaderMap headers_from_h(const std::string* h);

// Invalid sequences become U+FFFD.
PlaylistText lossy_utf8(std::string_view text);

std::optional<std::string> mime_essence(std::optional<std::string_view> value);

}  // namespace zephra_desktop::media
