#pragma once
// Proxy URLs and HLS playlist rewriting: every entry of a playlist handed out by the proxy points back
// at it ("/proxy" for remote playlists, "/file" for playlists on disk).
//
// - proxied_url: base + "/proxy?u=..&t=..[&h=..][&hls=1][&bs=-1]".
// - rewrite_remote_playlist: URI lines and URI="..." attributes resolved against the playlist URL by
//   the URL Standard (support/url.h) and proxied; entries of other schemes than http and https
//   (data:, skd:) stay as written. A playlist URL that is no http(s) address leaves the text as it is.
// - rewrite_local_playlist: entries joined onto the playlist's folder and served through "/file".
// - Lines are split at LF (a CR before it belongs to the ending) and joined with LF, without a final LF.
// - A rewritten text never exceeds kRewrittenPlaylistLimit: past it, the rewriting gives nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "support/mapped.h"

namespace zephra_desktop::media {

using HeaderMap = std::map<std::string, std::string>;
// Rewritten playlists are large at times (up to the limit below): their memory is mapped apart and
// goes back to the system as soon as they are answered.
using PlaylistText = support::MappedText;

// Path rules for local paths given as text: Windows (drive letters, UNC shares, both separators) or
// POSIX. The program runs with the native style; both are pure text transformations.
enum class PathStyle { Windows, Posix };
#ifdef _WIN32
inline constexpr PathStyle kNativePathStyle = PathStyle::Windows;
#else
inline constexpr PathStyle kNativePathStyle = PathStyle::Posix;
#endif

// Whether the text, ASCII letters lower-cased, contains ".m3u8" anywhere.
bool is_hls_url(std::string_view text);

std::string proxied_url(std::string_view base, std::string_view token, std::string_view url,
                        const HeaderMap& headers, bool hls, std::optional<std::int8_t> bs);

// The longest rewritten playlist. Entries grow into proxy addresses that carry their whole location,
// so a playlist within the 4 MiB read limit could otherwise come out as gigabytes; real ones come out
// at a few times their size.
inline constexpr std::size_t kRewrittenPlaylistLimit = 64 * 1024 * 1024;

// Asked with the size of a rewritten text once it is counted, before any memory is taken for it; false
// gives the rewrite up (it then gives nothing).
using AdmitText = std::function<bool(std::size_t)>;

std::optional<PlaylistText> rewrite_remote_playlist(std::string_view text, std::string_view playlist_url,
                                                    const HeaderMap& headers, std::optional<std::int8_t> bs,
                                                    std::string_view base, std::string_view token,
                                                    const AdmitText& admit = {});

std::optional<PlaylistText> rewrite_local_playlist(std::string_view text, std::string_view directory,
                                                   std::string_view base, std::string_view token,
                                                   PathStyle style = kNativePathStyle,
                                                   const AdmitText& admit = {});

// The local path an entry of a playlist in `directory` names.
std::string join_playlist_path(std::string_view directory, std::string_view entry,
                               PathStyle style = kNativePathStyle);

// Path text helpers shared with the file route.
bool is_absolute_path(std::string_view path, PathStyle style);
std::string join_path(std::string_view directory, std::string_view entry, PathStyle style);
// The parent folder of a path; "/" when it has none (a root or an empty path).
std::string parent_path(std::string_view path, PathStyle style);

// Resolves a URL reference against an http(s) base URL (the normalised serialisation); nothing when
// the base is no http(s) address or the result is none.
std::optional<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace zephra_desktop::media
