#pragma once
// The system opener of the GTK backend: GIO's launch of the default handler for an address.
#include <string>

#include "platform/types.h"

namespace zephra_desktop::platform::gtk {

// Launches the default handler for `url` through GIO, which says at once when there is none. With a
// non-empty `program` (tests), that program is launched with the address as its one argument instead.
Result<void> launch_url(const std::string& program, const std::string& url);

}  // namespace zephra_desktop::platform::gtk
