#pragma once
// The native chrome of the two undecorated windows: their border policy, the web view that fills the
// client area, and the backdrop behind the transparent player. The platform does the native work;
// this module decides when and for which window, and what the player's backdrop is.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace zephra_desktop::windows_chrome {

inline constexpr std::string_view kChromeLogTarget = "zephra_desktop::windows_chrome";
inline constexpr std::string_view kContentLogTarget = "zephra_desktop::windows_content::native";
inline constexpr std::string_view kEffectLogTarget = "zephra_desktop::windows_player_effect";

// The dark tint of the player's backdrop; the backend puts it behind the transparent web view.
inline constexpr platform::Rgba kPlayerBackdropTint{20, 20, 20, 160};

// The Windows backdrops by OS build: a tinted blur-behind from build 17763, the system's own
// translucent backdrop from 22621. Other systems choose by what their compositor offers.
enum class BackdropMode { Blur, SystemAcrylic };
inline constexpr std::uint32_t kBlurBackdropBuild = 17763;
inline constexpr std::uint32_t kSystemBackdropBuild = 22621;

std::string_view backdrop_mode_name(BackdropMode mode);
// The backdrop for a Windows OS build; builds before 17763 have none ("unsupported Windows backdrop
// version").
std::expected<BackdropMode, std::string> backdrop_mode_for_build(std::uint32_t os_build);

// Hands the border policy of window `label` to the main thread (at once on the main thread); no
// window, nothing. A failure to hand it over is a warning.
void schedule_border_policy(platform::Platform& platform, const std::string& label);

// Keeps the web view of "main" or "player" sized to its window's client area from now on; other web
// views are left to themselves. Called once per window after its web view exists.
std::expected<void, std::string> attach_native_content(platform::Webview& webview);

// Puts the tinted backdrop behind the player's page; other windows get nothing. A failure is for the
// caller to log: the player works without the backdrop.
std::expected<void, std::string> request_player_backdrop(platform::Webview& webview);

}  // namespace zephra_desktop::windows_chrome
