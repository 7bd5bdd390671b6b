// libFuzzer entry for the media proxy's readers of outside input: playlists from an upstream or a
// download folder, Range headers and file parameters from the page, image payloads from an upstream,
// and references resolved against playlist addresses. The first byte picks the reader, the rest is its
// input. Besides the sanitizers it checks what the routes rely on, so a wrong answer is a crash too.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "media/file_access.h"
#include "media/hls.h"
#include "media/image_payload.h"
#include "require.h"

namespace {

namespace media = zephra_desktop::media;

using zephra_desktop::fuzz::require;

constexpr std::string_view kBase = "http://127.0.0.1:4000";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

// A rewritten playlist has the lines of the original, one for one, joined by line feeds (a line feed
// that ends the text ends no further line): rewriting never drops, splits or invents lines.
void check_rewritten(std::string_view in, std::string_view out) {
    std::size_t in_lines = 0;
    for (std::size_t start = 0; start < in.size(); ++in_lines) {
        const std::size_t end = in.find('\n', start);
        start = end == std::string_view::npos ? in.size() : end + 1;
    }
    std::size_t out_feeds = 0;
    for (char c : out) {
        out_feeds += c == '\n';
    }
    require(out_feeds == (in_lines == 0 ? 0 : in_lines - 1));
}

void playlists(std::string_view text, std::uint8_t flags) {
    const std::optional<std::int8_t> bs =
        flags & 1 ? std::optional<std::int8_t>(static_cast<std::int8_t>(flags)) : std::nullopt;
    media::HeaderMap headers;
    if (flags & 2) {
        headers["Referer"] = "https://site.example/";
    }
    const media::PlaylistText remote =
        media::rewrite_remote_playlist(text, "https://cdn.example/a/b/index.m3u8?x=1", headers, bs, kBase,
                                       kToken)
            .value();
    check_rewritten(text, remote);
    for (const auto style : {media::PathStyle::Posix, media::PathStyle::Windows}) {
        const std::string directory =
            style == media::PathStyle::Posix ? "/data/downloads/show" : "C:\\d\\show";
        const media::PlaylistText local =
            media::rewrite_local_playlist(text, directory, kBase, kToken, style).value();
        check_rewritten(text, local);
    }
}

void ranges(std::string_view text, std::uint8_t flags) {
    const std::uint64_t sizes[] = {0, 1, 100, std::uint64_t(1) << 40, ~std::uint64_t(0)};
    const std::uint64_t size = sizes[flags % std::size(sizes)];
    const auto range = media::parse_range_header(text, size);
    if (range) {
        // An empty file's only answer is (0, 0), which the route serves as a range past the end.
        require(range->first <= range->second);
        require(size == 0 ? range->second == 0 : range->second < size);
    }
}

void file_params(std::string_view text, std::uint8_t flags) {
    for (const auto style : {media::PathStyle::Posix, media::PathStyle::Windows}) {
        const bool exists = flags & 1;
        const std::string path =
            media::resolve_file_param(text, style, [exists](const std::string&) { return exists; });
        (void)media::path_extension(path, style);
        (void)media::file_content_type(path, style);
        (void)media::parent_path(path, style);
        (void)media::join_playlist_path(path, text, style);
    }
}

void images(std::string_view text, std::uint8_t flags) {
    const zephra_desktop::support::ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                  text.size());
    std::optional<zephra_desktop::support::AesKey> key;
    if (flags & 1) {
        key.emplace();
        key->fill(0x2a);
    }
    const auto unwrapped = media::unwrap_gif_payload(bytes, key);
    if (const auto* image = std::get_if<zephra_desktop::support::Bytes>(&unwrapped)) {
        require(key.has_value());
        require(image->size() + media::kWrapTrailerSize <= bytes.size());
    }
    require(!media::sniff_image_mime(bytes).empty());
}

void references(std::string_view text, std::uint8_t) {
    if (const auto resolved = media::resolve_url("https://cdn.example/a/b/index.m3u8?x=1", text)) {
        require(resolved->starts_with("http://") || resolved->starts_with("https://"));
    }
    (void)media::resolve_url(text, "seg-1.ts");
    (void)media::is_hls_url(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::uint8_t which = data[0];
    const std::uint8_t flags = data[1];
    const std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
    switch (which % 5) {
        case 0:
            playlists(text, flags);
            break;
        case 1:
            ranges(text, flags);
            break;
        case 2:
            file_params(text, flags);
            break;
        case 3:
            images(text, flags);
            break;
        default:
            references(text, flags);
            break;
    }
    return 0;
}
