/*
 * Closes any descriptor held and leaves the object empty at -1.
 */
#include "support/unique_fd.h"

#include <unistd.h>

namespace zephra_desktop::support {

void UniqueFd::reset() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

}  // namespace zephra_desktop::support
