#include "plugins/navigation.h"

#include "plugins/options.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::shell_plugins {

void apply_webview_user_agent(platform::Webview& webview, const std::string& text) {
    if (auto applied = webview.set_user_agent(text); !applied)
        support::logger()->warn("failed to update Windows WebView user agent: {}", applied.error());
}

std::expected<Json, std::string> navigation_call(const CallingWindow& window,
                                                 user_agent::PlaybackUserAgent& agent,
                                                 std::string_view method, const Json& options) {
    if (method == "setActiveTab" || method == "configureTabs" || method == "setTabBarVisible")
        return Json::object();
    if (method != "setPlaybackUserAgent")
        return std::unexpected("unsupported Navigation method " + std::string(method));

    VELUNE_ASSIGN_OR_RETURN(auto stored,
                            user_agent::set_playback_user_agent(agent, text_option(options, "userAgent")));
    // Only the calling window's web view follows; the other keeps the text it has.
    auto queued = window.main.run_on_main([&windows = window.windows, label = window.label, text = stored] {
        if (auto webview = windows.webview(label))
            apply_webview_user_agent(*webview, text);
    });
    if (!queued)
        return std::unexpected("failed to dispatch Windows WebView user agent update: " + queued.error());
    return Json::object();
}

}  // namespace zephra_desktop::shell_plugins
