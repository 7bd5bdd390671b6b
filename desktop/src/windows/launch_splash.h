#pragma once
// The native launch splash over the main window while the web interface loads: its settings from the
// cached app configuration, its state, its timing (on screen for at least 1200 ms and until the page
// reports readiness). Its look (geometry and colours) is platform/splash_geometry.h.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "support/program_facts.h"
#include "support/runtime.h"
#include "windows/window_state.h"

namespace zephra_desktop::launch_splash {

inline constexpr std::chrono::milliseconds kMinimumDisplay{1200};

struct LaunchScreenSettings {
    std::string copyright_text;       // trimmed, at most 60 characters
    double logo_size = 150;           // within [56, 480]
    double copyright_font_size = 16;  // within [10, 18]
    bool operator==(const LaunchScreenSettings&) const = default;
};

// From the app configuration's "launch_screen" (else "launchScreen"); every unusable value takes its
// default. Never fails.
LaunchScreenSettings read_launch_screen_settings(const std::optional<nlohmann::json>& app_config);

struct LaunchState {
    LaunchState() = default;
    LaunchState(const LaunchState&) = delete;
    LaunchState& operator=(const LaunchState&) = delete;
    // The end of the launch state: a dismiss thread still waiting is cancelled and joined, so it never
    // reaches the platform or the clock after they are gone.
    ~LaunchState() { end(); }
    void end();

    std::mutex mutex;
    std::optional<support::Clock::time_point> shown_at;
    bool web_ready = false;
    bool dismiss_scheduled = false;
    bool dismissed = false;
    // Runs once on the main thread right after the splash is removed (the player's prewarm).
    std::function<void()> after_dismiss;
    // Waits out the rest of the minimum display, then queues the dismissal (under `mutex`).
    std::jthread dismiss_thread;
};

// What the splash works with; all live as long as the program.
struct SplashDeps {
    platform::MainThread& main;
    platform::WindowSystem& windows;
    window_state::WindowMemory& memory;
    const support::ProgramFacts& facts;  // the clock
    // Starts the dismiss thread; nothing when it cannot be started.
    std::function<std::optional<std::jthread>(std::function<void(std::stop_token)>)> start_thread;
};

// A std::jthread running `body`; nothing when the system refuses.
std::optional<std::jthread> start_dismiss_thread(std::function<void(std::stop_token)> body);

// The process-wide look, fixed by the first splash: the text, and the icon and font sizes rounded.
platform::SplashContent splash_content(const LaunchScreenSettings& settings);

// Covers the still hidden main window with the splash, shows and focuses it, and starts the clock.
std::expected<void, std::string> show_launch_splash(LaunchState& state, platform::Window& main_window,
                                                    const LaunchScreenSettings& settings, SplashDeps deps);
// Puts the splash back above a web view that was just attached.
std::expected<void, std::string> raise_launch_splash(platform::Window& main_window);
// The page is ready: schedules the dismissal for 1200 ms after the splash was shown (at once when that
// has passed). Later calls, and calls before the splash was shown, change nothing.
std::expected<void, std::string> mark_launch_web_ready(LaunchState& state, SplashDeps deps);
// On the main thread: removes the splash once it is due, then gives the page the keyboard focus.
void dismiss_launch_splash(LaunchState& state, SplashDeps deps);

}  // namespace zephra_desktop::launch_splash
