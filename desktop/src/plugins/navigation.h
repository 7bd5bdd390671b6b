#pragma once
// The Navigation plugin: the playback user agent, which the calling window's web view follows; the
// tab methods of the mobile host only acknowledge.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/plugins.h"
#include "network/user_agent.h"
#include "platform/event_loop.h"
#include "platform/window.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

struct NavigationDeps {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    std::shared_ptr<user_agent::PlaybackUserAgent> agent;
};

// Main thread: gives the web view a new user agent; a failure is only the warning "failed to update
// Windows WebView user agent: {}".
void apply_webview_user_agent(platform::Webview& webview, const std::string& text);

std::expected<Json, std::string> navigation_call(const NavigationDeps& deps,
                                                 const commands::PluginCallContext& call,
                                                 std::string_view method, const Json& options);

// Navigation's row, on the worker pool.
commands::PluginRow navigation_row(NavigationDeps deps);

}  // namespace zephra_desktop::shell_plugins
