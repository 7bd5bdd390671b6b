#pragma once
// What becomes of a web view's page whose web process ended unasked (a crash, the memory limit), as a
// browser does it: the page is loaded again, but not without end; one whose process keeps ending
// shows a local page saying that it stopped, with a button that loads it again, and is loaded again
// by itself once a span has passed without another end. Pure, so that the rule is tested without a
// display; the backend keeps one PageReloads per web view and acts on its answers.
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::platform {

// At most kPageReloadLimit reloads within any span (kPageReloadSpan unless the program is given
// another): a process that ends once more within the span of the last kPageReloadLimit reloads stops
// the page. A stopped page is loaded again by itself once a span has passed since its last end, and
// that load counts as a reload too: a page whose process ends at every load costs at most
// kPageReloadLimit loads a span, for as long as it lasts.
inline constexpr int kPageReloadLimit = 3;
inline constexpr std::chrono::seconds kPageReloadSpan{60};

class PageReloads {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Next {
        LoadAgain,  // load the page again (counted)
        Stop,       // show that the page stopped (or keep showing it)
    };

    explicit PageReloads(std::chrono::milliseconds span = kPageReloadSpan) : span_(span) {}

    // The page's web process ended unasked at `now`. An end while the page is stopped (the process of
    // the page that says so) keeps it stopped and starts its wait anew.
    Next ended(Clock::time_point now);
    bool stopped() const { return stopped_since_.has_value(); }
    // While stopped: when the page is to be loaded again by itself (a span after its last end).
    std::optional<Clock::time_point> due() const;
    // The stopped page is loaded again at `now` (it was due, or someone asked): the load counts as a
    // reload, and the page is no longer stopped.
    void load_again(Clock::time_point now);
    std::chrono::milliseconds span() const { return span_; }

  private:
    void forget_before(Clock::time_point now);

    std::chrono::milliseconds span_;
    std::deque<Clock::time_point> recent_;            // the reloads within the span, oldest first
    std::optional<Clock::time_point> stopped_since_;  // the last end while stopped
};

// A span given as a whole, positive number of milliseconds, at most a day; nothing for any other text.
std::optional<std::chrono::milliseconds> page_reload_span_from(std::string_view text);
// A span for a log line: "60 s", or "1500 ms" when it is not a whole number of seconds.
std::string describe_span(std::chrono::milliseconds span);

// What the local page of a stopped page says. The program gives the texts, in the interface's language.
struct StoppedPageText {
    std::string title;
    std::string message;
    std::string button;
};

// The whole document of that page, its texts escaped. It carries no address and needs no bridge: shown
// as the alternate content of the page's address, its button reloads, which loads that address.
std::string stopped_page_html(const StoppedPageText& text);

}  // namespace zephra_desktop::platform
