// The queries of the proxy's routes, read from real requests: the byte shift, decoded keys, repeated
// keys and the token that counts.
#include "integration/media/proxy_fixture.h"

namespace zephra_desktop::media {
namespace {

// `bs` is a decimal in -128..127 however many leading zeros it has; only a text too long to be a
// number at all is refused for its length.
TEST_F(MediaProxy, ByteShiftReadsDecimalsWithAnyLeadingZeros) {
    origin_.file("/shifted.bin", std::string("\x00\x01\xFF", 3), "application/octet-stream");
    const std::string shifted("\xFF\x00\xFE", 3);
    const std::string plain("\x00\x01\xFF", 3);
    const struct {
        std::string bs;
        long status;
        std::string body;
    } cases[] = {
        {"-1", 200, shifted},
        {"-0001", 200, shifted},
        {"-00001", 200, shifted},
        {"%2B0000000001", 200, plain},
        {"00000", 200, plain},
        {"-0", 200, plain},
        {"0127", 200, plain},
        {"-000128", 200, plain},
        {"-" + std::string(62, '0') + "1", 200, shifted},
        {"-0129", 400, ""},
        {"128", 400, ""},
        {"-" + std::string(63, '0') + "1", 400, ""},
        {"", 400, ""},
        {"-", 400, ""},
        {"1-", 400, ""},
        {"0x1", 400, ""},
        {std::string(10000, '0'), 400, ""},
    };
    for (const auto& c : cases) {
        const Reply reply = request(start_.base_url + "/proxy?u=" + b64(origin_.url("/shifted.bin")) +
                                    "&t=" + start_.token + "&bs=" + c.bs);
        EXPECT_EQ(reply.status, c.status) << c.bs;
        if (c.status == 200)
            EXPECT_EQ(reply.body, c.body) << c.bs;
        else
            EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string: ")) << c.bs;
    }
    // The token is checked first: without it, an unreadable bs is not reported.
    const Reply wrong =
        request(start_.base_url + "/proxy?u=" + b64(origin_.url("/shifted.bin")) + "&t=bad&bs=200");
    EXPECT_EQ(wrong.status, 403);
    EXPECT_EQ(wrong.body, "invalid token");
}

// Query keys are form-decoded before they are matched; a repeated key is refused, and the token check
// reads the first token, before anything else.
TEST_F(MediaProxy, QueryKeysAreDecodedAndTheFirstTokenCounts) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string u = "u=" + b64(origin_.url("/a.ts"));
    EXPECT_EQ(request(start_.base_url + "/proxy?%74=" + start_.token + "&" + u).body, "abc");
    const Reply first_wrong = request(start_.base_url + "/proxy?t=bad&" + u + "&t=" + start_.token);
    EXPECT_EQ(first_wrong.status, 403);
    EXPECT_EQ(first_wrong.body, "invalid token");
    const Reply repeated = request(start_.base_url + "/proxy?t=" + start_.token + "&" + u + "&%74=bad");
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.body, "Failed to deserialize query string: duplicate field `t`");
    const Reply repeated_url = request(start_.base_url + "/proxy?t=" + start_.token + "&" + u + "&" + u);
    EXPECT_EQ(repeated_url.body, "Failed to deserialize query string: duplicate field `u`");
}

}  // namespace
}  // namespace zephra_desktop::media
