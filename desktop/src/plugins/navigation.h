#pragma once
// The Navigation plugin: the playback user agent, which the calling window's web view follows; the
// tab methods of the mobile host only acknowledge.
#include <expected>
#include <string>
#include <string_view>

#include "network/user_agent.h"
#include "platform/window.h"
#include "plugins/calling_window.h"
#include "support/json.h"

namespace zephra_desktop::shell_plugins {

using support::json::Json;

// Main thread: gives the web view a new user agent; a failure is only the warning "failed to update
// Windows WebView user agent: {}".
void apply_webview_user_agent(platform::Webview& webview, const std::string& text);

std::expected<Json, std::string> navigation_call(const CallingWindow& window,
                                                 user_agent::PlaybackUserAgent& agent,
                                                 std::string_view method, const Json& options);

}  // namespace zephra_desktop::shell_plugins
