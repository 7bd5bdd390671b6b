#pragma once
// The installed fonts: a style sheet and WOFF2 files in the folder "fonts" beside the executable,
// served under "/__desktop_fonts/". Only three name forms are served ("font.css", "han-ui.woff2",
// "han-" + three digits + ".woff2"); links, sub-folders and files over 4 MiB never are. The folder is
// read anew on every request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/bytes.h"

namespace zephra_desktop::fonts {

inline constexpr std::string_view kFontRoutePrefix = "/__desktop_fonts/";
inline constexpr std::string_view kFontStylesheetPath = "/__desktop_fonts/font.css";
inline constexpr std::uint64_t kMaxFontFileBytes = 4'194'304;

struct FontFile {
    support::Bytes bytes;
    std::string content_type;
};

// The file for a request path (prefix included), or nothing for any name, folder or file that is not
// served. `executable` is the program's own path (or the reason it is unknown).
std::optional<FontFile> desktop_fonts_handler(
    const std::expected<std::filesystem::path, std::string>& executable, std::string_view request_path);

// True when `path` begins, component by component, with `dir`.
bool font_path_within_dir(const std::filesystem::path& path, const std::filesystem::path& dir);

}  // namespace zephra_desktop::fonts
