#include "support/os_error.h"

#include <cerrno>
#include <cstring>

namespace zephra_desktop::support {

std::string describe_os_error(int error_number) {
    char buffer[256];
    // The GNU strerror_r gives a pointer to the text, which need not be `buffer`.
    const char* text = ::strerror_r(error_number, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(error_number) + ")";
}

std::unexpected<std::string> last_os_error() {
    return std::unexpected(describe_os_error(errno));
}

}  // namespace zephra_desktop::support
