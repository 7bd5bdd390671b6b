/*
 * Reads the launch-screen settings from the app config and runs the native splash on the main
 * window until the page is ready and a minimum display time has passed. show_launch_splash draws
 * the splash, shows the window and records shown_at. mark_launch_web_ready then starts a stoppable
 * timer thread, which queues dismiss on the main thread. dismiss removes the native layer,
 * restores focus to the web view and runs the after_dismiss callback once. LaunchState's mutex
 * guards the flags that make each show end in at most one dismissal, and LaunchState::end stops
 * and joins the timer.
 */
#include "windows/launch_splash.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>
#include <utility>

#include "support/expected.h"
#include "support/log.h"
#include "support/utf8.h"
#include "windows/window_focus.h"

namespace zephra_desktop::launch_splash {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::launch_splash";

// Counted in code points (lead bytes), not bytes.
constexpr std::size_t kMaxTextChars = 60;

// The snake-case key wins whenever it is present, even with an unusable value.
const nlohmann::json* member(const nlohmann::json& object, const char* snake, const char* camel) {
    if (auto it = object.find(snake); it != object.end()) {
        return &*it;
    }
    if (auto it = object.find(camel); it != object.end()) {
        return &*it;
    }
    return nullptr;
}

// std::from_chars refuses a leading "+", so a single one is stripped; "+-1" and "++1" keep theirs
// and fail. The whole text must be consumed, so "12px" is refused.
std::optional<double> parse_decimal(const std::string& text) {
    std::string_view digits = text;
    if (digits.size() > 1 && digits.front() == '+' && digits[1] != '+' && digits[1] != '-') {
        digits.remove_prefix(1);
    }
    double value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// A JSON number is used as is and a string is parsed; anything else, or text that does not parse,
// keeps the fallback. The result is then clamped, so for the logo "1000" gives 480 and "abc" gives
// 150.
double read_size(const nlohmann::json* value, double fallback, double low, double high) {
    double size = fallback;
    if (value != nullptr && value->is_number()) {
        size = value->get<double>();
    } else if (value != nullptr && value->is_string()) {
        // A text that parses as infinity or not-a-number counts as unparsable.
        auto parsed = parse_decimal(value->get<std::string>());
        if (parsed && std::isfinite(*parsed)) {
            size = *parsed;
        }
    }
    return std::clamp(size, low, high);
}

// Cuts just before the lead byte of character count + 1. For count 2 and "aéb", the byte A9 is
// skipped as a continuation, and at "b" the count is already 2, so "aé" is returned.
std::string first_chars(std::string_view text, std::size_t count) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
            if (chars == count) {
                return std::string(text.substr(0, i));
            }
            ++chars;
        }
    }
    return std::string(text);
}

int round_half_away(double value) {
    return static_cast<int>(std::lround(value));
}

long long elapsed_ms(support::Clock::time_point since, support::Clock::time_point now) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
}

// The early returns make this a no-op until the splash was shown and the page reported ready, and
// after the first dismissal. ignore_minimum skips the display-time check, for the case where no
// timer thread exists.
void dismiss(LaunchState& state, SplashDeps deps, bool ignore_minimum) {
    auto webview = deps.windows.webview(platform::kMainWindowLabel);
    if (!webview) {
        return;
    }
    long long shown_for = 0;
    std::function<void()> after_dismiss;
    {
        std::lock_guard lock(state.mutex);
        if (!state.shown_at || !state.web_ready || state.dismissed) {
            return;
        }
        const auto now = deps.facts.clock.now();
        if (!ignore_minimum && now - *state.shown_at < kMinimumDisplay) {
            return;
        }
        state.dismissed = true;
        shown_for = elapsed_ms(*state.shown_at, now);
        // The callback is taken out under the lock, so it runs once, and it runs after the lock is
        // released.
        after_dismiss = std::exchange(state.after_dismiss, nullptr);
    }
    support::logger(kLogTarget)
        ->info("[LaunchSplash] dismissed at {}ms (web-ready; not a GPU presentation acknowledgement)",
               shown_for);
    if (auto window = deps.windows.window(platform::kMainWindowLabel)) {
        if (auto removed = window->remove_splash(); !removed) {
            support::logger(kLogTarget)->error("failed to remove native launch layer: {}", removed.error());
        }
    }
    (void)window_focus::request_webview_focus_restore(deps.main, webview);
    if (after_dismiss) {
        after_dismiss();
    }
}

}  // namespace

// A missing config, or a config or launch_screen entry that is not an object, keeps every default.
// Each key is read independently, so one bad value affects only its own setting.
LaunchScreenSettings read_launch_screen_settings(const std::optional<nlohmann::json>& app_config) {
    LaunchScreenSettings settings;
    if (!app_config || !app_config->is_object()) {
        return settings;
    }
    const nlohmann::json* screen = member(*app_config, "launch_screen", "launchScreen");
    if (screen == nullptr || !screen->is_object()) {
        return settings;
    }
    settings.logo_size = read_size(member(*screen, "logo_size", "logoSize"), 150, 56, 480);
    settings.copyright_font_size =
        read_size(member(*screen, "copyright_font_size", "copyrightFontSize"), 16, 10, 18);
    const nlohmann::json* text = member(*screen, "copyright_text", "copyrightText");
    if (text != nullptr && text->is_string()) {
        const auto& raw = text->get_ref<const std::string&>();
        // Trimmed first, so leading white space does not count toward the 60-character cap.
        settings.copyright_text = first_chars(support::trim_unicode(raw), kMaxTextChars);
    }
    return settings;
}

void LaunchState::end() {
    std::jthread thread;
    {
        std::lock_guard lock(mutex);
        // Moving the thread out leaves dismiss_thread empty, so a second call to end finds nothing
        // to join.
        thread = std::move(dismiss_thread);
    }
    // Outside the lock: the thread may be queueing the dismissal, which takes it on the main thread.
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

std::optional<std::jthread> start_dismiss_thread(std::function<void(std::stop_token)> body) {
    try {
        // std::jthread's constructor throws std::system_error when no thread can be started; the
        // empty result lets mark_launch_web_ready fall back to dismissing at once.
        return std::jthread(std::move(body));
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

platform::SplashContent splash_content(const LaunchScreenSettings& settings) {
    static std::once_flag once;
    static platform::SplashContent content;
    // Filled only on the first call; later calls return those first values whatever settings they
    // pass.
    std::call_once(once, [&] {
        content.text = settings.copyright_text;
        content.logo_size = round_half_away(settings.logo_size);
        content.font_points = round_half_away(settings.copyright_font_size);
    });
    return content;
}

std::expected<void, std::string> show_launch_splash(LaunchState& state, platform::Window& main_window,
                                                    const LaunchScreenSettings& settings, SplashDeps deps) {
    // The splash content is set before the window is shown. If any step fails, the state is left
    // as it was.
    VELUNE_RETURN_IF_ERROR(main_window.show_splash(splash_content(settings)));
    if (auto shown = window_state::show_window_with_pending_maximize(main_window, deps.memory); !shown) {
        return std::unexpected("failed to show native launch window: " + shown.error());
    }
    if (auto focused = main_window.set_focus(); !focused) {
        return std::unexpected("failed to focus native launch window: " + focused.error());
    }
    {
        std::lock_guard lock(state.mutex);
        state.shown_at = deps.facts.clock.now();
        state.web_ready = false;
        state.dismiss_scheduled = false;
        state.dismissed = false;
    }
    support::logger(kLogTarget)
        ->info("[LaunchSplash] shown (minimum={}ms; waiting for web readiness)", kMinimumDisplay.count());
    return {};
}

std::expected<void, std::string> raise_launch_splash(platform::Window& main_window) {
    return main_window.raise_splash();
}

std::expected<void, std::string> mark_launch_web_ready(LaunchState& state, SplashDeps deps) {
    std::chrono::milliseconds remaining{0};
    long long elapsed = 0;
    {
        std::lock_guard lock(state.mutex);
        const auto now = deps.facts.clock.now();
        // Repeated readiness signals are no-ops once a dismissal is scheduled. A clock reading
        // earlier than shown_at is ignored too.
        if (!state.shown_at || now < *state.shown_at || state.dismiss_scheduled || state.dismissed) {
            return {};
        }
        state.web_ready = true;
        state.dismiss_scheduled = true;
        elapsed = elapsed_ms(*state.shown_at, now);
        const auto shown_for = std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.shown_at);
        // With a minimum of M, readiness reported 300 ms after showing waits M - 300 ms; readiness
        // at M or later waits 0, and the dismissal is queued at once.
        remaining = shown_for >= kMinimumDisplay ? std::chrono::milliseconds(0) : kMinimumDisplay - shown_for;
    }
    support::logger(kLogTarget)
        ->info("[LaunchSplash] web ready at {}ms (dismiss in {}ms)", elapsed, remaining.count());
    // deps.start_thread replaces the real thread start when it is set.
    auto start = deps.start_thread ? deps.start_thread : start_dismiss_thread;
    // state is captured by reference, so it must outlive the thread; LaunchState::end joins the
    // thread.
    auto thread = start([&state, deps, remaining](std::stop_token stop) {
        if (remaining.count() > 0 && !support::sleep_for(deps.facts.clock, remaining, stop)) {
            return;
        }
        if (stop.stop_requested()) {
            return;
        }
        (void)deps.main.run_on_main([&state, deps] { dismiss(state, deps, false); });
    });
    if (!thread) {
        // Without the timer the splash would stay for good: take it away now.
        (void)deps.main.run_on_main([&state, deps] { dismiss(state, deps, true); });
        return {};
    }
    std::lock_guard lock(state.mutex);
    // Stored so that LaunchState::end can request a stop and join the thread.
    state.dismiss_thread = std::move(*thread);
    return {};
}

void dismiss_launch_splash(LaunchState& state, SplashDeps deps) {
    // Honours the minimum display time and does nothing before the page reported ready.
    dismiss(state, deps, false);
}

}  // namespace zephra_desktop::launch_splash
