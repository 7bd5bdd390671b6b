#pragma once
// The system's description of an error number, as the program's messages and logs give it.
#include <expected>
#include <string>

namespace zephra_desktop::support {

// The system's description of an error number, e.g. "No such file or directory (os error 2)".
std::string describe_os_error(int error_number);

// The description of the current errno, as the error of a failed call.
std::unexpected<std::string> last_os_error();

}  // namespace zephra_desktop::support
