/*
 * Maps file extensions and paths to MIME types from a fixed table. mime_for_path cuts out the last
 * path component and its final extension and passes that to mime_for_extension, which lower-cases
 * it into a stack buffer and scans the table in order. An unknown extension gives an empty view
 * from the extension lookup; only the path lookup turns that, or a missing extension, into
 * "application/octet-stream".
 */
#include "support/mime.h"

#include <array>
#include <utility>

namespace zephra_desktop::support {

namespace {

// Extensions in lower case; the table is small enough for a plain scan.
constexpr std::array<std::pair<std::string_view, std::string_view>, 61> kTypes{{
    {"7z", "application/x-7z-compressed"},
    {"aac", "audio/aac"},
    {"apng", "image/apng"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css"},
    {"csv", "text/csv"},
    {"eot", "application/vnd.ms-fontobject"},
    {"flac", "audio/flac"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"heic", "image/heic"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "text/javascript"},
    {"json", "application/json"},
    {"m3u", "audio/x-mpegurl"},
    {"m3u8", "application/vnd.apple.mpegurl"},
    {"m4a", "audio/mp4"},
    {"m4s", "video/iso.segment"},
    {"m4v", "video/mp4"},
    {"map", "application/json"},
    {"md", "text/markdown"},
    {"mjs", "text/javascript"},
    {"mkv", "video/x-matroska"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpd", "application/dash+xml"},
    {"mpeg", "video/mpeg"},
    {"mpg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"opus", "audio/opus"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"rar", "application/vnd.rar"},
    {"srt", "application/x-subrip"},
    {"svg", "image/svg+xml"},
    {"tar", "application/x-tar"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ts", "video/mp2t"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain"},
    {"vtt", "text/vtt"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

// Sizes the stack buffer in mime_for_extension. Every key is shorter (the longest, "webmanifest",
// has 11 characters), so a longer extension cannot match and is rejected before copying.
constexpr std::size_t kLongestExtension = 16;

}  // namespace

std::string_view mime_for_extension(std::string_view extension) {
    if (extension.empty() || extension.size() > kLongestExtension)
        return {};
    char buffer[kLongestExtension];
    for (std::size_t i = 0; i < extension.size(); ++i) {
        char c = extension[i];
        // Only ASCII A-Z are folded; any other byte, including UTF-8, passes unchanged and so
        // matches no key.
        buffer[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view lower(buffer, extension.size());
    for (const auto& [name, type] : kTypes) {
        if (name == lower)
            return type;
    }
    return {};
}

std::string_view mime_for_path(std::string_view path) {
    while (!path.empty() && path.back() == '/')
        path.remove_suffix(1);
    // Takes the text after the last '/', or all of it when there is none: "a/b.tar.gz" gives
    // "b.tar.gz", whose last dot selects "gz".
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    auto dot = name.rfind('.');
    std::string_view type;
    // A dot at index 0 makes ".m3u8" and "." fall through to the default, and ".." is excluded
    // explicitly. "notes." yields an empty extension, which the lookup rejects.
    if (dot != std::string_view::npos && dot != 0 && name != "..")
        type = mime_for_extension(name.substr(dot + 1));
    return type.empty() ? std::string_view("application/octet-stream") : type;
}

}  // namespace zephra_desktop::support
