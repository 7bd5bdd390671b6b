#pragma once
// The last request wins, for a two-way state of a window (fullscreen). The window manager takes a
// window's requests in order but may answer them late, and may drop one that changes nothing against
// the state it has when it reads it (weston compares a request with the state last committed, before
// the client has taken on the one ahead of it). So a report of a state that an earlier request asked
// for, while a later request asked otherwise, is that earlier request granted late: the backend asks
// for the later state again. A report no waiting request explains (the window manager's own key,
// another client) counts as asked for. Pure, so that the rule is tested without a display; the backend
// keeps one per window and state.
#include <cstddef>
#include <deque>
#include <optional>

namespace zephra_desktop::platform {

class LastRequest {
  public:
    // The requests kept unreported at most; older ones are forgotten, as no window manager answers
    // that late.
    static constexpr std::size_t kKept = 16;

    // A request for `state`.
    void asked(bool state);
    // The window manager reports that the window went into `state`. Gives the state to ask for again
    // when this grants a request that a later one contradicted; nothing otherwise.
    std::optional<bool> reported(bool state);

  private:
    // The requests the window manager has not reported yet, oldest first; two in a row differ.
    std::deque<bool> waiting_;
};

}  // namespace zephra_desktop::platform
