#pragma once
// The events the program sends to the pages, one row each: its name and the pages it reaches. Senders
// pass the row to `WindowSystem::emit`, which sends the event to those pages only. The contract's
// `events` are the names of kEventRows, in its order.
#include <array>
#include <string_view>

#include "platform/window.h"

namespace zephra_desktop::bridge {

using EventRow = platform::PageEvent;

// The pages an event reaches: every page, or the page of one window (named by the window's label).
inline constexpr std::string_view kEveryPage{};
inline constexpr std::string_view kMainPage = platform::kMainWindowLabel;
inline constexpr std::string_view kPlayerPage = "player";

// clang-format off
inline constexpr EventRow kPlayerFullscreenChanged{"desktop-player-fullscreen-changed", kEveryPage};
inline constexpr EventRow kPlayerActiveChanged{"desktop-player-active-changed", kEveryPage};
inline constexpr EventRow kPlayerOpen{"desktop-player-open", kEveryPage};
inline constexpr EventRow kPlayerHide{"desktop-player-hide", kEveryPage};
inline constexpr EventRow kMainOpenDownloads{"desktop-main-open-downloads", kEveryPage};
inline constexpr EventRow kMainOpenHome{"desktop-main-open-home", kEveryPage};
inline constexpr EventRow kFullscreenEscape{"desktop-fullscreen-escape", kEveryPage};
inline constexpr EventRow kDownloadProgress{"capacitor:CapacitorDownloader:downloadProgress", kEveryPage};
inline constexpr EventRow kDownloadCompleted{"capacitor:CapacitorDownloader:downloadCompleted", kEveryPage};
inline constexpr EventRow kDownloadFailed{"capacitor:CapacitorDownloader:downloadFailed", kEveryPage};

inline constexpr auto kEventRows = std::to_array<EventRow>({
    kPlayerFullscreenChanged,
    kPlayerActiveChanged,
    kPlayerOpen,
    kPlayerHide,
    kMainOpenDownloads,
    kMainOpenHome,
    kFullscreenEscape,
    kDownloadProgress,
    kDownloadCompleted,
    kDownloadFailed,
});
// clang-format on

}  // namespace zephra_desktop::bridge
