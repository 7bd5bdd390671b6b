#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE). The usual desktop soft limit (1024) is
// far below the hard one, and servers and browsers raise it at start, as the program does: a
// loopback server with many clients must not leave the rest of the program without descriptors.
// Nothing here calls select(), which cannot take descriptors past 1023.
#include <sys/resource.h>

#include <cstddef>
#include <expected>
#include <string>

namespace zephra_desktop::support {

// Enough for every connection the program serves; a hard limit far above it (or none) is not taken.
inline constexpr rlim_t kDescriptorLimitCap = 65536;

// The soft limit to ask for, given the current soft and hard ones (RLIM_INFINITY: none): the hard
// limit, at most kDescriptorLimitCap, and never below the current soft limit.
rlim_t raised_descriptor_limit(rlim_t soft, rlim_t hard);

// Raises the process's soft limit to raised_descriptor_limit(); the soft limit in force after. Call
// it first thing in main, before any thread starts, so that every thread and child sees one limit.
std::expected<rlim_t, std::string> raise_descriptor_limit();

// The process's soft limit now; unlimited is the largest std::size_t.
std::size_t descriptor_limit();

}  // namespace zephra_desktop::support
