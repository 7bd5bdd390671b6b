#include "support/descriptor_limit.h"

#include <cerrno>
#include <limits>

#include "support/os_error.h"

namespace zephra_desktop::support {

rlim_t raised_descriptor_limit(rlim_t soft, rlim_t hard) {
    if (soft == RLIM_INFINITY)
        return soft;
    const rlim_t wanted = hard == RLIM_INFINITY || hard > kDescriptorLimitCap ? kDescriptorLimitCap : hard;
    return wanted > soft ? wanted : soft;
}

std::expected<rlim_t, std::string> raise_descriptor_limit() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return std::unexpected("failed to read the descriptor limit: " + describe_os_error(errno));
    const rlim_t wanted = raised_descriptor_limit(limits.rlim_cur, limits.rlim_max);
    if (wanted == limits.rlim_cur)
        return wanted;
    const rlim_t before = limits.rlim_cur;
    limits.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
        return std::unexpected("failed to raise the descriptor limit from " + std::to_string(before) + ": " +
                               describe_os_error(errno));
    return wanted;
}

std::size_t descriptor_limit() {
    rlimit limits{};
    // It cannot fail for this resource; the usual default stands in all the same.
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return 1024;
    static_assert(sizeof(rlim_t) <= sizeof(std::size_t));
    if (limits.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limits.rlim_cur);
}

}  // namespace zephra_desktop::support
