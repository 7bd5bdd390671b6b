#include "plugins/orientation.h"

#include "plugins/options.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

std::expected<Json, std::string> orientation_call(const CallingWindow& window, std::string_view method,
                                                  const Json& options) {
    if (method != "setFullscreen")
        return std::unexpected("unsupported Orientation method " + std::string(method));
    const bool fullscreen = bool_option(options, "fullscreen");
    auto queued = window.main.run_on_main([&windows = window.windows, label = window.label, fullscreen] {
        if (auto target = windows.window(label)) {
            if (auto set = target->set_fullscreen(fullscreen); !set)
                support::logger()->warn("failed to update fullscreen state: {}", set.error());
        }
    });
    if (!queued)
        return std::unexpected("failed to update fullscreen state: " + queued.error());
    return Json::object();
}

}  // namespace zephra_desktop::shell_plugins
