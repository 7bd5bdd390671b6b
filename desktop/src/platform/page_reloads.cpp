#include "platform/page_reloads.h"

namespace zephra_desktop::platform {

bool PageReloads::allow(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front() >= kPageReloadSpan)
        recent_.pop_front();
    if (recent_.size() >= static_cast<std::size_t>(kPageReloadLimit))
        return false;
    recent_.push_back(now);
    return true;
}

}  // namespace zephra_desktop::platform
