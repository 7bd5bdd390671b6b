#pragma once
// Option defaults shared by the shell's plugins: a boolean that is missing or not a JSON boolean
// counts as false, a text that is missing or not a JSON string as the empty text.
#include <string>

#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

bool bool_option(const Json& options, const char* key);
std::string text_option(const Json& options, const char* key);

}  // namespace zephra_desktop::shell_plugins
