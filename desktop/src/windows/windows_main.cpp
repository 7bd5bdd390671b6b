/*
 * Builds and manages the main window. Set-up creates it bare and hidden, with a fixed dark
 * background, its layout restored and a border policy scheduled. create_main_webview later
 * attaches its web view on the main thread, records the page in deps.main_page, sizes the view to
 * the client area and starts the watchdog and the player prewarm. main_webview uses the recorded
 * page to build the window and web view again once the platform no longer knows them.
 * on_window_event turns close requests for the main and player windows into queued hide or
 * minimise work instead of letting them close.
 */
#include "windows/windows_main.h"

#include <spdlog/spdlog.h>

#include "support/expected.h"
#include "support/log.h"
#include "support/runtime.h"
#include "windows/chrome.h"
#include "windows/window_focus.h"

namespace zephra_desktop {

namespace {

// Used in both the window options and the web view options, so the window and its web view get the
// same background colour.
constexpr platform::Rgba kMainBackground{20, 20, 20, 255};

}  // namespace

// The window starts hidden, unfocused, without decorations and without a shadow, and stays so
// until something shows it. The minimum size keeps user resizing at or above 960 by 640 logical
// units.
platform::WindowOptions main_window_options(std::string_view product_name) {
    platform::WindowOptions options;
    options.label = platform::kMainWindowLabel;
    options.title = std::string(product_name);
    options.inner_size = {1152.5, 714};
    options.min_inner_size = platform::LogicalSize{960, 640};
    options.visible = false;
    options.decorations = false;
    options.focused = false;
    options.shadow = false;
    options.theme = platform::Theme::Dark;
    options.background = kMainBackground;
    options.center = true;
    options.transparent = false;
    options.resizable = true;
    options.minimizable = true;
    options.maximizable = true;
    options.closable = true;
    return options;
}

// Holds three texts in the order the braced initialiser lists them; only the middle one includes
// the product name.
platform::StoppedPageText stopped_page_text(std::string_view product_name) {
    return {"页面已停止响应", std::string(product_name) + "的页面多次意外停止运行，稍后会自动重新加载。",
            "重新加载"};
}

// Takes url and runtime_script by value and moves them in. The runtime script is injected before
// the platform marker script, and an empty runtime script is still passed as its own entry.
platform::WebviewOptions main_webview_options(std::string url, std::string runtime_script,
                                              std::string_view product_name) {
    platform::WebviewOptions options;
    options.label = platform::kMainWindowLabel;
    options.url = std::move(url);
    options.user_agent = std::string(kMainWebviewUserAgent);
    options.init_scripts = {std::move(runtime_script), std::string(kPlatformScript)};
    options.focused = false;
    options.transparent = false;
    options.background = kMainBackground;
    options.stopped_page = stopped_page_text(product_name);
    return options;
}

// A creation failure returns at once, before the border policy is scheduled or the layout
// restored.
platform::Result<std::shared_ptr<platform::Window>> build_main_window(WindowsDeps& deps) {
    VELUNE_ASSIGN_OR_RETURN(
        auto window, deps.platform.create_window(main_window_options(deps.facts.identity.product_name)));
    schedule_border_policy(deps.platform, platform::kMainWindowLabel);
    window_state::restore_window_layout(*window, deps.layout);
    return window;
}

// Fails when set-up did not build the main window. An absent runtime_init_script hook yields an
// empty script.
std::expected<void, std::string> create_main_webview(WindowsDeps& deps, const std::string& url) {
    auto window = deps.platform.window(platform::kMainWindowLabel);
    if (!window) {
        return std::unexpected(std::string("main native window is missing"));
    }
    auto options = main_webview_options(url, deps.runtime_init_script ? deps.runtime_init_script() : "",
                                        deps.facts.identity.product_name);

    // The attachment is a main-thread request; on the main thread it has run before the wait begins.
    using Attached = platform::Result<std::shared_ptr<platform::Webview>>;
    // The one-shot channel carries the attach result back from the main-thread closure. The sender
    // is wrapped in a shared_ptr so the closure can capture it by copy.
    auto [sender, receiver] = support::make_oneshot<Attached>();
    auto answer = std::make_shared<decltype(sender)>(std::move(sender));
    auto& platform = deps.platform;
    // The view is attached at zero position and zero size; the real bounds are set after the
    // splash is raised. Capturing platform by reference relies on recv below blocking until the
    // closure has either sent a result or been dropped.
    VELUNE_RETURN_IF_ERROR(platform.run_on_main([&platform, window, options, answer = std::move(answer)] {
        answer->send(platform.attach_webview(*window, options, {0, 0}, {0, 0}));
    }));
    // An empty result means the closure was dropped without sending. A present but failed Result
    // carries the attach error.
    auto attached = receiver.recv();
    if (!attached) {
        return std::unexpected(std::string("main webview attachment was dropped before it answered"));
    }
    if (!*attached) {
        return std::unexpected(attached->error());
    }
    // Recorded only after a successful attach. This lets main_webview rebuild only a window that
    // once had a web view.
    deps.main_page = url;

    // The splash is raised first; the view is then sized to the window's inner size, for example
    // 1152 by 714, from the origin.
    VELUNE_RETURN_IF_ERROR(window->raise_splash());
    VELUNE_ASSIGN_OR_RETURN(auto client, window->inner_size());
    VELUNE_RETURN_IF_ERROR((**attached)->set_bounds({0, 0}, client));
    // The view is fetched from the platform again rather than taken from the attach result, so a
    // view that was not registered under the main label fails here.
    auto webview = deps.platform.webview(platform::kMainWindowLabel);
    if (!webview) {
        return std::unexpected(std::string("main webview registration failed"));
    }
    support::logger()->info("[LaunchSplash] WebView attached to existing {} window", window->label());
    VELUNE_RETURN_IF_ERROR(window->set_resizable(true));
    VELUNE_RETURN_IF_ERROR(windows_chrome::attach_native_content(*webview));
    // Both hooks are optional. A missing player hook becomes an error so that it takes the same
    // warning path as a failed prewarm; neither outcome makes this function fail.
    if (deps.spawn_boot_watchdog) {
        deps.spawn_boot_watchdog();
    }
    auto prewarmed = deps.ensure_player_window ? deps.ensure_player_window()
                                               : std::expected<void, std::string>(std::unexpected(std::string(
                                                     "the player window is not available in this build")));
    if (!prewarmed) {
        support::logger()->warn("Windows player prewarm failed; it will retry on first open: {}",
                                prewarmed.error());
    }
    return {};
}

// The layouts are saved before hiding, and they stay saved even when the hide then fails.
std::expected<void, std::string> hide_main_window(WindowsDeps& deps, platform::Window& main_window) {
    window_state::save_window_layouts(deps.platform, deps.layout);
    if (auto hidden = main_window.hide(); !hidden) {
        return std::unexpected("failed to hide main window: " + hidden.error());
    }
    return {};
}

std::expected<void, std::string> dismiss_main_window(WindowsDeps& deps, platform::Window& main_window) {
    if (!deps.platform.tray_icon_shown()) {
        // Hidden without a tray icon, the window could only come back through a second start and the
        // program could only be ended by a signal: keep it on the task bar instead.
        if (auto minimized = main_window.minimize(); !minimized) {
            return std::unexpected("failed to minimize main window: " + minimized.error());
        }
        return {};
    }
    // With a web view present, the full hide path runs and its error is returned to the caller.
    if (deps.platform.webview(platform::kMainWindowLabel)) {
        return hide_main_window(deps, main_window);
    }
    // Still in the launch phase: no web view to hand over to; a failure to hide is ignored.
    window_state::save_window_layouts(deps.platform, deps.layout);
    (void)main_window.hide();
    return {};
}

namespace {

// Builds the main window again after another client destroyed it: the bare window as set-up builds it,
// then its web view on `page`, sized to the client area, with content sizing. No splash (the interface
// has started once), no second boot watchdog, and the player is left as it is.
std::expected<std::shared_ptr<platform::Webview>, std::string> rebuild_main_window(WindowsDeps& deps,
                                                                                   const std::string& page) {
    // An existing window under the main label is reused; only a missing one is built anew, which
    // also restores its layout.
    auto window = deps.platform.window(platform::kMainWindowLabel);
    if (!window) {
        VELUNE_ASSIGN_OR_RETURN(window, build_main_window(deps));
    }
    auto options = main_webview_options(page, deps.runtime_init_script ? deps.runtime_init_script() : "",
                                        deps.facts.identity.product_name);
    // A failed inner_size is not treated as an error here: the view is attached with a zero size
    // instead.
    auto client = window->inner_size();
    VELUNE_ASSIGN_OR_RETURN(
        auto attached,
        deps.platform.attach_webview(*window, options, {0, 0}, client.value_or(platform::PhysicalSize{})));
    VELUNE_RETURN_IF_ERROR(window->set_resizable(true));
    VELUNE_RETURN_IF_ERROR(windows_chrome::attach_native_content(*attached));
    return attached;
}

}  // namespace

// There are three outcomes: the registered web view; null before the first attach, when main_page
// is empty; or a rebuilt view. A failed rebuild becomes an error with the cause prefixed.
std::expected<std::shared_ptr<platform::Webview>, std::string> main_webview(WindowsDeps& deps) {
    if (auto webview = deps.platform.webview(platform::kMainWindowLabel)) {
        return webview;
    }
    if (!deps.main_page) {
        return nullptr;
    }
    support::logger()->warn("the main window was destroyed from outside; building it again");
    auto rebuilt = rebuild_main_window(deps, *deps.main_page);
    if (!rebuilt) {
        return std::unexpected("failed to build the main window again: " + rebuilt.error());
    }
    return rebuilt;
}

// A null web view from main_webview means the launch phase. In that case the bare window, if any,
// is handled step by step below.
std::expected<void, std::string> restore_main_window(WindowsDeps& deps) {
    VELUNE_ASSIGN_OR_RETURN(auto webview, main_webview(deps));
    if (webview) {
        return window_focus::request_present_window(deps.platform, deps.layout.memory, webview);
    }
    auto window = deps.platform.window(platform::kMainWindowLabel);
    if (!window) {
        return {};
    }
    // Each step runs only when it is needed and stops at the first failing platform call. Focus is
    // set last.
    VELUNE_ASSIGN_OR_RETURN(auto minimized, window->is_minimized());
    if (minimized) {
        VELUNE_RETURN_IF_ERROR(window->unminimize());
    }
    VELUNE_ASSIGN_OR_RETURN(auto visible, window->is_visible());
    if (!visible) {
        VELUNE_RETURN_IF_ERROR(window->show());
    }
    return window->set_focus();
}

void on_window_event(WindowsDeps& deps, platform::Window& window, platform::WindowEvent& event) {
    using Kind = platform::WindowEvent::Kind;
    // Copied because the queued close work runs after this call returns and captures the label by
    // value.
    const std::string label = window.label();
    // Focus changes in either direction, and theme changes, schedule the border policy again for
    // any window.
    if (event.kind == Kind::Focused || event.kind == Kind::ThemeChanged) {
        schedule_border_policy(deps.platform, label);
    }
    // Runs only when the window gains focus; a failed focus restore is ignored.
    if (event.kind == Kind::Focused && event.focused) {
        if (auto webview = deps.platform.webview(label)) {
            (void)window_focus::request_webview_focus_restore(deps.platform, webview);
        }
    }
    if (event.kind != Kind::CloseRequested) {
        return;
    }
    // Close requests from other windows are left alone, so those windows close normally.
    if (label != "player" && label != platform::kMainWindowLabel) {
        return;
    }
    // Set before the work is queued so that the window stays open; the hide or minimise happens
    // later, in the queued work.
    event.prevent_close = true;
    // Runs later as window work. It therefore looks the window or player up again by label and
    // does nothing when it is gone.
    auto close = [&deps, label](platform::WindowSystem::WorkDone done) {
        if (label == "player") {
            auto player = deps.platform.webview("player");
            if (!player) {
                return;
            }
            // Logs a failed hide, then calls done, whichever way the player was hidden.
            auto warn = [done](std::expected<void, std::string> hidden) {
                if (!hidden) {
                    support::logger()->warn("failed to hide persistent player window: {}", hidden.error());
                }
                done();
            };
            if (deps.hide_player_singleton) {
                deps.hide_player_singleton(player, warn);
            } else {
                warn(player->window().hide());
            }
            return;
        }
        auto main = deps.platform.window(platform::kMainWindowLabel);
        if (!main) {
            return;
        }
        // A dismiss failure is only logged; the window stays open because the close was prevented.
        if (auto dismissed = dismiss_main_window(deps, *main); !dismissed) {
            support::logger()->warn("failed to dismiss main window: {}", dismissed.error());
        }
    };
    // The user's own close waits only for the piece that runs, not for what the pages have queued.
    deps.platform.queue_window_work(std::move(close), platform::WindowSystem::WorkOrder::Next);
}

}  // namespace zephra_desktop
