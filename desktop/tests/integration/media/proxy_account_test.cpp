// What each connection of the proxy holds, over real HTTP on loopback: the bytes kept for clients and
// the share of descriptors, and who gives way when one of them is full.
#include "media/proxy_account.h"

#include "integration/media/proxy_fixture.h"

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

// Clients that ask for a large playlist and never read it hold no rewrite slot: a small playlist asked
// meanwhile is answered. The texts that wait for their clients stay within their budget: past it, a
// client is let go without its answer.
TEST_F(MediaProxy, PlaylistsThatWaitForTheirClientsHoldNoSlotAndStayWithinTheirBudget) {
    const std::size_t rewritten = large_and_small_playlists();
    ASSERT_GT(rewritten, 10000000u);  // far more than the sockets' buffers hold
    for (const bool within_budget : {true, false}) {
        SCOPED_TRACE(within_budget ? "within the budget" : "past the budget");
        ProxyLimits limits = quick_limits();
        limits.held_bytes = within_budget ? 8 * rewritten : rewritten + rewritten / 2;
        restart(limits);
        const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
        const testing::StalledReaders readers(
            start_.port, 4,
            "GET " + file_url(downloads_ / "large.m3u8").substr(start_.base_url.size()) + host, false);
        ASSERT_EQ(readers.connected(), 4u);
        // The small playlist is asked once two texts, as many as there are slots, wait for their
        // clients; past the budget, one text waits for its client at a time and the other three are let
        // go: the one that waits, whose client takes nothing, gives way to the next.
        const std::size_t let_go = within_budget ? 0 : 3;
        const auto texts_waiting = [&] {
            return readers.answered() >= (within_budget ? 2 : 1) && readers.closed_by_server() == let_go;
        };
        ASSERT_TRUE(eventually(texts_waiting, 60s))
            << readers.answered() << " answered, " << readers.closed_by_server() << " let go";
        expect_small_playlist_answered();
        EXPECT_TRUE(eventually([&] { return readers.answered() >= 4 - let_go; }, 60s)) << readers.answered();
        EXPECT_EQ(readers.closed_by_server(), let_go);
    }
}

// The bodies being collected are bytes kept for clients, under one budget with the texts that wait for
// them: clients whose upstreams send most of a large body and then trickle fill it, and those that have
// moved least give way to the ones that come after them.
TEST_F(MediaProxy, BodiesBeingCollectedStayWithinTheBudgetOfBytesKeptForClients) {
    constexpr std::size_t kBody = 1 << 20;
    ProxyLimits limits = quick_limits();
    limits.held_bytes = 3 * kBody + kBody / 2;
    restart(limits);
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) +
                              "\r\n\r\n#EXTM3U\n" + std::string(kBody - 4096, '#');
    testing::QuietUpstream upstream(reply, 200ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < 6; ++i) {
        clients.push_back(std::make_unique<RawClient>(start_.port));
        clients.back()->set_timeout(30s);
        clients.back()->send("GET " + collected_target(start_, upstream.url("/p" + std::to_string(i)), true) +
                             host);
        // Each one has its body, and so its rate, before the next comes.
        std::this_thread::sleep_for(kHolderGrace + 200ms);
    }
    // Three fit: the first three give way to the last three, each let go without an answer.
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(read_until_closed(*clients[i]), "") << i;
    EXPECT_TRUE(eventually([&] { return upstream.open() == 3; })) << upstream.open() << " upstreams open";
}

// When the bytes kept for clients are all taken by readers that take their texts slowly, a playlist
// asked then is answered: the reader that has moved least gives way.
TEST_F(MediaProxy, ReadersThatHoldTheBudgetGiveWayToANewPlaylist) {
    const std::size_t rewritten = large_and_small_playlists();
    ProxyLimits limits = quick_limits();
    limits.held_bytes = 4 * rewritten;
    restart(limits);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders readers(
        start_.port, 4, "GET " + file_url(downloads_ / "large.m3u8").substr(start_.base_url.size()) + host,
        false);
    ASSERT_TRUE(eventually([&] { return readers.answered() == 4; }, 60s)) << readers.answered();
    std::this_thread::sleep_for(kHolderGrace + 200ms);
    expect_small_playlist_answered();
    EXPECT_EQ(readers.wait_closed(10s), 1u);
}

// The descriptors the connections hold stay within the proxy's share: trickling transfers that fill it
// give way to a new request, which is answered, and their upstream connections end with them.
TEST_F(MediaProxy, TransfersStayWithinTheShareOfDescriptors) {
    ProxyLimits limits = quick_limits();
    // Eight transfers, each its client's socket and the three of its upstream transfer.
    limits.descriptors = 8 * (1 + kTransferDescriptors);
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx", 200ms);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // One after another, so that each holds its four before the next comes.
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < 8; ++i) {
        clients.push_back(std::make_unique<RawClient>(start_.port));
        clients.back()->send(
            "GET " + proxy(upstream.url("/s" + std::to_string(i))).substr(start_.base_url.size()) + host);
        ASSERT_TRUE(eventually([&] { return upstream.open() == i + 1; })) << upstream.open();
    }
    std::this_thread::sleep_for(kHolderGrace + 200ms);
    EXPECT_EQ(upstream.open(), 8u);
    const Reply normal = request(proxy(origin_.url("/a.ts")));
    EXPECT_EQ(normal.status, 200);
    EXPECT_EQ(normal.body, "abc");
    EXPECT_TRUE(eventually([&] { return upstream.open() <= 7; })) << upstream.open() << " upstreams open";
}

// A file being answered holds its open file besides its client's socket: clients that never read a long
// file fill the share with two descriptors each, and one of them gives way to a new request.
TEST_F(MediaProxy, FileAnswersCountTheirOpenFileInTheShareOfDescriptors) {
    ProxyLimits limits = quick_limits();
    limits.descriptors = 10;
    restart(limits);
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << binary_segment(16 << 20, 3);
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders readers(
        start_.port, 5, "GET " + file_url(downloads_ / "long.mp4").substr(start_.base_url.size()) + host,
        false);
    ASSERT_TRUE(eventually([&] { return readers.answered() == 5; })) << readers.answered();
    std::this_thread::sleep_for(kHolderGrace);
    EXPECT_EQ(request(start_.base_url + "/playlist?id=none&t=" + start_.token).status, 404);
    EXPECT_EQ(readers.wait_closed(10s), 1u);
}

}  // namespace
}  // namespace zephra_desktop::media
