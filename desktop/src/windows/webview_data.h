#pragma once
// Clearing the main web view's cached data, for the plugins that clear caches.
#include <expected>
#include <stop_token>
#include <string>

#include "platform/event_loop.h"
#include "platform/window.h"

namespace zephra_desktop::shell_plugins {

// Main thread: clears the web view's service workers, disk cache and cache storage (cookies and
// storage stay) without waiting for the clearing; a failure is only the warning "failed to clear
// Windows WebView cache: {}".
void clear_webview_cache(platform::Webview& webview);

// From any thread: finds the main window's web view and has the main thread clear its caches. Answers
// once the main thread has found it ("desktop window is unavailable" when there is none), without
// waiting for the clearing; "failed to dispatch Windows WebView cache clear: {}" when the main thread
// cannot take the work.
std::expected<void, std::string> clear_main_webview_data(platform::MainThread& main,
                                                         platform::WindowSystem& windows,
                                                         std::stop_token stop = {});

}  // namespace zephra_desktop::shell_plugins
