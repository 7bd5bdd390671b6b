// How a number literal reads, without regard to the locale.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>

#include "support/json_internal.h"

namespace zephra_desktop::support::json {

namespace {

// Converts a grammatical number literal to a double without regard to the locale. Gives false
// when its magnitude is beyond the double range; one too small to represent becomes zero.
bool literal_to_double(std::string_view literal, double& out) {
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    if (ec == std::errc())
        return std::isfinite(out);
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range: decide between overflow and underflow by the decimal magnitude.
    std::string_view digits = literal;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    long long exponent = 0;
    if (auto e = digits.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view exp_text = digits.substr(e + 1);
        bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
        if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+'))
            exp_text.remove_prefix(1);
        for (char c : exp_text) {
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        if (exp_negative)
            exponent = -exponent;
        digits = digits.substr(0, e);
    }
    // Position of the first significant digit relative to the decimal point.
    auto point = digits.find('.');
    std::string_view whole = digits.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
    long long magnitude;
    auto first_whole = whole.find_first_not_of('0');
    if (first_whole != std::string_view::npos) {
        magnitude = static_cast<long long>(whole.size() - first_whole);
    } else {
        auto first_fraction = fraction.find_first_not_of('0');
        if (first_fraction == std::string_view::npos) {
            out = negative ? -0.0 : 0.0;
            return true;
        }
        magnitude = -static_cast<long long>(first_fraction);
    }
    if (magnitude + exponent > 0)
        return false;
    out = negative ? -0.0 : 0.0;
    return true;
}

}  // namespace

Number classify(std::string_view literal) {
    Number n;
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        bool negative = !literal.empty() && literal.front() == '-';
        std::string_view digits = negative ? literal.substr(1) : literal;
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) {
                n.kind = Number::Kind::Unsigned;
                n.unsigned_value = magnitude;
                return n;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // "-0" reads as the floating point -0.0, as does a negative integer beyond 64 bits.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                n.kind = Number::Kind::Signed;
                n.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
    }
    n.kind = Number::Kind::Float;
    if (!literal_to_double(literal, n.float_value)) {
        n.float_value = literal.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return n;
}

}  // namespace zephra_desktop::support::json
