#include "platform/last_request.h"

#include <algorithm>

namespace zephra_desktop::platform {

void LastRequest::asked(bool state) {
    // A request for the state asked for just before changes nothing the window manager will report.
    if (!waiting_.empty() && waiting_.back() == state)
        return;
    waiting_.push_back(state);
    if (waiting_.size() > kKept)
        waiting_.pop_front();
}

std::optional<bool> LastRequest::reported(bool state) {
    const auto granted = std::find(waiting_.begin(), waiting_.end(), state);
    if (granted == waiting_.end()) {
        // Not ours: the window manager's own change stands, and what we asked before it is behind it.
        waiting_.clear();
        return std::nullopt;
    }
    // The window manager takes requests in order: those ahead of the one granted were taken too.
    waiting_.erase(waiting_.begin(), granted + 1);
    // A later request asked otherwise: the last one wins.
    if (waiting_.empty() || waiting_.back() == state)
        return std::nullopt;
    return waiting_.back();
}

}  // namespace zephra_desktop::platform
