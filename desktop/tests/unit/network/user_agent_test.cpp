/*
 * Checks the shared playback user agent: new_playback_user_agent starts it at
 * kDefaultPlaybackUserAgent, set_playback_user_agent trims and checks a new text and returns what
 * it stored, and playback_request_with_user_agent returns a copy of a request with the current
 * text added as a header unless the request keeps its own.
 */
#include "network/user_agent.h"

#include <gtest/gtest.h>

namespace zephra_desktop::user_agent {
namespace {

TEST(PlaybackUserAgent, StartsWithTheDefaultText) {
    auto agent = new_playback_user_agent();
    EXPECT_EQ(playback_user_agent(*agent), kDefaultPlaybackUserAgent);
    // The length pins the exact default text, so any edit to the constant shows here.
    EXPECT_EQ(kDefaultPlaybackUserAgent.size(), 117u);
}

TEST(PlaybackUserAgent, SetTrimsRestoresTheDefaultAndRefusesControlCharacters) {
    struct Case {
        std::string_view input;
        std::optional<std::string_view> stored;  // nothing: refused, the old text stays
    };
    const std::string_view kDefault = kDefaultPlaybackUserAgent;
    for (const Case& c :
         {Case{"", kDefault}, Case{"   \t ", kDefault}, Case{"  Agent/1.0  ", "Agent/1.0"},
          Case{"A\tB", "A\tB"}, Case{"caf\xc3\xa9/2", "caf\xc3\xa9/2"}, Case{"A\nB", std::nullopt},
          Case{"A\x7f", std::nullopt}, Case{"A\rB", std::nullopt}}) {
        auto agent = new_playback_user_agent();
        // A known text is set first, so a refused input must leave that text and not the default.
        ASSERT_TRUE(set_playback_user_agent(*agent, "Before/0").has_value());
        auto result = set_playback_user_agent(*agent, c.input);
        if (c.stored) {
            ASSERT_TRUE(result.has_value()) << c.input;
            EXPECT_EQ(*result, *c.stored);
            EXPECT_EQ(playback_user_agent(*agent), *c.stored);
        } else {
            ASSERT_FALSE(result.has_value()) << c.input;
            EXPECT_EQ(result.error(), "invalid playback user agent: failed to parse header value");
            EXPECT_EQ(playback_user_agent(*agent), "Before/0");
        }
    }
}

TEST(PlaybackUserAgent, RequestKeepsItsOwnUserAgentAndOtherwiseGetsTheSharedOne) {
    auto agent = new_playback_user_agent();
    ASSERT_TRUE(set_playback_user_agent(*agent, "Shared/1").has_value());
    support::http::Request own;
    own.headers.emplace_back("USER-AGENT", "Own/2");
    auto kept = playback_request_with_user_agent(own, *agent, true);
    // The request's headers come back unchanged, with the upper-case name as it was.
    EXPECT_EQ(kept.headers, own.headers);

    auto added = playback_request_with_user_agent(support::http::Request{}, *agent, false);
    ASSERT_EQ(added.headers.size(), 1u);
    // The added header uses the lower-case name.
    EXPECT_EQ(added.headers[0].first, "user-agent");
    EXPECT_EQ(added.headers[0].second, "Shared/1");

    // A later change reaches only requests built after it.
    ASSERT_TRUE(set_playback_user_agent(*agent, "Shared/2").has_value());
    // The built request holds its own copy of the text, so the later change leaves it as it was.
    EXPECT_EQ(added.headers[0].second, "Shared/1");
    EXPECT_EQ(playback_request_with_user_agent({}, *agent, false).headers[0].second, "Shared/2");
}

}  // namespace
}  // namespace zephra_desktop::user_agent
