#pragma once
// Reads the JSON text of a command's arguments, as the bridge script writes it with the page's
// JSON.stringify, into a JSON value.
//
// Strict JSON otherwise, with two differences from nlohmann's own reader: an escaped lone surrogate
// ("\ud800", which JSON.stringify writes for a string that holds one) is read as U+FFFD, as the
// engine's own conversions of such a string do; and arrays and objects nested deeper than
// `max_depth` are refused as such. Strings, the bulk of any large argument, are found with a
// vector scan and copied in runs into a buffer of their final size, so a large argument is read at
// memory speed.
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
