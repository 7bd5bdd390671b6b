#include "media/hls.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "support/base64.h"
#include "support/bytes.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace {

bool is_separator(char c, PathStyle style) {
    return c == '/' || (style == PathStyle::Windows && c == '\\');
}

bool is_drive_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Length of a Windows prefix: "X:" or "\\server\share" (either separator); 0 when there is none.
std::size_t windows_prefix_length(std::string_view path) {
    if (path.size() >= 2 && is_drive_letter(path[0]) && path[1] == ':')
        return 2;
    if (path.size() >= 2 && is_separator(path[0], PathStyle::Windows) &&
        is_separator(path[1], PathStyle::Windows)) {
        std::size_t i = 2;
        int parts = 0;
        while (i < path.size() && parts < 2) {
            while (i < path.size() && !is_separator(path[i], PathStyle::Windows))
                ++i;
            ++parts;
            if (parts < 2 && i < path.size())
                ++i;
        }
        return i;
    }
    return 0;
}

std::string encode_base64url(std::string_view text) {
    return support::base64url_encode(support::as_bytes(text));
}

// Where rewritten text goes: first only counted, then written into a text of exactly that size. The
// count stops at the limit, so a playlist that would pass it costs no memory for its text: every entry
// becomes an address that carries the whole resolved location, and short lines under a long address
// would otherwise grow into a limit's worth of text before the answer is known.
class Output {
  public:
    explicit Output(PlaylistText* text) : text_(text) {}
    // False once the text would pass the rewriting limit.
    bool add(std::string_view piece) {
        size_ += piece.size();
        if (size_ > kRewrittenPlaylistLimit)
            return false;
        if (text_)
            text_->append(piece);
        return true;
    }
    std::size_t size() const { return size_; }

  private:
    PlaylistText* text_;
    std::size_t size_ = 0;
};

// The URI="..." scanner: adds `line` with every non-overlapping match of URI="([^"]+)" replaced, left
// to right; false as soon as the text would pass the limit (one line may hold any number of them).
template <class Replace>
bool add_uri_attributes(Output& out, std::string_view line, Replace replace) {
    std::size_t from = 0;
    std::size_t copied = 0;
    while (true) {
        const std::size_t at = line.find("URI=\"", from);
        if (at == std::string_view::npos)
            break;
        const std::size_t value_start = at + 5;
        const std::size_t close = line.find('"', value_start);
        if (close == std::string_view::npos)
            break;
        if (close == value_start) {  // URI="" does not match here
            from = at + 1;
            continue;
        }
        if (!out.add(line.substr(copied, at - copied)) || !out.add("URI=\"") ||
            !out.add(replace(line.substr(value_start, close - value_start))) || !out.add("\""))
            return false;
        copied = close + 1;
        from = close + 1;
    }
    return out.add(line.substr(copied));
}

template <class RewriteEntry>
bool rewrite_lines_into(Output& out, std::string_view text, RewriteEntry& rewrite_entry) {
    std::size_t start = 0;
    while (start < text.size()) {
        if (start > 0 && !out.add("\n"))
            return false;
        std::size_t end = text.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = text.substr(start);
            start = text.size();
        } else {
            line = text.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            start = end + 1;
        }
        const std::string_view entry = support::trim_unicode(line);
        bool fits = true;
        if (entry.empty())
            fits = out.add(line);
        else if (entry.front() == '#')
            fits = add_uri_attributes(out, line, rewrite_entry);
        else
            fits = out.add(rewrite_entry(entry));
        if (!fits)
            return false;
    }
    return true;
}

// Counted first, then written once into a text of its exact size; nothing past the limit.
template <class RewriteEntry>
std::optional<PlaylistText> rewrite_lines(std::string_view text, RewriteEntry rewrite_entry,
                                          const AdmitText& admit) {
    Output counted(nullptr);
    if (!rewrite_lines_into(counted, text, rewrite_entry))
        return std::nullopt;
    if (admit && !admit(counted.size()))
        return std::nullopt;
    PlaylistText written;
    written.reserve(counted.size());
    Output out(&written);
    rewrite_lines_into(out, text, rewrite_entry);
    return written;
}

// Entries of other schemes (DRM key systems such as skd:, inline data:) are not fetched through the
// proxy.
bool names_other_scheme(std::string_view entry) {
    const auto scheme = support::url::url_scheme(entry);
    return scheme && *scheme != "http" && *scheme != "https";
}

}  // namespace

bool is_hls_url(std::string_view text) {
    constexpr std::string_view kExtension = ".m3u8";
    for (std::size_t at = text.find('.'); at != std::string_view::npos; at = text.find('.', at + 1)) {
        if (support::ascii_iequals(text.substr(at, kExtension.size()), kExtension))
            return true;
    }
    return false;
}

std::string proxied_url(std::string_view base, std::string_view token, std::string_view url,
                        const HeaderMap& headers, bool hls, std::optional<std::int8_t> bs) {
    std::string out(base);
    out += "/proxy?u=";
    out += encode_base64url(url);
    out += "&t=";
    out += support::percent_encode(token);
    if (!headers.empty()) {
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [name, value] : headers)
            object[name] = value;
        std::string json;
        try {
            json = object.dump();
        } catch (const nlohmann::json::exception&) {
            json.clear();  // a name or value that is not UTF-8: the receiver then sees no headers
        }
        out += "&h=";
        out += encode_base64url(json);
    }
    if (hls)
        out += "&hls=1";
    if (bs && *bs == -1)
        out += "&bs=-1";
    return out;
}

std::optional<std::string> resolve_url(std::string_view base, std::string_view reference) {
    auto resolved = support::url::resolve_web_url(base, reference);
    if (!resolved)
        return std::nullopt;
    return std::move(*resolved);
}

std::optional<PlaylistText> rewrite_remote_playlist(std::string_view text, std::string_view playlist_url,
                                                    const HeaderMap& headers, std::optional<std::int8_t> bs,
                                                    std::string_view base, std::string_view token,
                                                    const AdmitText& admit) {
    // Parsed once: every entry resolves against it, and a playlist may hold a hundred thousand.
    const auto base_url = support::url::parse_web_url(playlist_url, false);
    if (!base_url) {
        if (admit && !admit(text.size()))
            return std::nullopt;
        return PlaylistText(text);
    }
    return rewrite_lines(
        text,
        [&](std::string_view entry) -> std::string {
            if (names_other_scheme(entry))
                return std::string(entry);
            auto resolved_url = support::url::resolve_web_url(*base_url, entry);
            const std::string resolved = resolved_url ? std::move(*resolved_url) : std::string(entry);
            return proxied_url(base, token, resolved, headers, is_hls_url(resolved), bs);
        },
        admit);
}

std::optional<PlaylistText> rewrite_local_playlist(std::string_view text, std::string_view directory,
                                                   std::string_view base, std::string_view token,
                                                   PathStyle style, const AdmitText& admit) {
    return rewrite_lines(
        text,
        [&](std::string_view entry) -> std::string {
            const std::string path = join_playlist_path(directory, entry, style);
            std::string out(base);
            out += "/file?p=";
            out += encode_base64url(path);
            out += "&t=";
            out += token;
            if (is_hls_url(entry))
                out += "&hls=1";
            return out;
        },
        admit);
}

bool is_absolute_path(std::string_view path, PathStyle style) {
    if (style == PathStyle::Posix)
        return !path.empty() && path.front() == '/';
    const std::size_t prefix = windows_prefix_length(path);
    if (prefix == 0)
        return false;
    if (prefix == 2 && path[1] == ':')
        return path.size() > 2 && is_separator(path[2], style);
    return true;  // a UNC share
}

std::string join_path(std::string_view directory, std::string_view entry, PathStyle style) {
    if (is_absolute_path(entry, style))
        return std::string(entry);
    if (style == PathStyle::Windows) {
        const std::size_t entry_prefix = windows_prefix_length(entry);
        if (entry_prefix > 0)  // "D:name": another drive replaces the folder
            return std::string(entry);
        if (!entry.empty() && is_separator(entry.front(), style))
            return std::string(directory.substr(0, windows_prefix_length(directory))) + std::string(entry);
    }
    std::string out(directory);
    if (!out.empty() && !is_separator(out.back(), style) && !entry.empty())
        out.push_back(style == PathStyle::Windows ? '\\' : '/');
    out.append(entry);
    return out;
}

std::string parent_path(std::string_view path, PathStyle style) {
    const std::size_t prefix = style == PathStyle::Windows ? windows_prefix_length(path) : 0;
    const bool has_root = prefix < path.size() && is_separator(path[prefix], style);
    const std::size_t root_end = prefix + (has_root ? 1 : 0);
    std::size_t end = path.size();
    while (end > root_end && is_separator(path[end - 1], style))
        --end;
    if (end == root_end)  // a root, a bare drive or share, or nothing: no parent
        return "/";
    std::size_t cut = end;
    while (cut > root_end && !is_separator(path[cut - 1], style))
        --cut;
    while (cut > root_end && is_separator(path[cut - 1], style))
        --cut;
    return std::string(path.substr(0, cut));
}

std::string join_playlist_path(std::string_view directory, std::string_view entry, PathStyle style) {
    const std::size_t cut = entry.find_first_of("?#");
    const std::string_view bare = entry.substr(0, cut);
    std::string decoded = support::percent_decode(bare);
    if (!support::is_utf8(decoded))
        decoded.assign(bare);
    return join_path(directory, decoded, style);
}

}  // namespace zephra_desktop::media
