/*
 * Serves the Orientation plugin's one method, setFullscreen, which queues a main-thread task that
 * switches the calling window into or out of fullscreen.
 */
#include "plugins/orientation.h"

#include <memory>
#include <utility>

#include "plugins/options.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

namespace {

using commands::PluginCallContext;

std::expected<Json, std::string> set_fullscreen(const OrientationDeps& deps, const PluginCallContext& call,
                                                const Json& options) {
    // A missing or non-boolean "fullscreen" reads as false, so such a call leaves fullscreen.
    const bool fullscreen = bool_option(options, "fullscreen");
    auto queued =
        deps.main.run_on_main([&windows = deps.windows, label = std::string(call.window_label), fullscreen] {
            if (auto target = windows.window(label)) {
                if (auto set = target->set_fullscreen(fullscreen); !set)
                    support::logger()->warn("failed to update fullscreen state: {}", set.error());
            }
        });
    // Only a failure to queue fails the call; if the window refuses the change, the refusal is
    // only logged and the call still answers {}.
    if (!queued)
        return std::unexpected("failed to update fullscreen state: " + queued.error());
    return Json::object();
}

constexpr std::string_view kPlugin = "Orientation";

constexpr commands::Method<OrientationDeps> kMethods[] = {
    {"setFullscreen", set_fullscreen},
};

}  // namespace

std::expected<Json, std::string> orientation_call(const OrientationDeps& deps, const PluginCallContext& call,
                                                  std::string_view method, const Json& options) {
    return commands::call_method(kPlugin, kMethods, deps, call, method, options);
}

commands::PluginRow orientation_row(OrientationDeps deps) {
    return {kPlugin, support::Pool::Worker,
            commands::method_rows(kMethods, std::make_shared<const OrientationDeps>(std::move(deps)))};
}

}  // namespace zephra_desktop::shell_plugins
