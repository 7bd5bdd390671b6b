/*
 * Checks the MIME type lookups: mime_for_extension maps a bare extension and gives an empty string
 * when it knows none, and mime_for_path picks a path's extension and falls back to
 * application/octet-stream.
 */
#include "support/mime.h"

#include <gtest/gtest.h>

namespace zephra_desktop::support {
namespace {

// Case is ignored. The empty, unknown and overlong extensions, and "jsx" despite its "js" prefix,
// all give an empty string.
TEST(Mime, MapsExtensionsWithoutRegardToCase) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"html", "text/html"},
        {"HTM", "text/html"},
        {"js", "text/javascript"},
        {"Mjs", "text/javascript"},
        {"css", "text/css"},
        {"json", "application/json"},
        {"svg", "image/svg+xml"},
        {"JPG", "image/jpeg"},
        {"webp", "image/webp"},
        {"woff2", "font/woff2"},
        {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},
        {"m4s", "video/iso.segment"},
        {"ts", "video/mp2t"},
        {"M3U8", "application/vnd.apple.mpegurl"},
        {"mpd", "application/dash+xml"},
        {"vtt", "text/vtt"},
        {"ico", "image/x-icon"},
        {"", ""},
        {"exe", ""},
        {"jsx", ""},
        {"averyveryverylongextension", ""},
    };
    for (auto [extension, type] : cases)
        EXPECT_EQ(mime_for_extension(extension), type) << extension;
}

// Only the text after the last dot of the last non-empty component counts; a trailing slash is
// ignored. A leading dot begins a name rather than an extension, so ".m3u8" has none while
// "..m3u8" does. "a/.." and "name." have none either.
TEST(Mime, TakesTheLastExtensionOfTheLastComponent) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/media/show/ep1.MP4", "video/mp4"},          {"archive.tar.gz", "application/gzip"},
        {"assets/index.html/", "text/html"},           {"folder.d/file", "application/octet-stream"},
        {".m3u8", "application/octet-stream"},         {"dir/.m3u8", "application/octet-stream"},
        {"..m3u8", "application/vnd.apple.mpegurl"},   {"a/..", "application/octet-stream"},
        {"name.", "application/octet-stream"},         {"", "application/octet-stream"},
        {"video.unknown", "application/octet-stream"},
    };
    for (auto [path, type] : cases)
        EXPECT_EQ(mime_for_path(path), type) << path;
}

}  // namespace
}  // namespace zephra_desktop::support
