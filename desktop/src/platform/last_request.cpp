#include "platform/last_request.h"

#include <algorithm>

namespace zephra_desktop::platform {

void LastRequest::asked(bool state, Clock::time_point now) {
    // A request for the state asked for just before changes nothing the window manager will report.
    if (!waiting_.empty() && waiting_.back().state == state)
        return;
    waiting_.push_back({state, now});
    if (waiting_.size() > kKept)
        waiting_.pop_front();
}

std::optional<bool> LastRequest::reported(bool state, Clock::time_point now) {
    while (!waiting_.empty() && now - waiting_.front().at > kLastRequestPatience)
        waiting_.pop_front();
    const auto granted =
        std::find_if(waiting_.begin(), waiting_.end(), [&](const Request& r) { return r.state == state; });
    if (granted == waiting_.end()) {
        // Not ours: the window manager's own change stands, and what we asked before it is behind it.
        waiting_.clear();
        return std::nullopt;
    }
    // The window manager takes requests in order: those ahead of the one granted were taken too.
    waiting_.erase(waiting_.begin(), granted + 1);
    // A later request asked otherwise: the last one wins.
    if (waiting_.empty() || waiting_.back().state == state)
        return std::nullopt;
    return waiting_.back().state;
}

}  // namespace zephra_desktop::platform
