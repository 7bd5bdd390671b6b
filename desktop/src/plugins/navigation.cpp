/*
 * Serves the Navigation plugin. The three tab methods answer {} and do nothing.
 * setPlaybackUserAgent stores a new agent text, then queues a main-thread task that gives the
 * stored text to the calling window's web view.
 */
#include "plugins/navigation.h"

#include <memory>
#include <utility>

#include "plugins/options.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

namespace {

using commands::PluginCallContext;

std::expected<Json, std::string> acknowledge(const NavigationDeps&, const PluginCallContext&, const Json&) {
    return Json::object();
}

std::expected<Json, std::string> set_playback_user_agent(const NavigationDeps& deps,
                                                         const PluginCallContext& call, const Json& options) {
    // A missing or non-string "userAgent" reaches the setter as the empty text. A setter error
    // ends the call before any web view changes.
    VELUNE_ASSIGN_OR_RETURN(
        auto stored, user_agent::set_playback_user_agent(*deps.agent, text_option(options, "userAgent")));
    // Only the calling window's web view follows; the other keeps the text it has.
    auto queued = deps.main.run_on_main(
        [&windows = deps.windows, label = std::string(call.window_label), text = stored] {
            if (auto webview = windows.webview(label))
                apply_webview_user_agent(*webview, text);
        });
    // Only a failure to queue is the call's error; a web view that refuses the agent is only
    // logged by apply_webview_user_agent.
    if (!queued)
        return std::unexpected("failed to dispatch Windows WebView user agent update: " + queued.error());
    return Json::object();
}

constexpr std::string_view kPlugin = "Navigation";

constexpr commands::Method<NavigationDeps> kMethods[] = {
    {"configureTabs", acknowledge},
    {"setActiveTab", acknowledge},
    {"setTabBarVisible", acknowledge},
    {"setPlaybackUserAgent", set_playback_user_agent},
};

}  // namespace

void apply_webview_user_agent(platform::Webview& webview, const std::string& text) {
    if (auto applied = webview.set_user_agent(text); !applied)
        support::logger()->warn("failed to update Windows WebView user agent: {}", applied.error());
}

std::expected<Json, std::string> navigation_call(const NavigationDeps& deps, const PluginCallContext& call,
                                                 std::string_view method, const Json& options) {
    return commands::call_method(kPlugin, kMethods, deps, call, method, options);
}

commands::PluginRow navigation_row(NavigationDeps deps) {
    return {kPlugin, support::Pool::Worker,
            commands::method_rows(kMethods, std::make_shared<const NavigationDeps>(std::move(deps)))};
}

}  // namespace zephra_desktop::shell_plugins
