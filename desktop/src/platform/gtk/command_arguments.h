#pragma once
// Reads the JSON text of a command's arguments, as the bridge script writes it with the page's
// JSON.stringify, into a JSON value.
//
// The shared strict reader (support/json.h) with the options the page's text needs: an escaped lone
// surrogate ("\ud800", which JSON.stringify writes for a string that holds one) is read as U+FFFD, as
// the engine's own conversions of such a string do; "-0" is the integer 0; and arrays and objects
// nested deeper than `max_depth` are refused as such.
#include <expected>
#include <nlohmann/json.hpp>
#include <string_view>

namespace zephra_desktop::platform::gtk {

enum class ArgumentsError {
    Invalid,  // not one JSON value (with white space around it), or not UTF-8
    TooDeep,  // nests deeper than allowed
};

std::expected<nlohmann::json, ArgumentsError> parse_command_arguments(std::string_view text, int max_depth);

}  // namespace zephra_desktop::platform::gtk
