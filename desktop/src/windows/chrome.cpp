/*
 * Decides which windows receive the native chrome that the platform draws, and when. It schedules
 * the border policy on the main thread, keeps only the "main" and "player" web views sized to
 * their client areas, and gives the player its tinted backdrop. It also maps a Windows build
 * number to a backdrop mode. Failures are returned to the caller as the platform's error text,
 * except in schedule_border_policy, which logs them.
 */
#include "windows/chrome.h"

#include <spdlog/spdlog.h>

#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::windows_chrome {

namespace {

bool is_program_window(const std::string& label) {
    return label == platform::kMainWindowLabel || label == "player";
}

}  // namespace

// The return after the switch covers values outside the enumerators.
std::string_view backdrop_mode_name(BackdropMode mode) {
    switch (mode) {
        case BackdropMode::Blur:
            return "Blur";
        case BackdropMode::SystemAcrylic:
            return "SystemAcrylic";
    }
    return "Blur";
}

// For example, build 17000 is refused, 19045 gives Blur, and 22621 or later gives SystemAcrylic.
std::expected<BackdropMode, std::string> backdrop_mode_for_build(std::uint32_t os_build) {
    if (os_build < kBlurBackdropBuild) {
        return std::unexpected(std::string("unsupported Windows backdrop version"));
    }
    return os_build < kSystemBackdropBuild ? BackdropMode::Blur : BackdropMode::SystemAcrylic;
}

void schedule_border_policy(platform::Platform& platform, const std::string& label) {
    auto window = platform.window(label);
    if (!window) {
        return;
    }
    // The window handle is captured by value, so the queued task does not depend on this
    // function's locals.
    if (auto queued = platform.run_on_main([window] { window->apply_border_policy(); }); !queued) {
        support::logger(kChromeLogTarget)
            ->warn("failed to schedule {} border policy: {}", label, queued.error());
    }
}

std::expected<void, std::string> attach_native_content(platform::Webview& webview) {
    if (!is_program_window(webview.label())) {
        return {};
    }
    VELUNE_RETURN_IF_ERROR(webview.attach_content_sizing());
    return {};
}

std::expected<void, std::string> request_player_backdrop(platform::Webview& webview) {
    if (webview.label() != "player") {
        return {};
    }
    VELUNE_RETURN_IF_ERROR(webview.window().apply_backdrop(kPlayerBackdropTint));
    // Logged only after the backdrop was applied; an error has already returned through the macro.
    const auto& t = kPlayerBackdropTint;
    support::logger(kEffectLogTarget)->info("player backdrop: tint RGBA({}, {}, {}, {})", t.r, t.g, t.b, t.a);
    return {};
}

}  // namespace zephra_desktop::windows_chrome
