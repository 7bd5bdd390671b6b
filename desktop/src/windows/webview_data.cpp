#include "windows/webview_data.h"

#include <memory>

#include "support/log.h"
#include "support/runtime.h"

namespace zephra_desktop::shell_plugins {

void clear_webview_cache(platform::Webview& webview) {
    if (auto cleared = webview.clear_browsing_data(); !cleared)
        support::logger()->warn("failed to clear Windows WebView cache: {}", cleared.error());
}

std::expected<void, std::string> clear_main_webview_data(platform::MainThread& main,
                                                         platform::WindowSystem& windows,
                                                         std::stop_token stop) {
    // Web views are looked up on the main thread only. The task says whether the main web view exists
    // before it starts the clearing, so the caller learns that much and nothing of the clearing.
    auto [sender, receiver] = support::make_oneshot<bool>();
    auto found = std::make_shared<support::Sender<bool>>(std::move(sender));
    auto queued = main.run_on_main([&windows, found] {
        auto webview = windows.webview(platform::kMainWindowLabel);
        (void)found->send(webview != nullptr);
        if (webview)
            clear_webview_cache(*webview);
    });
    found.reset();
    if (!queued)
        return std::unexpected("failed to dispatch Windows WebView cache clear: " + queued.error());
    auto answer = receiver.recv(stop);
    if (!answer) {
        return std::unexpected(
            std::string("failed to dispatch Windows WebView cache clear: ") +
            (answer.error() == support::RecvError::Closed ? "channel closed" : "cancelled"));
    }
    if (!*answer)
        return std::unexpected(std::string("desktop window is unavailable"));
    return {};
}

}  // namespace zephra_desktop::shell_plugins
