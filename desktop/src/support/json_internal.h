#pragma once
// Private to the JSON files (json_parse.cpp, json_read.cpp): how a number literal reads and how an
// error text gives its position.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace zephra_desktop::support::json {

// A number literal as the readers see it: an integer that fits 64 bits, or a floating point.
struct Number {
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Float;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
};

// Reads a grammatical number literal (json_number.cpp): an integer when it has no fraction or
// exponent and fits 64 bits ("-0" is the floating point -0.0), otherwise a double, infinite when
// beyond the double range.
Number classify(std::string_view literal);

// "{message} at line {L} column {C}", or just the message for line 0 (a value without position).
inline std::string with_position(std::string_view message, std::size_t line, std::size_t column) {
    std::string out(message);
    if (line == 0)
        return out;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

}  // namespace zephra_desktop::support::json
