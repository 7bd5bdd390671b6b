/*
 * Keeps one playback user-agent text behind a shared mutex. Readers take a shared lock and get a
 * copy. The setter trims and checks the new text before it takes the exclusive lock, and requests
 * get the header only when they carry none of their own.
 */
#include "network/user_agent.h"

#include <mutex>

#include "support/utf8.h"

namespace zephra_desktop::user_agent {

std::shared_ptr<PlaybackUserAgent> new_playback_user_agent() {
    return std::make_shared<PlaybackUserAgent>();
}

std::string playback_user_agent(const PlaybackUserAgent& agent) {
    std::shared_lock guard(agent.lock_);
    return agent.text_;
}

std::expected<std::string, std::string> set_playback_user_agent(PlaybackUserAgent& agent,
                                                                std::string_view text) {
    std::string_view trimmed = support::trim_unicode(text);
    std::string candidate(trimmed.empty() ? kDefaultPlaybackUserAgent : trimmed);
    // Checked byte by byte, so bytes 0x80 and above pass and UTF-8 text is kept, while NUL, CR, LF
    // and DEL are refused.
    for (unsigned char c : candidate) {
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            return std::unexpected("invalid playback user agent: failed to parse header value");
        }
    }
    std::unique_lock guard(agent.lock_);
    agent.text_ = candidate;
    return candidate;
}

support::http::Request playback_request_with_user_agent(support::http::Request request,
                                                        const PlaybackUserAgent& agent,
                                                        bool request_has_user_agent) {
    if (!request_has_user_agent) {
        request.headers.emplace_back("user-agent", playback_user_agent(agent));
    }
    return request;
}

}  // namespace zephra_desktop::user_agent
