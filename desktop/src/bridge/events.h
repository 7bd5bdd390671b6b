#pragma once
// The events the program sends to the pages, one row each in the contract's order; senders name them
// by these constants. The contract's `events` are these rows' names.
#include <array>
#include <string_view>

namespace zephra_desktop::bridge {

struct EventRow {
    std::string_view name;
};

inline constexpr std::string_view kPlayerFullscreenChanged = "desktop-player-fullscreen-changed";
inline constexpr std::string_view kPlayerActiveChanged = "desktop-player-active-changed";
inline constexpr std::string_view kPlayerOpen = "desktop-player-open";
inline constexpr std::string_view kPlayerHide = "desktop-player-hide";
inline constexpr std::string_view kMainOpenDownloads = "desktop-main-open-downloads";
inline constexpr std::string_view kMainOpenHome = "desktop-main-open-home";
inline constexpr std::string_view kFullscreenEscape = "desktop-fullscreen-escape";
inline constexpr std::string_view kDownloadProgress = "capacitor:CapacitorDownloader:downloadProgress";
inline constexpr std::string_view kDownloadCompleted = "capacitor:CapacitorDownloader:downloadCompleted";
inline constexpr std::string_view kDownloadFailed = "capacitor:CapacitorDownloader:downloadFailed";

inline constexpr std::array<EventRow, 10> kEventRows{{
    {kPlayerFullscreenChanged},
    {kPlayerActiveChanged},
    {kPlayerOpen},
    {kPlayerHide},
    {kMainOpenDownloads},
    {kMainOpenHome},
    {kFullscreenEscape},
    {kDownloadProgress},
    {kDownloadCompleted},
    {kDownloadFailed},
}};

}  // namespace zephra_desktop::bridge
