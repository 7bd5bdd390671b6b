#pragma once
// How often a web view's page is loaded again after its web process ended unasked (a crash, the
// memory limit), as a browser does: a page whose process ends at every load is not loaded without end.
// Pure, so that the rule is tested without a display; the backend keeps one per web view.
#include <chrono>
#include <deque>

namespace zephra_desktop::platform {

// At most kPageReloadLimit reloads within any kPageReloadSpan. A process that ends once more within
// the span of the last kPageReloadLimit reloads gets no further reload; one that ends after a calmer
// span does, so a page that ran for a while is brought back again.
inline constexpr int kPageReloadLimit = 3;
inline constexpr std::chrono::seconds kPageReloadSpan{60};

class PageReloads {
  public:
    using Clock = std::chrono::steady_clock;

    // True when the page may be loaded again at `now`, which then counts as a reload.
    bool allow(Clock::time_point now);

  private:
    std::deque<Clock::time_point> recent_;  // the reloads within the span, oldest first
};

}  // namespace zephra_desktop::platform
