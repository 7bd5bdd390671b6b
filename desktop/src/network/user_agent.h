#pragma once
// The shared playback user agent: one text sent with the native side's requests to the service and
// its media servers, changed at run time by the web interface.
#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "support/http_client.h"

namespace zephra_desktop::user_agent {

inline constexpr std::string_view kDefaultPlaybackUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/139.0.0.0 Safari/537.36";

// Holds a trimmed, non-empty text that is always a valid HTTP header value.
class PlaybackUserAgent {
  public:
    PlaybackUserAgent() : text_(kDefaultPlaybackUserAgent) {}

  private:
    friend std::string playback_user_agent(const PlaybackUserAgent& agent);
    friend std::expected<std::string, std::string> set_playback_user_agent(PlaybackUserAgent& agent,
                                                                           std::string_view text);
    mutable std::shared_mutex lock_;
    std::string text_;
};

std::shared_ptr<PlaybackUserAgent> new_playback_user_agent();

std::string playback_user_agent(const PlaybackUserAgent& agent);

// Trims the text (an empty result restores the default) and refuses control characters other
// than tab with "invalid playback user agent: failed to parse header value".
std::expected<std::string, std::string> set_playback_user_agent(PlaybackUserAgent& agent,
                                                                std::string_view text);

// Adds "user-agent" with the current text unless the request already names one (its own choice wins).
support::http::Request playback_request_with_user_agent(support::http::Request request,
                                                        const PlaybackUserAgent& agent,
                                                        bool request_has_user_agent);

}  // namespace zephra_desktop::user_agent
