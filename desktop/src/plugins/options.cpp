/*
 * Reads one member of a JSON options object. Options that are not an object give the default, just
 * as a missing or wrongly typed member does.
 */
#include "plugins/options.h"

namespace zephra_desktop::shell_plugins {

bool bool_option(const Json& options, const char* key) {
    if (!options.is_object())
        return false;
    auto it = options.find(key);
    return it != options.end() && it->is_boolean() && it->get<bool>();
}

std::string text_option(const Json& options, const char* key) {
    if (!options.is_object())
        return {};
    auto it = options.find(key);
    return it != options.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace zephra_desktop::shell_plugins
