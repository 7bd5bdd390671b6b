// What each connection of the proxy holds, over real HTTP on loopback: the bytes kept for clients and
// the share of descriptors, and who gives way when one of them is full.
#include "media/proxy_account.h"

#include <poll.h>

#include <algorithm>

#include "integration/media/proxy_fixture.h"
#include "support/fake_platform.h"

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

// The refusal of a request the proxy has no room for, as its client reads it: the 503 head (with
// "Connection: close") and its text, and then the end of the connection.
void expect_refused_for_room(RawClient& client) {
    const auto [head, body] = client.read_answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << head;
    EXPECT_NE(head.find("\r\nConnection: close\r\n"), std::string::npos) << head;
    EXPECT_EQ(body, "the proxy has no room for this request");
    EXPECT_EQ(read_until_closed(client), "");
}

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
    // Three fit: the first three give way to the last three, each refused before its answer began.
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        expect_refused_for_room(*clients[i]);
    }
    EXPECT_TRUE(eventually([&] { return upstream.open() == 3; })) << upstream.open() << " upstreams open";
}

// When the bytes kept for clients are all taken by readers that take their texts slowly, a playlist
// asked then is answered: the reader that has moved least gives way, and only it.
TEST_F(MediaProxy, ReadersThatHoldTheBudgetGiveWayToANewPlaylist) {
    const std::size_t rewritten = large_and_small_playlists();
    const std::size_t file = std::filesystem::file_size(downloads_ / "large.m3u8");
    ProxyLimits limits = quick_limits();
    // Four texts fit, with the file's bytes that a text is written from; a fifth text does not.
    limits.held_bytes = 4 * rewritten + file;
    restart(limits);
    const std::string ask = "GET " + file_url(downloads_ / "large.m3u8").substr(start_.base_url.size()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // Reader i takes i MiB of its text and then stops, with a receive buffer too small to hold more.
    constexpr std::size_t kReaders = 4;
    std::vector<int> readers;
    for (std::size_t i = 0; i < kReaders; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small_buffer = 2048;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
        ASSERT_TRUE(testing::connect_socket(fd, start_.port));
        readers.push_back(fd);
        ASSERT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
        std::string taken(std::max<std::size_t>(i << 20, 1), '\0');
        std::size_t got = 0;
        while (got < taken.size()) {
            const ssize_t n = ::recv(fd, taken.data() + got, taken.size() - got, 0);
            ASSERT_GT(n, 0) << i;
            got += static_cast<std::size_t>(n);
        }
    }
    const auto ended = [&](int fd) {
        pollfd poll_fd{fd, POLLRDHUP, 0};
        return ::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR));
    };
    std::this_thread::sleep_for(kHolderGrace + 200ms);
    for (std::size_t i = 0; i < kReaders; ++i)
        ASSERT_FALSE(ended(readers[i])) << i;
    RawClient late(start_.port);
    late.set_timeout(30s);
    late.send(ask);
    const auto [head, body] = late.read_answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(body.size(), rewritten);
    EXPECT_TRUE(eventually([&] { return ended(readers[0]); })) << "the reader that took least";
    for (std::size_t i = 1; i < kReaders; ++i)
        EXPECT_FALSE(ended(readers[i])) << i << " MiB taken";
    for (int fd : readers)
        ::close(fd);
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

// A request that nobody can make room for is refused before its connection closes: nothing else holds
// the descriptors of its upstream transfer or of its open file, or the bytes of its playlist's body.
TEST_F(MediaProxy, ARequestThatNobodyCanMakeRoomForIsAnswered503BeforeTheClose) {
    origin_.file("/a.ts", "abc", "video/mp2t");
    origin_.file("/list.m3u8", "#EXTM3U\n" + std::string(64 * 1024, '#'), "application/vnd.apple.mpegurl");
    std::ofstream(downloads_ / "a.mp4") << "abc";
    const struct {
        const char* name;
        std::size_t descriptors;
        std::size_t held_bytes;
        std::function<std::string()> url;
    } cases[] = {
        {"an upstream transfer", 1 + kTransferDescriptors - 1, kHeldBytesBudget,
         [&] { return proxy(origin_.url("/a.ts")); }},
        {"an open file", 1, kHeldBytesBudget, [&] { return file_url(downloads_ / "a.mp4"); }},
        {"a playlist's body", 1000, 1024, [&] { return proxy(origin_.url("/list.m3u8"), true); }},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        ProxyLimits limits = quick_limits();
        limits.descriptors = each.descriptors;
        limits.held_bytes = each.held_bytes;
        restart(limits);
        RawClient client(start_.port);
        client.set_timeout(10s);
        client.send("GET " + each.url().substr(start_.base_url.size()) +
                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
        expect_refused_for_room(client);
    }
}

// Requests that give way for lack of room before their answer began are refused, not cut: four wait
// for an upstream's head and fill the share of descriptors, twelve more come at once, and each of the
// twelve that give way (the new ones make room among themselves, or the oldest waiting one gives way)
// reads the 503 and its text before its connection closes. Their upstream transfers end with them.
TEST_F(MediaProxy, RequestsThatGiveWayBeforeTheirAnswerBeganAreAnswered503) {
    ProxyLimits limits = quick_limits();
    constexpr std::size_t kRoom = 4;
    limits.descriptors = kRoom * (1 + kTransferDescriptors);
    restart(limits);
    testing::QuietUpstream silent;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    auto ask = [&](std::size_t i) {
        auto client = std::make_unique<RawClient>(start_.port);
        client->set_timeout(10s);
        client->send("GET " + proxy(silent.url("/s" + std::to_string(i))).substr(start_.base_url.size()) +
                     host);
        return client;
    };
    std::vector<std::unique_ptr<RawClient>> clients;
    for (std::size_t i = 0; i < kRoom; ++i) {
        clients.push_back(ask(i));
        ASSERT_TRUE(eventually([&] { return silent.accepted() == i + 1; })) << silent.accepted();
    }
    for (std::size_t i = kRoom; i < 4 * kRoom; ++i)
        clients.push_back(ask(i));
    const auto readable = [](const RawClient& client) {
        pollfd poll_fd{client.fd(), POLLIN | POLLRDHUP, 0};
        return ::poll(&poll_fd, 1, 0) > 0;
    };
    const auto refused = [&] {
        return static_cast<std::size_t>(
            std::count_if(clients.begin(), clients.end(), [&](const auto& c) { return readable(*c); }));
    };
    ASSERT_TRUE(eventually([&] { return refused() == 3 * kRoom; }, 30s)) << refused();
    EXPECT_TRUE(eventually([&] { return silent.open() == kRoom; })) << silent.open() << " upstreams open";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(refused(), 3 * kRoom);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(i);
        if (readable(*clients[i]))
            expect_refused_for_room(*clients[i]);
    }
}

// The same holds for a kept connection's next request: a client answered once asks again and waits
// for an upstream's head, and gives way to a new request; it reads the 503 after its first answer.
TEST_F(MediaProxy, AKeptConnectionsNextRequestThatGivesWayIsAnswered503) {
    ProxyLimits limits = quick_limits();
    limits.descriptors = 1 + kTransferDescriptors;
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    testing::QuietUpstream silent;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    RawClient kept(start_.port);
    kept.set_timeout(10s);
    kept.send("GET " + proxy(origin_.url("/a.ts")).substr(start_.base_url.size()) + host);
    const auto [head, body] = kept.read_answer();
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    ASSERT_EQ(body, "abc");
    kept.send("GET " + proxy(silent.url("/kept")).substr(start_.base_url.size()) + host);
    ASSERT_TRUE(eventually([&] { return silent.accepted() == 1; }));
    RawClient late(start_.port);
    late.send("GET " + proxy(silent.url("/late")).substr(start_.base_url.size()) + host);
    expect_refused_for_room(kept);
    EXPECT_TRUE(eventually([&] { return silent.accepted() == 2 && silent.open() == 1; }))
        << silent.accepted() << " " << silent.open();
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

// A connection that has not sent the token is a stranger. The places of connections are a budget: a
// new connection that finds them taken makes a stranger give way (the oldest), and only when no
// stranger is left the client that has moved least; strangers together hold no more than their share.
TEST_F(MediaProxy, NewConnectionsTakePlacesFromStrangersFirstThenFromTheClientOfLeastProgress) {
    ProxyLimits limits = quick_limits();
    limits.connections = 4;
    limits.strangers = 2;
    restart(limits);
    testing::LogCapture log{std::string(kLogTarget)};
    origin_.file("/a.ts", "abc", "video/mp2t");
    origin_.file("/b.ts", std::string(256 * 1024, 'b'), "video/mp2t");
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const std::string small = "GET " + proxy(origin_.url("/a.ts")).substr(start_.base_url.size()) + host;
    const std::string large = "GET " + proxy(origin_.url("/b.ts")).substr(start_.base_url.size()) + host;
    const std::string preflight = "OPTIONS /proxy" + host;
    auto connect = [&](const std::string& first) {
        auto client = std::make_unique<RawClient>(start_.port);
        client->set_timeout(10s);
        client->send(first);
        return client;
    };
    auto answered = [](RawClient& client, std::string_view status) {
        return client.read_answer().first.starts_with(status);
    };
    auto ended = [](RawClient& client) {
        client.set_timeout(2s);
        return read_until_closed(client) == "";
    };
    auto slow = connect(small);
    ASSERT_TRUE(answered(*slow, "HTTP/1.1 200"));
    auto busy = connect(large);
    ASSERT_TRUE(answered(*busy, "HTTP/1.1 200"));
    for (int i = 0; i < 3; ++i) {
        busy->send(large);
        ASSERT_TRUE(answered(*busy, "HTTP/1.1 200"));
    }
    std::vector<std::unique_ptr<RawClient>> strangers;
    for (int i = 0; i < 3; ++i) {
        strangers.push_back(connect(preflight));
        ASSERT_TRUE(answered(*strangers.back(), "HTTP/1.1 204")) << i;
    }
    // Their share is 2: the third took the first one's place.
    EXPECT_TRUE(ended(*strangers[0]));
    // The first client is then the one of least progress, however little the new ones move.
    std::this_thread::sleep_for(kHolderGrace + 1s);

    // Places all taken (two clients, two strangers): new clients are answered, strangers give way.
    auto first_new = connect(small);
    EXPECT_TRUE(answered(*first_new, "HTTP/1.1 200"));
    EXPECT_TRUE(ended(*strangers[1]));
    auto second_new = connect(small);
    EXPECT_TRUE(answered(*second_new, "HTTP/1.1 200"));
    EXPECT_TRUE(ended(*strangers[2]));
    // No stranger left: the client that has moved least gives way, the others keep working.
    auto third_new = connect(small);
    EXPECT_TRUE(answered(*third_new, "HTTP/1.1 200"));
    EXPECT_TRUE(ended(*slow));
    for (RawClient* client : {busy.get(), first_new.get(), second_new.get(), third_new.get()}) {
        client->send(small);
        EXPECT_TRUE(answered(*client, "HTTP/1.1 200"));
    }
    // Each share is logged the first time it is full, not each time.
    EXPECT_EQ(log.count("the places of connections are all taken"), 1u);
    EXPECT_EQ(log.count("the connections of strangers (without the token) are all taken"), 1u);
}

// Strangers give way before any client, whatever they moved: a flood of strangers whose preflights
// are large cuts none of the idle keep-alive clients that hold the share of descriptors with them,
// whether the strangers' own share is full first or the descriptors are. With descriptors and places
// to spare, their own share alone bounds the strangers.
TEST_F(MediaProxy, AFloodOfStrangersCutsNoClientWhateverItsPreflightsMoved) {
    const struct {
        std::size_t descriptors;
        std::size_t strangers_kept;
    } cases[] = {{6, 3}, {4, 1}, {1000, 3}};
    for (const auto& each : cases) {
        SCOPED_TRACE(each.descriptors);
        ProxyLimits limits = quick_limits();
        limits.descriptors = each.descriptors;
        limits.strangers = 3;
        restart(limits);
        const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
        const std::string ask = "GET /playlist?id=none&t=" + start_.token + host + "\r\n";
        const std::string preflight =
            "OPTIONS /proxy" + host + "X-Pad: " + std::string(12000, 'p') + "\r\n\r\n";
        std::vector<std::unique_ptr<RawClient>> clients;
        for (int i = 0; i < 3; ++i) {
            clients.push_back(std::make_unique<RawClient>(start_.port));
            clients.back()->set_timeout(10s);
            clients.back()->send(ask);
            ASSERT_TRUE(clients.back()->read_answer().first.starts_with("HTTP/1.1 404")) << i;
        }
        std::this_thread::sleep_for(kHolderGrace + 200ms);
        std::vector<std::unique_ptr<RawClient>> strangers;
        for (int i = 0; i < 12; ++i) {
            strangers.push_back(std::make_unique<RawClient>(start_.port));
            strangers.back()->set_timeout(10s);
            strangers.back()->send(preflight);
            EXPECT_TRUE(strangers.back()->read_answer().first.starts_with("HTTP/1.1 204")) << i;
        }
        std::size_t ended = 0;
        for (auto& stranger : strangers) {
            stranger->set_timeout(1s);
            ended += read_until_closed(*stranger) == "" ? 1 : 0;
        }
        EXPECT_EQ(ended, strangers.size() - each.strangers_kept) << "strangers let go";
        for (std::size_t i = 0; i < clients.size(); ++i) {
            clients[i]->send(ask);
            EXPECT_TRUE(clients[i]->read_answer().first.starts_with("HTTP/1.1 404")) << i;
        }
    }
}

// An image answer that waits for its client holds its bytes among those kept for clients, until they
// have left: clients that never read an image fill the budget, and those that have moved least give
// way to the ones after them.
TEST_F(MediaProxy, ImagesThatWaitForTheirClientsStayWithinTheBudgetOfBytesKeptForClients) {
    // Larger than the sockets' buffers take.
    constexpr std::size_t kImage = 8 << 20;
    ProxyLimits limits = quick_limits();
    limits.held_bytes = 2 * kImage + kImage / 2;
    restart(limits);
    origin_.file("/big.png", "\x89PNG\r\n\x1A\n" + binary_segment(kImage - 8, 9), "image/png");
    const std::string url = proxy(origin_.url("/big.png")) + "&img=1";
    ASSERT_EQ(request(url).body.size(), kImage);  // from the memory cache from here on
    const std::string ask = "GET " + url.substr(start_.base_url.size()) +
                            " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders readers(start_.port, 4, ask, false);
    ASSERT_EQ(readers.connected(), 4u);
    EXPECT_TRUE(eventually([&] { return readers.closed_by_server() == 2; }))
        << readers.closed_by_server() << " let go";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(readers.closed_by_server(), 2u);
}

}  // namespace
}  // namespace zephra_desktop::media
