#pragma once
// The MIME type table by file extension. Types are given as type and subtype only, without
// parameters such as a charset (callers that need one add it); where several names are in use the
// registered one is chosen: "text/javascript" for js and mjs, "video/mp2t" for ts,
// "application/vnd.apple.mpegurl" for m3u8, "image/x-icon" for ico.
#include <string_view>

namespace zephra_desktop::support {

// The type for an extension without its dot, compared without regard to ASCII case; empty when unknown.
std::string_view mime_for_extension(std::string_view extension);
// The type for a path's last extension, or "application/octet-stream" when it has none or it is unknown.
// The extension is what follows the last "." of the last component (trailing "/" ignored); a
// component whose only "." is its first character (".m3u8") or that is ".." has none.
std::string_view mime_for_path(std::string_view path);

}  // namespace zephra_desktop::support
