// The proxy's context over real HTTP on loopback: a stop ends the run and its addresses, and ending
// the context ends every connection and transfer.
#include "media/proxy.h"

#include "integration/media/proxy_fixture.h"

namespace zephra_desktop::media {
namespace {

TEST_F(MediaProxy, EndingTheContextStopsConnectionsAndCancelsTransfers) {
    origin_.stalling("/seg.ts", 1ull << 30, 1024);
    RawClient streaming(start_.port);
    RawClient idle(start_.port);
    streaming.send("GET " + proxy(origin_.url("/seg.ts")).substr(start_.base_url.size()) +
                   " HTTP/1.1\r\nHost: localhost:" + std::to_string(start_.port) + "\r\n\r\n");
    ASSERT_TRUE(streaming.read(512).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(origin_.open_stalls(), 1);
    context_.reset();  // returns once every thread of the proxy has ended
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
    // Both client connections were closed by the proxy.
    streaming.read(1ull << 20);
    EXPECT_EQ(idle.read(1), "");
    RawClient late(start_.port);
    EXPECT_FALSE(late.connected());
}

TEST_F(MediaProxy, StopEndsTheRunAndItsUrls) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string old_url = proxy(origin_.url("/a.ts"));
    EXPECT_EQ(request(old_url).body, "abc");
    context_->stop();
    EXPECT_TRUE(eventually([&] { return !RawClient(start_.port).connected(); }));
    auto next = context_->start(deps_);
    ASSERT_TRUE(next.has_value());
    EXPECT_NE(next->token, start_.token);
}

}  // namespace
}  // namespace zephra_desktop::media
