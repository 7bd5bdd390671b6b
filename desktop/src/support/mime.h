#pragma once
// The MIME type table by file extension.
#include <string_view>

namespace zephra_desktop::support {

// The type for an extension without its dot, compared without regard to ASCII case; empty when unknown.
std::string_view mime_for_extension(std::string_view extension);
// The type for a path's last extension, or "application/octet-stream" when it has none or it is unknown.
std::string_view mime_for_path(std::string_view path);

}  // namespace zephra_desktop::support
