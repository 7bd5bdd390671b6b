#include "plugins/noop.h"

#include <fmt/format.h>

#include "bridge/bridge.h"

namespace zephra_desktop::shell_plugins {

std::expected<Json, std::string> noop_plugin_call(std::string_view plugin, std::string_view method) {
    if (!bridge::desktop_contract().allows(plugin, method))
        return std::unexpected(fmt::format("unsupported {} method {}", plugin, method));
    return Json::object();
}

}  // namespace zephra_desktop::shell_plugins
