/*
 * Serves the installed fonts: the request path is first matched against three fixed name forms,
 * which also picks the content type, and only then is the fonts folder beside the executable
 * checked and read. The folder must be a real folder. The file must be a regular entry that is not
 * a link, no larger than kMaxFontFileBytes, and its canonical parent must be the canonical folder.
 */
#include "shell/fonts.h"

#include <system_error>

#include "support/bounded_read.h"
#include "support/utf8.h"

namespace zephra_desktop::fonts {

namespace fs = std::filesystem;

namespace {

// The content type of a served name, or nothing for every other name.
std::optional<std::string_view> served_content_type(std::string_view path) {
    if (!path.starts_with(kFontRoutePrefix))
        return std::nullopt;
    std::string_view name = path.substr(kFontRoutePrefix.size());
    // Each size is the 17-character prefix plus the name, so 17 + 8 = 25 for "font.css" and 17 +
    // 12 = 29 for "han-ui.woff2".
    if (path.size() == 25 && name == "font.css")
        return "text/css; charset=utf-8";
    if (path.size() == 29 && name == "han-ui.woff2")
        return "font/woff2";
    // 17 + 13 = 30 fits "han-" + three digits + ".woff2", such as "han-042.woff2", with the digits
    // at name[4] to name[6].
    if (path.size() == 30 && name.starts_with("han-") && support::is_ascii_digit(name[4]) &&
        support::is_ascii_digit(name[5]) && support::is_ascii_digit(name[6]) && name.ends_with(".woff2"))
        return "font/woff2";
    return std::nullopt;
}

}  // namespace

bool font_path_within_dir(const fs::path& path, const fs::path& dir) {
    auto it = path.begin();
    for (const auto& component : dir) {
        // Components compare whole, so "/a/fonts-old" does not begin with "/a/fonts"; an empty
        // `dir` gives true.
        if (it == path.end() || *it != component)
            return false;
        ++it;
    }
    return true;
}

std::optional<FontFile> desktop_fonts_handler(const std::expected<fs::path, std::string>& executable,
                                              std::string_view request_path) {
    if (!executable)
        return std::nullopt;
    const fs::path fonts_dir = executable->parent_path() / "fonts";
    // The name is matched before any filesystem call, so no other name ever reaches the folder.
    auto content_type = served_content_type(request_path);
    if (!content_type)
        return std::nullopt;
    const std::string name(request_path.substr(kFontRoutePrefix.size()));

    std::error_code error;
    auto dir_status = fs::symlink_status(fonts_dir, error);
    // A fonts folder that is itself a symbolic link is refused rather than followed.
    if (error || !fs::is_directory(dir_status) || fs::is_symlink(dir_status))
        return std::nullopt;
    fs::path canonical_dir = fs::canonical(fonts_dir, error);
    if (error)
        return std::nullopt;

    const fs::path file = canonical_dir / name;
    auto file_status = fs::symlink_status(file, error);
    if (error || !fs::exists(file_status) || fs::is_symlink(file_status) || fs::is_directory(file_status))
        return std::nullopt;
    auto size = fs::file_size(file, error);
    if (error || size > kMaxFontFileBytes)
        return std::nullopt;
    fs::path canonical_file = fs::canonical(file, error);
    if (error || !font_path_within_dir(canonical_file.parent_path(), canonical_dir))
        return std::nullopt;

    // Read what the file holds, up to the limit; a file that grew past it since the check is refused.
    auto bytes = support::read_bounded_file(canonical_file, kMaxFontFileBytes);
    if (!bytes)
        return std::nullopt;
    FontFile font;
    font.content_type = std::string(*content_type);
    font.bytes = std::move(*bytes);
    return font;
}

}  // namespace zephra_desktop::fonts
