#pragma once
// The main window: built bare (no web view) and hidden at set-up so the launch splash can show at
// once; later given its web view on the main page; closing it only hides it. Also the one handler of
// every window's events and the way back to the main window from the tray or a second start.
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "support/program_facts.h"
#include "windows/chrome.h"
#include "windows/window_state.h"

namespace zephra_desktop {

inline constexpr std::string_view kMainPage = "zephra://localhost/index.html";
// The main web view always presents itself with this text, whatever the playback user agent holds.
inline constexpr std::string_view kMainWebviewUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/139.0.0.0 Safari/537.36";
inline constexpr std::string_view kPlatformScript =
    "Object.defineProperty(window, '__VELUNE_DESKTOP_PLATFORM__', { value: 'windows' });";

// What the windows' logic works with. The platform, the window memory and the preferences live as
// long as the program; the hooks come from the modules that own those steps.
struct WindowsDeps {
    platform::Platform& platform;
    window_state::LayoutDeps layout;
    const support::ProgramFacts& facts;  // the product name
    // The runtime's document-start script, built anew for each web view.
    std::function<std::string()> runtime_init_script;
    // Starts the boot watchdog once the main web view exists.
    std::function<void()> spawn_boot_watchdog;
    // Creates the hidden player window in advance; empty while the program has none.
    std::function<std::expected<void, std::string>()> ensure_player_window;
    // Hides the player (clearing its pending request) and gives the outcome to the continuation; empty
    // while the program has none, in which case the window is only hidden.
    using HideOutcome = std::function<void(std::expected<void, std::string>)>;
    std::function<void(std::shared_ptr<platform::Webview> player, HideOutcome then)> hide_player_singleton;
    // The page the main web view was attached with; none before. Main thread only.
    std::optional<std::string> main_page;
};

platform::WindowOptions main_window_options(std::string_view product_name);
platform::WebviewOptions main_webview_options(std::string url, std::string runtime_script,
                                              std::string_view product_name);
// What a web view of the program (the main one or the player's) shows once its page stopped.
platform::StoppedPageText stopped_page_text(std::string_view product_name);

using windows_chrome::schedule_border_policy;

// The bare, hidden main window with its layout restored.
platform::Result<std::shared_ptr<platform::Window>> build_main_window(WindowsDeps& deps);
// Attaches the main web view at `url` under the still raised splash, then starts the boot watchdog
// and prepares the player window.
std::expected<void, std::string> create_main_webview(WindowsDeps& deps, const std::string& url);
// Saves the layouts and hides the main window.
std::expected<void, std::string> hide_main_window(WindowsDeps& deps, platform::Window& main_window);
// What closing the main window does: hides it (hide_main_window; during the launch the layouts are
// saved and the bare window hidden), or, while no tray icon is shown, minimises it, since a hidden
// window could then come back only through a second start.
std::expected<void, std::string> dismiss_main_window(WindowsDeps& deps, platform::Window& main_window);
// The main web-view window. Another client on the display may destroy the main window (X allows any
// client to); the platform then forgets it. Once its web view had been attached, such a window is built
// again here, hidden, as set-up built it (its layout restored) with a new web view on the same page,
// which loads the interface afresh, bridge and init scripts included. Null during the launch (before
// the web view was attached). Main thread only.
std::expected<std::shared_ptr<platform::Webview>, std::string> main_webview(WindowsDeps& deps);
// Brings the main window back: presents the web-view window (built again when another client destroyed
// it, see main_webview), or during the launch restores, shows and focuses the bare window; nothing
// without a main window.
std::expected<void, std::string> restore_main_window(WindowsDeps& deps);

// The application-wide window-event handler: closing hides (the main window only minimises while no
// tray icon is shown), focus and theme changes keep the chrome and the web view's focus. A close
// takes effect as window work queued Next: after the piece that runs, ahead of the commands waiting.
void on_window_event(WindowsDeps& deps, platform::Window& window, platform::WindowEvent& event);

}  // namespace zephra_desktop
