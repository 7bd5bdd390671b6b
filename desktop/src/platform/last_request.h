#pragma once
// The last request wins, for a two-way state of a window (fullscreen). The window manager takes a
// window's requests in order but may answer them late, and may drop one that changes nothing against
// the state it has when it reads it (weston compares a request with the state last committed, before
// the client has taken on the one ahead of it). So a report of a state that an earlier request asked
// for, while a later request asked otherwise, is that earlier request granted late: the backend asks
// for the later state again. A report no waiting request explains (the window manager's own key,
// another client) counts as asked for. A request the window manager has not reported within
// kLastRequestPatience is forgotten: the window manager took it without a change to report (a request
// for the state the window was in, or two opposite ones taken together), and a later change of that
// state is the window manager's own, not a late grant. Pure, so that the rule is tested without a
// display; the backend keeps one per window and state.
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>

namespace zephra_desktop::platform {

inline constexpr std::chrono::seconds kLastRequestPatience{10};

class LastRequest {
  public:
    using Clock = std::chrono::steady_clock;

    // The requests kept unreported at most; older ones are forgotten, as no window manager answers
    // that late.
    static constexpr std::size_t kKept = 16;

    // A request for `state` at `now`.
    void asked(bool state, Clock::time_point now);
    // The window manager reports at `now` that the window went into `state`. Gives the state to ask
    // for again when this grants a request that a later one contradicted; nothing otherwise.
    std::optional<bool> reported(bool state, Clock::time_point now);

  private:
    struct Request {
        bool state;
        Clock::time_point at;
    };
    // The requests the window manager has not reported yet, oldest first; two in a row differ.
    std::deque<Request> waiting_;
};

}  // namespace zephra_desktop::platform
