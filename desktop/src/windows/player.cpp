/*
 * Keeps a single player window for the whole run and drives it. ensure_player_window builds the
 * hidden window and attaches its web view, reusing a window left without one.
 * schedule_player_prewarm holds that back until the launch splash is gone. Opening stores the
 * request as pending, emits it and presents the window, and a player page that loads later fetches
 * the request through desktop_player_ready. PlayerState is shared under its mutex: pending_open
 * marks the player active, ready records that the page has asked, and fullscreen_told keeps the
 * last value emitted. Hiding and fullscreen changes wait for when_settled before they answer
 * through their continuation.
 */
#include "windows/player.h"

#include <spdlog/spdlog.h>

#include "bridge/events.h"
#include "support/expected.h"
#include "support/log.h"
#include "windows/chrome.h"
#include "windows/window_focus.h"
#include "windows/window_state.h"

namespace zephra_desktop::player {

namespace {

constexpr platform::Rgba kTransparent{0, 0, 0, 0};

using Answer = std::expected<nlohmann::json, std::string>;

// Used only in the open log line. It gives false when the main web view is gone or its focus state
// cannot be read, so logging never fails.
bool main_focused(platform::WindowSystem& windows) {
    auto main = windows.webview(platform::kMainWindowLabel);
    if (!main) {
        return false;
    }
    auto focused = main->window().is_focused();
    return focused && *focused;
}

}  // namespace

// Hidden, undecorated and not focused, so it can be built well before it is first presented. The
// title is the product name followed by a fixed suffix.
platform::WindowOptions player_window_options(std::string_view product_name) {
    platform::WindowOptions options;
    options.label = std::string(kPlayerLabel);
    options.title = std::string(product_name) + "播放器";
    options.inner_size = {1440, 860};
    options.min_inner_size = platform::LogicalSize{1080, 680};
    options.visible = false;
    options.decorations = false;
    options.focused = false;
    options.shadow = false;
    options.theme = platform::Theme::Dark;
    options.background = kTransparent;
    options.center = true;
    options.transparent = true;
    options.resizable = true;
    options.minimizable = true;
    options.maximizable = true;
    options.closable = true;
    return options;
}

// Uses the same fully transparent background as the window. focused is false, so building the web
// view hidden does not ask for the focus.
platform::WebviewOptions player_webview_options(std::string user_agent, std::string runtime_script,
                                                std::string_view product_name) {
    platform::WebviewOptions options;
    options.label = std::string(kPlayerLabel);
    options.url = player_url();
    options.user_agent = std::move(user_agent);
    options.init_scripts = {std::move(runtime_script), std::string(kPlatformScript)};
    options.focused = false;
    options.transparent = true;
    options.background = kTransparent;
    options.stopped_page = stopped_page_text(product_name);
    return options;
}

std::string player_url() {
    // The main page carries no query of its own, so the pair starts the query.
    return std::string(kMainPage) + "?" + std::string(kPlayerQuery);
}

nlohmann::json open_request(std::uint64_t video_id, const std::optional<std::string>& launch_mode,
                            const std::optional<std::string>& initial_play_from,
                            std::optional<std::uint64_t> initial_episode_index) {
    nlohmann::json request = nlohmann::json::object();
    request["videoId"] = video_id;
    // Anything other than exactly "offline" becomes "online", including no value, "Offline" and an
    // empty string.
    request["launchMode"] = launch_mode && *launch_mode == "offline" ? "offline" : "online";
    // Absent values are written as JSON null rather than left out, so the page always receives all
    // four keys.
    request["initialPlayFrom"] = initial_play_from ? nlohmann::json(*initial_play_from) : nlohmann::json();
    request["initialEpisodeIndex"] =
        initial_episode_index ? nlohmann::json(*initial_episode_index) : nlohmann::json();
    return request;
}

std::expected<std::shared_ptr<platform::Webview>, std::string> ensure_player_window(PlayerDeps deps) {
    auto& platform = deps.windows.platform;
    const std::string label(kPlayerLabel);
    // The lookup and the build run under one hold of the state mutex, so two callers cannot both
    // find no web view and each attach one. A web view that is found is returned with ready left
    // as it is.
    std::lock_guard lock(deps.state.mutex);
    if (auto existing = platform.webview(label)) {
        return existing;
    }
    // A new web view means a new page that has not yet asked for its request.
    deps.state.ready = false;

    // A window left without its web view by an earlier failed attachment is used again.
    auto window = platform.window(label);
    if (!window) {
        auto created =
            platform.create_window(player_window_options(deps.windows.facts.identity.product_name));
        if (!created) {
            return std::unexpected("failed to create player window: " + created.error());
        }
        window = *created;
        // What the window manager does is what the pages learn, whenever it does it.
        window->add_listener([deps](platform::Window&, platform::WindowEvent& event) {
            if (event.kind != platform::WindowEvent::Kind::FullscreenChanged)
                return;
            if (auto told = tell_player_fullscreen(deps, event.fullscreen); !told) {
                support::logger()->warn("failed to emit player fullscreen state: {}", told.error());
            }
        });
    }
    // The web view covers the client area from the origin. When the inner size cannot be read, it
    // gets a default PhysicalSize.
    auto client = window->inner_size();
    auto options = player_webview_options(
        deps.playback_user_agent ? deps.playback_user_agent() : std::string(),
        deps.windows.runtime_init_script ? deps.windows.runtime_init_script() : std::string(),
        deps.windows.facts.identity.product_name);
    auto attached =
        platform.attach_webview(*window, options, {0, 0}, client.value_or(platform::PhysicalSize{}));
    // The window then stays without a web view, and the next call reuses it.
    if (!attached) {
        return std::unexpected("failed to create player window: " + attached.error());
    }
    std::shared_ptr<platform::Webview> webview = *attached;

    // A failure from here on leaves the web view attached, so a later call returns it from the
    // early lookup without repeating these steps.
    if (auto resizable = window->set_resizable(true); !resizable) {
        return std::unexpected("failed to enable player edge resizing: " + resizable.error());
    }
    if (auto sizing = windows_chrome::attach_native_content(*webview); !sizing) {
        return std::unexpected("failed to initialize player content bounds: " + sizing.error());
    }
    window_state::restore_player_window_layout(*window, deps.windows.layout);
    // Unlike the steps above, a missing backdrop is only logged, so the player still opens without
    // blur.
    if (auto backdrop = windows_chrome::request_player_backdrop(*webview); !backdrop) {
        support::logger()->warn("Windows player backdrop unavailable; continuing without native blur: {}",
                                backdrop.error());
    }
    schedule_border_policy(platform, label);
    return webview;
}

void schedule_player_prewarm(PlayerDeps deps, launch_splash::LaunchState& launch) {
    // The lambda copies deps, which holds only references and a function, so it stays valid after
    // this call returns.
    auto prewarm = [deps] {
        if (auto prewarmed = ensure_player_window(deps); !prewarmed) {
            support::logger()->warn("Windows player prewarm failed; it will retry on first open: {}",
                                    prewarmed.error());
        }
    };
    {
        // The dismissed check and the hand-off to after_dismiss happen under one hold of
        // launch.mutex. A stored prewarm replaces any earlier after_dismiss.
        std::lock_guard lock(launch.mutex);
        if (!launch.dismissed) {
            launch.after_dismiss = std::move(prewarm);
            return;
        }
    }
    // Runs outside the launch lock, because ensure_player_window takes the player mutex and builds
    // the window.
    prewarm();
}

std::expected<void, std::string> present_player_window(PlayerDeps deps,
                                                       const std::shared_ptr<platform::Webview>& player,
                                                       const nlohmann::json& request) {
    auto& platform = deps.windows.platform;
    // The request is emitted before the window is presented, so an already loaded page has it when
    // the window appears. A failed emit stops before presenting.
    if (auto emitted = platform.emit(bridge::kPlayerOpen, request); !emitted) {
        return std::unexpected("failed to update player window: " + emitted.error());
    }
    if (auto queued = window_focus::request_present_window(platform, deps.windows.layout.memory, player);
        !queued) {
        return std::unexpected("failed to present player window: " + queued.error());
    }
    return {};
}

void hide_player_singleton(PlayerDeps deps, std::shared_ptr<platform::Webview> player, HideAnswer then) {
    auto& platform = deps.windows.platform;
    // Layouts are saved first, while the window still has the geometry it is being hidden with.
    window_state::save_window_layouts(platform, deps.windows.layout);
    {
        std::lock_guard lock(deps.state.mutex);
        // Clearing the request makes desktop_player_active false. A player page that reports ready
        // afterwards gets null.
        deps.state.pending_open.reset();
    }
    // A failed emit is only logged, and hiding goes on.
    if (auto emitted = platform.emit(bridge::kPlayerHide, nullptr); !emitted) {
        support::logger()->warn("failed to reset hidden player content: {}", emitted.error());
    }
    // finish holds its own copy of the player pointer, so the web view stays alive until a
    // deferred hide runs.
    auto finish = [deps, player, then = std::move(then)] {
        if (auto hidden = player->window().hide(); !hidden) {
            then(std::unexpected("failed to hide player window: " + hidden.error()));
            return;
        }
        emit_player_active(deps, false);
        support::logger()->info("[DesktopPlayer] persistent singleton hidden");
        then({});
    };
    platform::Window& window = player->window();
    auto fullscreen = window.is_fullscreen();
    // When the fullscreen state cannot be read, the window is hidden at once without touching
    // fullscreen.
    if (!fullscreen) {
        finish();
        return;
    }
    // Asked also of a window that is not fullscreen (yet): a fullscreen asked for before the close
    // and granted after it is undone, so the player is not fullscreen when next shown.
    if (auto left = window.set_fullscreen(false); !left) {
        support::logger()->warn("failed to exit player fullscreen before hiding: {}", left.error());
        finish();
        return;
    }
    // Not fullscreen when read: the leave request has been made, and the window hides without
    // waiting. For a fullscreen window, set_fullscreen(false) is followed by when_settled,
    // tell_player_fullscreen(false) (an emit only if true was told last), then the hide and an
    // active-changed false.
    if (!*fullscreen) {
        finish();
        return;
    }
    // Hidden before the window manager has taken it out of fullscreen, it would come back fullscreen.
    window.when_settled([deps, player, finish = std::move(finish)] {
        // Told before the window goes (the report normally told it already); a window manager that
        // leaves fullscreen later still tells the pages then.
        if (auto still = player->window().is_fullscreen(); still) {
            if (auto told = tell_player_fullscreen(deps, *still); !told) {
                support::logger()->warn("failed to emit player fullscreen state: {}", told.error());
            }
        }
        finish();
    });
}

// Compare-and-set under the lock, with the emit outside it. For example, told is false and the
// call brings true: told becomes true and the emit fails, so told goes back to false and the error
// is returned. A later call with true then emits again.
std::expected<bool, std::string> tell_player_fullscreen(PlayerDeps deps, bool fullscreen) {
    {
        std::lock_guard lock(deps.state.mutex);
        if (deps.state.fullscreen_told == fullscreen) {
            return false;
        }
        deps.state.fullscreen_told = fullscreen;
    }
    if (auto emitted = deps.windows.platform.emit(bridge::kPlayerFullscreenChanged, fullscreen); !emitted) {
        std::lock_guard lock(deps.state.mutex);
        deps.state.fullscreen_told = !fullscreen;
        return std::unexpected(emitted.error());
    }
    return true;
}

void set_player_fullscreen(PlayerDeps deps, std::shared_ptr<platform::Webview> caller,
                           std::optional<bool> fullscreen, FullscreenAnswer then) {
    // Only the player's own web view may change its fullscreen state.
    if (caller->label() != kPlayerLabel) {
        then(std::unexpected(std::string("player fullscreen can only be controlled by the player window")));
        return;
    }
    platform::Window& window = caller->window();
    auto current = window.is_fullscreen();
    if (!current) {
        then(std::unexpected("failed to read player fullscreen state: " + current.error()));
        return;
    }
    const bool toggle = !fullscreen.has_value();
    // With no value given, the wanted state is the opposite of the current one. For example,
    // current false and no value give toggle true and wanted true.
    const bool wanted = fullscreen.value_or(!*current);
    if (*current == wanted) {
        // Nothing to change now, but asked all the same: the last request wins over an earlier one
        // that the window manager grants late. Pages that missed the last change (its emit failed)
        // hear of it now.
        if (auto set = window.set_fullscreen(wanted); !set) {
            then(std::unexpected("failed to update player fullscreen state: " + set.error()));
            return;
        }
        // Emits the current state only if the last told value differs from it, for instance after
        // an earlier emit failed. Otherwise nothing is sent, and the answer is false.
        if (auto told = tell_player_fullscreen(deps, *current); !told) {
            then(std::unexpected("failed to emit player fullscreen state: " + told.error()));
            return;
        }
        then(false);
        return;
    }
    if (auto set = window.set_fullscreen(wanted); !set) {
        then(std::unexpected("failed to update player fullscreen state: " + set.error()));
        return;
    }
    // before and toggle are captured so the settled state can be compared with the state read
    // before asking.
    window.when_settled([deps, caller, toggle, before = *current, then = std::move(then)] {
        auto reached = caller->window().is_fullscreen();
        if (!reached) {
            then(std::unexpected("failed to read player fullscreen state: " + reached.error()));
            return;
        }
        // The window manager's report normally told the pages already; a change it made but has not
        // reported yet is told now, so that the pages hear of it before the answer.
        if (auto told = tell_player_fullscreen(deps, *reached); !told) {
            then(std::unexpected("failed to emit player fullscreen state: " + told.error()));
            return;
        }
        // For a toggle, the state reached equals before here, so the answer is that unchanged
        // state. A given state answers false.
        if (*reached == before) {
            // Not changed within the bound; should the window manager change it later, its report
            // tells the pages then.
            then(toggle ? *reached : false);
            return;
        }
        auto& platform = deps.windows.platform;
        // The focus goes back to the web view only after an actual change. If queuing that fails,
        // the answer is an error even though the state changed and the pages were told.
        if (auto queued = window_focus::request_webview_focus_restore(platform, caller); !queued) {
            then(std::unexpected("failed to restore player webview focus: " + queued.error()));
            return;
        }
        // A toggle answers the state reached, not the state asked for.
        then(toggle ? *reached : true);
    });
}

void emit_player_active(PlayerDeps deps, bool active) {
    auto& platform = deps.windows.platform;
    // Without the main web view, nothing is sent. Failures are logged and never returned.
    if (!platform.webview(platform::kMainWindowLabel)) {
        return;
    }
    if (auto emitted = platform.emit(bridge::kPlayerActiveChanged, active); !emitted) {
        support::logger()->warn("failed to emit desktop player state: {}", emitted.error());
    }
}

Answer desktop_open_player_window(PlayerDeps deps, std::uint64_t video_id,
                                  const std::optional<std::string>& launch_mode,
                                  const std::optional<std::string>& initial_play_from,
                                  std::optional<std::uint64_t> initial_episode_index) {
    auto log = support::logger();
    // Checked first, so main_focused is not queried when info logging is off.
    if (log->should_log(spdlog::level::info)) {
        log->info("[DesktopPlayer] open requested video_id={} source={} main_focused={}", video_id,
                  launch_mode.value_or("online"), main_focused(deps.windows.platform));
    }
    auto request = open_request(video_id, launch_mode, initial_play_from, initial_episode_index);
    // When the window cannot be built, nothing is stored or emitted.
    VELUNE_ASSIGN_OR_RETURN(auto player, ensure_player_window(deps));
    bool ready = false;
    {
        std::lock_guard lock(deps.state.mutex);
        // Stored before presenting, so a player page that finishes loading later finds the request
        // through desktop_player_ready. ready is read here only for the log.
        deps.state.pending_open = request;
        ready = deps.state.ready;
    }
    emit_player_active(deps, true);
    log->info("[DesktopPlayer] presenting singleton window video_id={} prewarmed_ready={}", video_id, ready);
    VELUNE_RETURN_IF_ERROR(present_player_window(deps, player, request));
    // Answers null on success. If presenting fails, the request stays pending and the player
    // counts as active.
    return nullptr;
}

Answer desktop_player_ready(PlayerDeps deps, platform::Window& caller) {
    if (caller.label() != kPlayerLabel) {
        return std::unexpected(std::string("player ready can only be sent by the player window"));
    }
    std::optional<nlohmann::json> pending;
    {
        std::lock_guard lock(deps.state.mutex);
        // Set even without a pending request. In the prewarm case, the page is ready before any
        // open.
        deps.state.ready = true;
        pending = deps.state.pending_open;
    }
    support::logger()->info("[DesktopPlayer] hidden singleton ready");
    // Nothing pending, as after a prewarm or a hide: the answer is null and nothing is shown.
    if (!pending) {
        return nullptr;
    }
    // Looked up by label, because present_player_window needs the shared web view rather than the
    // bare window.
    auto player = deps.windows.platform.webview(caller.label());
    if (!player) {
        return std::unexpected(std::string("desktop player window is unavailable"));
    }
    VELUNE_RETURN_IF_ERROR(present_player_window(deps, player, *pending));
    // Answers the request itself, so a page that missed the emitted event can still use it
    // directly.
    return *pending;
}

bool desktop_player_active(PlayerDeps deps) {
    // The player is active exactly while a request is pending: set by an open, cleared by a hide.
    std::lock_guard lock(deps.state.mutex);
    return deps.state.pending_open.has_value();
}

}  // namespace zephra_desktop::player
