#pragma once
// The player window: one per run, built hidden in advance and from then on only presented and
// hidden. An open request is stored as pending, announced to every page and presented; a player page
// that finishes loading later asks for it itself. Hiding clears the request, tells the pages, leaves
// fullscreen (telling the pages that too) and hides the window.
//
// Events, to every web view: "desktop-player-open" (the request), "desktop-player-hide" (null),
// "desktop-player-fullscreen-changed" (bool), "desktop-player-active-changed" (bool, only while the
// main web view exists). Everything here runs on the main thread.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "windows/launch_splash.h"
#include "windows/windows_main.h"

namespace zephra_desktop::player {

inline constexpr std::string_view kPlayerLabel = "player";
inline constexpr std::string_view kPlayerQuery = "desktopWindow=player";

// Guarded by `mutex`; the lock comes before the window memory's and the preferences' locks.
struct PlayerState {
    std::mutex mutex;
    // The last open request (always an object); the player is active exactly while it is present.
    std::optional<nlohmann::json> pending_open;
    // The page of the current player window has asked for its request.
    bool ready = false;
    // The fullscreen state the pages were last told of ("desktop-player-fullscreen-changed"); both
    // pages start with a player that is not fullscreen.
    bool fullscreen_told = false;
};

// What the player works with; all of it lives as long as the program.
struct PlayerDeps {
    WindowsDeps& windows;
    PlayerState& state;
    // The playback user agent at the moment of the call.
    std::function<std::string()> playback_user_agent;
};

platform::WindowOptions player_window_options(std::string_view product_name);
platform::WebviewOptions player_webview_options(std::string user_agent, std::string runtime_script,
                                                std::string_view product_name);
// The main page with the player's query.
std::string player_url();

// The open request object: launchMode is "offline" only when given exactly so.
nlohmann::json open_request(std::uint64_t video_id, const std::optional<std::string>& launch_mode,
                            const std::optional<std::string>& initial_play_from,
                            std::optional<std::uint64_t> initial_episode_index);

// The web-view window "player", built hidden (with its layout restored, backdrop and border policy
// applied) when there is none. From its creation on, every change of its fullscreen state that the
// window manager reports reaches the pages (tell_player_fullscreen).
std::expected<std::shared_ptr<platform::Webview>, std::string> ensure_player_window(PlayerDeps deps);

// Prepares the player window once the main page is up: after the launch splash has gone (the page
// reported readiness), so that the player's web process does not compete with the main page's
// first load. At once when the splash is already gone. A failure is logged; the first open retries.
void schedule_player_prewarm(PlayerDeps deps, launch_splash::LaunchState& launch);

// Announces the request and presents the window.
std::expected<void, std::string> present_player_window(PlayerDeps deps,
                                                       const std::shared_ptr<platform::Webview>& player,
                                                       const nlohmann::json& request);

// Saves the layouts, clears the request, tells the pages, leaves fullscreen, hides the window. A
// fullscreen player is hidden once the window manager has taken it out of fullscreen (or the bound
// passed), so that it is not fullscreen when next shown; any other player is asked to leave it too
// (a fullscreen granted late is undone) and hidden at once. `then` gets the outcome. Main thread.
using HideAnswer = std::function<void(std::expected<void, std::string>)>;
void hide_player_singleton(PlayerDeps deps, std::shared_ptr<platform::Webview> player, HideAnswer then);

// Tells the pages "desktop-player-fullscreen-changed" with `fullscreen` unless that is what they were
// told last; gives whether it emitted, or the emit's error (the pages then count as not told).
std::expected<bool, std::string> tell_player_fullscreen(PlayerDeps deps, bool fullscreen);

// Asks for `fullscreen`, or for the other state than the current one when none is given (a toggle).
// Answers once the window has settled or the wait for the window manager has reached its bound: for a
// given state, true when the state changed and false when the window already was in it or the window
// manager has not changed it (yet); for a toggle, the state reached. So the answer is what
// desktop_player_fullscreen_state reads right after; a change the window manager makes later reaches
// the pages as its own event. The pages are told the state reached before the web view gets the focus
// back and before the answer, once. Refuses windows other than "player" at once. Reads the state twice:
// before asking and once the window has settled. A given state the window is in already is asked for
// all the same, as the last request, and answered false at once.
using FullscreenAnswer = std::function<void(std::expected<bool, std::string>)>;
void set_player_fullscreen(PlayerDeps deps, std::shared_ptr<platform::Webview> caller,
                           std::optional<bool> fullscreen, FullscreenAnswer then);

// "desktop-player-active-changed", only while the main web view exists; failures are logged.
void emit_player_active(PlayerDeps deps, bool active);

// The bodies of desktop_open_player_window (answers null), desktop_player_ready (the pending request
// or null) and desktop_player_active.
std::expected<nlohmann::json, std::string> desktop_open_player_window(
    PlayerDeps deps, std::uint64_t video_id, const std::optional<std::string>& launch_mode,
    const std::optional<std::string>& initial_play_from, std::optional<std::uint64_t> initial_episode_index);
std::expected<nlohmann::json, std::string> desktop_player_ready(PlayerDeps deps, platform::Window& caller);
bool desktop_player_active(PlayerDeps deps);

}  // namespace zephra_desktop::player
