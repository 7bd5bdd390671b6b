/*
 * Parses a command's argument text with the shared strict JSON reader and maps each failure to
 * Invalid or TooDeep.
 */
#include "platform/gtk/command_arguments.h"

#include "support/json.h"

namespace zephra_desktop::platform::gtk {

std::expected<nlohmann::json, ArgumentsError> parse_command_arguments(std::string_view text, int max_depth) {
    support::json::ReadOptions options;
    options.max_depth = max_depth;
    options.lone_surrogate_as_replacement = true;
    options.negative_zero_as_integer = true;
    auto value = support::json::parse_value(text, options);
    // Every failure not flagged too_deep, malformed text or bad UTF-8 alike, becomes Invalid.
    if (!value)
        return std::unexpected(value.error().too_deep ? ArgumentsError::TooDeep : ArgumentsError::Invalid);
    return std::move(*value);
}

}  // namespace zephra_desktop::platform::gtk
