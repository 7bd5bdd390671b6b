#pragma once
// Percent-encoding with named sets: each place that writes part of a URL or a form names the set of
// bytes it encodes, and one encoder writes them.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zephra_desktop::support {

// The bytes written as "%XX" (upper-case hexadecimal); every other byte stays as it is. A set may
// write the space as "+" instead (forms).
class PercentEncodeSet {
  public:
    // Every byte but those of `kept`.
    static constexpr PercentEncodeSet all_but(std::string_view kept) {
        PercentEncodeSet set;
        set.words_ = {~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}, ~std::uint64_t{0}};
        for (char c : kept)
            set.flip(static_cast<unsigned char>(c));
        return set;
    }
    // C0 controls, DEL, every byte above it and the bytes of `printable`: the URL Standard's
    // C0 control percent-encode set and the sets built on it.
    static constexpr PercentEncodeSet controls_and(std::string_view printable) {
        PercentEncodeSet set;
        for (unsigned c = 0; c < 256; ++c)
            if (c < 0x20 || c > 0x7E)
                set.flip(static_cast<unsigned char>(c));
        return set.plus(printable);
    }
    // This set and the bytes of `more`.
    constexpr PercentEncodeSet plus(std::string_view more) const {
        PercentEncodeSet set = *this;
        for (char c : more)
            if (!set.contains(static_cast<unsigned char>(c)))
                set.flip(static_cast<unsigned char>(c));
        return set;
    }
    // This set, with the space written as "+".
    constexpr PercentEncodeSet space_as_plus() const {
        PercentEncodeSet set = *this;
        set.space_as_plus_ = true;
        return set;
    }

    constexpr bool contains(unsigned char c) const { return ((words_[c >> 6] >> (c & 63)) & 1) != 0; }
    constexpr bool writes_space_as_plus() const { return space_as_plus_; }

  private:
    constexpr void flip(unsigned char c) { words_[c >> 6] ^= std::uint64_t{1} << (c & 63); }

    std::array<std::uint64_t, 4> words_{};
    bool space_as_plus_ = false;
};

namespace percent_sets {

// A query value or another URL component of our own requests: everything but the unreserved
// characters of RFC 3986 (A-Z a-z 0-9 - . _ ~).
inline constexpr PercentEncodeSet kComponent =
    PercentEncodeSet::all_but("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~");

// application/x-www-form-urlencoded: everything but A-Z a-z 0-9 * - . _, the space as "+".
inline constexpr PercentEncodeSet kForm =
    PercentEncodeSet::all_but("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789*-._")
        .space_as_plus();

// The URL Standard's sets, as the parser of http(s) and file URLs uses them.
inline constexpr PercentEncodeSet kUrlFragment = PercentEncodeSet::controls_and(" \"<>`");
inline constexpr PercentEncodeSet kUrlQuery = PercentEncodeSet::controls_and(" \"#<>");
inline constexpr PercentEncodeSet kUrlSpecialQuery = kUrlQuery.plus("'");
inline constexpr PercentEncodeSet kUrlPath = kUrlQuery.plus("?`{}");
inline constexpr PercentEncodeSet kUrlUserinfo = kUrlPath.plus("/:;=@[\\]^|");

// A file or folder name written as one segment of a file URL: the URL path set, and "%" (a name may
// hold one that is not an escape), "/" and "\" (a URL reader takes either for a separator).
inline constexpr PercentEncodeSet kFileUrlSegment = kUrlPath.plus("%/\\");

}  // namespace percent_sets

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set);
std::string percent_encode(std::string_view text, const PercentEncodeSet& set);

}  // namespace zephra_desktop::support
