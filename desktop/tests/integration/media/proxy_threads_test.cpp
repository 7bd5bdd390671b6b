// The proxy's threads: a burst of requests grows the pool, and its spare threads end after it.
#include "integration/media/proxy_fixture.h"

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

// A burst of requests grows the pool; once it is over, the spare threads end, while a stream goes on
// (its watcher wakes the reactor every few milliseconds).
TEST_F(MediaProxy, SpareThreadsEndWhileAStreamGoesOn) {
    // Longer than the watcher's period times the threads of the burst: each thread has something to
    // run within it, one tick after another.
    ProxyLimits limits = quick_limits();
    limits.spare_thread_idle = 2s;
    restart(limits);
    origin_.stalling("/seg.ts", 1ull << 30, 1024);
    const std::size_t threads_before = proxy_threads();
    const std::string target = proxy(origin_.url("/seg.ts")).substr(start_.base_url.size());
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> burst;
    for (int i = 0; i < 24; ++i) {
        burst.push_back(std::make_unique<RawClient>(start_.port));
        burst.back()->send("GET " + target + host);
    }
    ASSERT_TRUE(eventually([&] { return origin_.open_stalls() == 24; }));
    const std::size_t threads_peak = proxy_threads();
    burst.resize(1);  // one stream goes on
    ASSERT_TRUE(eventually([&] { return origin_.open_stalls() == 1; }));
    // The stream's thread, the one that waits for events, and the first.
    EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 2; }))
        << proxy_threads() << " proxy threads while one stream runs; " << threads_before << " before, "
        << threads_peak << " in the burst";
    EXPECT_EQ(origin_.open_stalls(), 1);
}

}  // namespace
}  // namespace zephra_desktop::media
