// The proxy's connections over real HTTP on loopback: their deadlines and limits, clients that leave,
// half-close or never read, floods, and what a stop closes.
#include "integration/media/proxy_fixture.h"
#include "support/descriptors.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <atomic>
#include <cstdio>
#include <limits>

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

TEST_F(MediaProxy, ClientLeavingMidSegmentFreesTheUpstream) {
    origin_.stalling("/seg.ts", 1ull << 30, 64 * 1024);
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    const std::string url = proxy(origin_.url("/seg.ts"));
    client.send("GET " + url.substr(start_.base_url.size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
    const std::string got = client.read(16 * 1024);
    ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
    ASSERT_EQ(origin_.open_stalls(), 1);
    client.close();
    EXPECT_TRUE(eventually([&] { return origin_.open_stalls() == 0; }));
}

// The proxy's listener, the connections it accepts and its connections upstream are closed on exec: a
// child started meanwhile (the web engine's) inherits none of them.
TEST_F(MediaProxy, ItsSocketsAreNotInheritedByChildren) {
    origin_.stalling("/live.ts", 1ull << 30, 64 * 1024);
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    client.send("GET " + proxy(origin_.url("/live.ts")).substr(start_.base_url.size()) +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n");
    ASSERT_TRUE(client.read(16 * 1024).starts_with("HTTP/1.1 200"));
    ASSERT_EQ(origin_.open_stalls(), 1);

    std::vector<testing::Descriptor> listeners, accepted, upstream;
    for (auto& descriptor : testing::own_descriptors()) {
        if (!descriptor.tcp)
            continue;
        if (descriptor.tcp->listening && descriptor.tcp->local_port == start_.port)
            listeners.push_back(descriptor);
        else if (descriptor.tcp->local_port == start_.port)
            accepted.push_back(descriptor);
        else if (descriptor.tcp->remote_port == origin_.server().port())
            upstream.push_back(descriptor);
    }
    for (const auto* kind : {&listeners, &accepted, &upstream}) {
        ASSERT_EQ(kind->size(), 1u) << testing::describe(*kind);
        EXPECT_TRUE(kind->front().close_on_exec) << testing::describe(*kind);
    }
}

// A client that shuts its sending side after its request has only said it asks nothing more: it gets
// the whole answer, however long.
TEST_F(MediaProxy, HalfClosedClientsGetTheWholeAnswer) {
    for (const std::size_t size : {std::size_t{1024}, std::size_t{1} << 20, std::size_t{8} << 20}) {
        const std::string body = binary_segment(size, static_cast<unsigned>(size % 251));
        const std::string path = "/whole" + std::to_string(size) + ".ts";
        origin_.file(path, body, "video/mp2t");
        const std::string target = proxy(origin_.url(path)).substr(start_.base_url.size());
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(::testing::Message() << size << " bytes, round " << round);
            RawClient client(start_.port);
            client.set_timeout(20s);
            client.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                        "\r\nConnection: close\r\n\r\n");
            client.shut_sending();
            auto [head, received] = client.read_answer();
            EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head.substr(0, 200);
            EXPECT_EQ(received.size(), size);
            EXPECT_TRUE(received == body);
        }
    }
}

// Stopping the proxy lets go at once of the connections whose answers wait for their clients to read:
// they hold no thread, and nothing else would end them before the send deadline.
TEST_F(MediaProxy, StopClosesAnswersThatWaitForTheirClients) {
    ProxyLimits limits;
    limits.send = std::chrono::minutes(10);
    restart(limits);
    const std::string body = binary_segment(16 << 20, 3);  // more than the socket buffers hold
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << body;
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    // Answered on a thread, unlike refused requests: one connection takes one answer after another.
    const testing::StalledReaders pipelined(
        start_.port, 5, "GET /playlist?id=none&t=" + start_.token + " HTTP/1.1" + host, true);
    const testing::StalledReaders files(
        start_.port, 5,
        "GET " + file_url(downloads_ / "long.mp4").substr(start_.base_url.size()) + " HTTP/1.1" + host,
        false);
    // Both kinds are held: taking the answers needs the clients to read.
    ASSERT_EQ(pipelined.connected(), 5u);
    ASSERT_EQ(files.connected(), 5u);
    EXPECT_EQ(pipelined.wait_closed(300ms), 0u);
    EXPECT_EQ(files.closed_by_server(), 0u);
    context_->stop();
    EXPECT_EQ(pipelined.wait_closed(30s), 5u);
    EXPECT_EQ(files.wait_closed(30s), 5u);
}

// A head must come whole within its deadline, however it trickles in; an idle keep-alive connection
// closes after its own deadline; a head that comes in time is answered.
TEST_F(MediaProxy, HeadsAndIdleConnectionsMeetTheirDeadlines) {
    ProxyLimits limits;
    limits.request_head = 400ms;
    limits.keep_alive_idle = 600ms;
    restart(limits);
    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string host = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
    const std::string target = proxy(origin_.url("/a.ts")).substr(start_.base_url.size());

    RawClient half(start_.port);
    half.set_timeout(10s);
    half.send("GET " + target + " HTTP/1.1\r\n");
    EXPECT_EQ(read_until_closed(half), "");

    // One byte every 50 ms: each byte comes in time, the head as a whole does not.
    RawClient trickle(start_.port);
    trickle.set_timeout(10s);
    const std::string whole = "GET " + target + " HTTP/1.1\r\n" + host + "\r\n";
    bool cut = false;
    for (char c : whole) {
        if (!trickle.send_checked(std::string_view(&c, 1))) {
            cut = true;
            break;
        }
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(cut || read_until_closed(trickle) == "") << "the trickled head was served";

    RawClient keep(start_.port);
    keep.set_timeout(10s);
    keep.send(whole);
    auto [head, body] = keep.read_answer();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    EXPECT_EQ(body, "abc");
    const auto idle_since = std::chrono::steady_clock::now();
    EXPECT_EQ(read_until_closed(keep), "");
    // Closed by the idle deadline, not by the shorter head deadline.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 500ms);
}

// A refusal needs only the request's head: a request without the token whose body has not come is
// refused at once, and its body is never read. Two Host headers are refused as well.
TEST_F(MediaProxy, RefusalsNeedOnlyTheHead) {
    const std::string port = std::to_string(start_.port);
    RawClient pending(start_.port);
    pending.set_timeout(10s);
    pending.send("GET /proxy?u=" + b64("http://a/") + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                 "\r\nContent-Length: 65536\r\n\r\n");
    const std::optional<std::string> refused = read_until_closed(pending);
    ASSERT_TRUE(refused.has_value()) << "no answer before the body";
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 400")) << *refused;
    EXPECT_NE(refused->find("Connection: close"), std::string::npos) << *refused;

    origin_.file("/a.ts", "abc", "video/mp2t");
    const std::string target = proxy(origin_.url("/a.ts")).substr(start_.base_url.size());
    RawClient twice(start_.port);
    twice.set_timeout(10s);
    twice.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
               "\r\nHost: elsewhere.example\r\n\r\n");
    const std::optional<std::string> answer = read_until_closed(twice);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 400")) << *answer;
    EXPECT_TRUE(answer->ends_with("invalid host")) << *answer;
}

// Clients without the token that pipeline request after request and never read: each gets one answer
// and its connection ends, and none of them takes a thread (the refusals are answered on the reactor).
TEST_F(MediaProxy, FloodsOfRefusedRequestsTakeNoThreadAndEndTheirConnections) {
    restart(quick_limits());
    const std::size_t threads_before = proxy_threads();
    std::atomic<bool> done{false};
    std::atomic<std::size_t> threads_peak{threads_before};
    std::thread sampler([&] {
        while (!done) {
            threads_peak = std::max(threads_peak.load(), proxy_threads());
            std::this_thread::sleep_for(2ms);
        }
    });
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    const testing::StalledReaders wrong_token(start_.port, 40,
                                              "GET /proxy?t=wrong&u=" + b64("http://a/") + host, true);
    const testing::StalledReaders no_token(start_.port, 40, "GET /file?p=" + b64("/etc/hosts") + host, true);
    const std::size_t closed = wrong_token.wait_closed(10s) + no_token.wait_closed(10s);
    done = true;
    sampler.join();
    EXPECT_EQ(closed, 80u);
    EXPECT_LE(threads_peak.load(), threads_before)
        << "proxy threads during the flood; " << threads_before << " before";
}

// A stranger (a connection that has not sent the token) that pipelines preflights without reading
// their answers gets a few of them and is reset; a client that does the same gets them all. The
// client's preflights come once its connection waits on the reactor, where a stranger's are answered:
// on the thread that answered its request they would never meet the stranger rule.
TEST_F(MediaProxy, StrangersThatPipelinePreflightsUnreadAreResetClientsAreNot) {
    restart(quick_limits());
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    std::string preflights;
    for (int i = 0; i < 20; ++i)
        preflights += "OPTIONS /proxy" + host;
    for (const bool client : {false, true}) {
        SCOPED_TRACE(client ? "a client" : "a stranger");
        RawClient connection(start_.port);
        connection.set_timeout(5s);
        if (client) {
            connection.send("GET /playlist?id=none&t=" + start_.token + host);
            ASSERT_TRUE(connection.read_answer().first.starts_with("HTTP/1.1 404"));
            // A thread holds the socket blocking; back on the reactor, Asio makes it non-blocking.
            const int proxy_end = proxy_end_of(connection.fd());
            ASSERT_GE(proxy_end, 0);
            ASSERT_TRUE(eventually([&] { return (::fcntl(proxy_end, F_GETFL) & O_NONBLOCK) != 0; }))
                << "the thread that answered the client kept its connection";
        }
        connection.send(preflights);
        std::size_t answers = 0;
        bool open = true;
        for (int i = 0; i < 20 && open; ++i) {
            const auto [head, body] = connection.read_answer();
            open = head.starts_with("HTTP/1.1 204");
            answers += open ? 1 : 0;
        }
        if (client) {
            EXPECT_EQ(answers, 20u);
        } else {
            EXPECT_LE(answers, 5u);
            EXPECT_FALSE(connection.timed_out()) << "the stranger's connection was left open";
        }
    }
}

// A stranger that sends preflights one at a time, each after its answer has come, and never reads
// them is reset: it does not hold the proxy's buffers for the send deadline. With the usual limits,
// more than a few answers wait in its send queue first. Should its socket have no room for an answer
// before that (memory pressure shrinks send buffers), that ends it too: shown here with no bound on
// the queue and the proxy's end of the connection given the smallest send buffer.
TEST_F(MediaProxy, StrangersWhoseAnswersFindNoRoomAreReset) {
    for (const bool no_room_first : {false, true}) {
        SCOPED_TRACE(no_room_first ? "no room in the socket" : "answers waiting in the send queue");
        ProxyLimits limits = quick_limits();
        if (no_room_first)
            limits.stranger_queued = std::numeric_limits<std::size_t>::max();
        restart(limits);
        const std::string preflight =
            "OPTIONS /proxy HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int small_buffer = 2048;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
        // Each preflight leaves at once, not gathered with the next ones into a pipeline.
        const int no_delay = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &no_delay, sizeof no_delay);
        ASSERT_TRUE(testing::connect_socket(fd, start_.port));
        if (no_room_first) {
            int proxy_end = -1;
            ASSERT_TRUE(eventually([&] { return (proxy_end = proxy_end_of(fd)) >= 0; }));
            const int least = 1;  // the kernel's smallest, a few KiB
            ASSERT_EQ(::setsockopt(proxy_end, SOL_SOCKET, SO_SNDBUF, &least, sizeof least), 0);
        }
        bool ended = false;
        int sent = 0;
        for (; sent < 3000 && !ended; ++sent) {
            ended = ::send(fd, preflight.data(), preflight.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                    errno != EAGAIN && errno != EWOULDBLOCK;
            std::this_thread::sleep_for(2ms);
            pollfd poll_fd{fd, POLLRDHUP, 0};
            ended =
                ended || (::poll(&poll_fd, 1, 0) > 0 && (poll_fd.revents & (POLLRDHUP | POLLHUP | POLLERR)));
        }
        EXPECT_TRUE(ended) << sent << " preflights sent";
        ::close(fd);
    }
}

// A player that seeks away from a segment its origin has not sent yet closes its connection: the
// proxy lets go of the thread, the client socket and the upstream connection, whether the origin sent
// nothing, a head and one byte, or the request was for a playlist.
TEST_F(MediaProxy, ClientsThatLeaveWhileTheirUpstreamIsQuietLeaveNothingBehind) {
    ProxyLimits limits = quick_limits();
    limits.quiet_upstream = 300ms;
    restart(limits);
    struct Case {
        const char* name;
        std::string reply;
        bool hls;
    };
    const Case cases[] = {
        {"an upstream that sends nothing", "", false},
        {"an upstream that sends a head and one byte", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\nx",
         false},
        {"a playlist upstream that sends nothing", "", true},
    };
    constexpr std::size_t kClients = 10;
    const std::string host = " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
    for (const Case& each : cases) {
        SCOPED_TRACE(each.name);
        testing::QuietUpstream upstream(each.reply);
        const std::size_t threads_before = proxy_threads();
        std::vector<std::unique_ptr<RawClient>> clients;
        for (std::size_t i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<RawClient>(start_.port));
            clients.back()->send("GET " +
                                 proxy(upstream.url("/seg" + std::to_string(i) + ".ts"), each.hls)
                                     .substr(start_.base_url.size()) +
                                 host);
        }
        ASSERT_TRUE(eventually([&] { return upstream.open() == kClients; }));
        if (!each.reply.empty()) {
            // Each client reads all it was sent, the head and the byte: its close is then a plain end.
            for (auto& client : clients) {
                client->set_timeout(10s);
                std::string got;
                while (!got.ends_with("\r\n\r\nx")) {
                    const std::string byte = client->read(1);
                    if (byte.empty())
                        break;
                    got += byte;
                }
                ASSERT_TRUE(got.ends_with("\r\n\r\nx")) << got;
            }
        }
        clients.clear();  // each closes its connection
        EXPECT_TRUE(eventually([&] { return upstream.open() == 0; })) << upstream.open() << " upstream left";
        EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "08") == 0; }))
            << testing::sockets_in_state(start_.port, "08") << " proxy sockets in CLOSE-WAIT";
        EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 1; }))
            << proxy_threads() << " proxy threads, " << threads_before << " before";
    }
}

// Playlists and images are collected whole before they are answered, so their clients are sent nothing
// meanwhile, however much their upstream trickles: a client that leaves is let go all the same (its
// thread, its socket and its upstream connection), and so is every one of them when the run stops.
TEST_F(MediaProxy, CollectedBodiesLetGoOfClientsThatLeaveWhileTheirUpstreamTrickles) {
    ProxyLimits limits = quick_limits();
    limits.quiet_upstream = 300ms;
    constexpr std::size_t kClients = 10;
    for (const bool playlist : {true, false}) {
        for (const bool by_stop : {false, true}) {
            SCOPED_TRACE(std::string(playlist ? "playlists" : "images") +
                         (by_stop ? ", a stop" : ", a close"));
            restart(limits);
            const std::string host =
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) + "\r\n\r\n";
            // A byte every 100 ms: far more often than the clients' end is taken as final.
            testing::QuietUpstream upstream("HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n#EXTM3U\n",
                                            100ms);
            const std::size_t threads_before = proxy_threads();
            std::vector<std::unique_ptr<RawClient>> clients;
            for (std::size_t i = 0; i < kClients; ++i) {
                clients.push_back(std::make_unique<RawClient>(start_.port));
                clients.back()->set_timeout(20s);
                clients.back()->send(
                    "GET " + collected_target(start_, upstream.url("/p" + std::to_string(i)), playlist) +
                    host);
            }
            ASSERT_TRUE(eventually([&] { return upstream.open() == kClients; }))
                << upstream.open() << " open, " << upstream.accepted() << " accepted, " << proxy_threads();
            if (by_stop) {
                context_->stop();
                for (auto& client : clients)
                    EXPECT_TRUE(read_until_closed(*client).has_value()) << "still open after the stop";
            }
            clients.clear();
            EXPECT_TRUE(eventually([&] { return upstream.open() == 0; }))
                << upstream.open() << " upstream left";
            if (!by_stop) {
                EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "08") == 0; }))
                    << testing::sockets_in_state(start_.port, "08") << " proxy sockets in CLOSE-WAIT";
                EXPECT_TRUE(eventually([&] { return proxy_threads() <= threads_before + 1; }))
                    << proxy_threads() << " proxy threads, " << threads_before << " before";
            }
        }
    }
}

// A connection that the idle deadline lets go while answers it never read still wait in its send queue
// is reset, as a plain close would leave its end queued behind them (FIN-WAIT-1); and so is one whose
// later request's head does not come in time.
TEST_F(MediaProxy, IdleConnectionsWithUnreadAnswersAreReset) {
    for (const bool head_deadline : {false, true}) {
        SCOPED_TRACE(head_deadline ? "the head deadline of a later request" : "the idle deadline");
        ProxyLimits limits = quick_limits();
        limits.keep_alive_idle = head_deadline ? std::chrono::minutes(10) : 300ms;
        if (head_deadline)
            limits.request_head = 300ms;
        restart(limits);
        const std::string request = "GET /playlist?id=none&t=" + start_.token +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                                    "\r\n\r\n";
        std::string many;
        for (int i = 0; i < 32; ++i)
            many += request;
        // Their answers fit in the kernel's buffers: the proxy has nothing of its own left to send.
        const testing::StalledReaders readers(start_.port, 8,
                                              head_deadline ? many + "GET /playlist?id=none" : many, false);
        ASSERT_EQ(readers.connected(), 8u);
        EXPECT_EQ(readers.wait_closed(20s), 8u);
        EXPECT_TRUE(eventually([&] { return testing::sockets_in_state(start_.port, "04") == 0; }))
            << testing::sockets_in_state(start_.port, "04") << " proxy sockets in FIN-WAIT-1";
    }
}

// ---- running short of threads and descriptors --------------------------------------------------------
// Any local process can open connections without a token; each one holds a thread and a descriptor
// while it waits for its request. These run in a child process (death-test style), whose limits they
// lower.

std::uint64_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmSize:"))
            return std::stoull(line.substr(7)) * 1024;
    }
    return 0;
}

// No thread left for a new connection: that connection is refused, the program goes on, and the
// proxy answers again once the idle connections are gone.
[[noreturn]] void idle_connections_past_the_thread_limit() {
    // One arena for every thread: a thread that gets an arena of its own reserves 64 MiB of address
    // space for it, which would take up the whole room below, for as long as the process lives.
    ::mallopt(M_ARENA_MAX, 1);
    LoneProxy proxy;
    const rlimit limit{address_space_in_use() + 64 * 1024 * 1024, RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);  // room for a few thread stacks only
    std::vector<int> idle;
    for (int i = 0; i < 40; ++i)
        idle.push_back(connect_to(proxy.started.port));
    std::this_thread::sleep_for(1s);
    for (int fd : idle)
        ::close(fd);
    // Threads and their memory come free as the idle connections end: a connection made before that
    // may still be refused, one made after it is served.
    bool answered = false;
    for (int attempt = 0; attempt < 100 && !answered; ++attempt) {
        std::this_thread::sleep_for(200ms);
        const int fd = connect_to(proxy.started.port);
        answered = proxy.ask(fd, 5s).starts_with("HTTP/1.1 404");
        ::close(fd);
    }
    std::fprintf(stderr, "answered after the flood: %d\n", answered);
    end_child(proxy, answered);
}

// No descriptor left: the listener waits instead of spinning on accept, and the answer comes once
// descriptors are free again.
[[noreturn]] void idle_connections_past_the_descriptor_limit() {
    LoneProxy proxy;
    testing::DescriptorsUsedUp used(proxy.started.port);
    std::this_thread::sleep_for(500ms);
    (void)testing::connect_socket(used.late(), proxy.started.port);  // waits in the backlog
    // What the listener spends meanwhile is measured by the media benchmark.
    std::this_thread::sleep_for(1s);
    used.free_idle();
    const bool answered = proxy.ask(used.late(), 5s).starts_with("HTTP/1.1 404");
    std::fprintf(stderr, "answered once descriptors were free: %d\n", answered);
    end_child(proxy, answered);
}

constexpr long kHalfHeadsGrowthMb = kResidentMemoryCounts ? 40 : 1L << 30;

// Thousands of connections that send half a head and then nothing hold no thread and little memory,
// and a request made meanwhile is answered.
[[noreturn]] void thousands_of_half_heads() {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;  // a client and a server descriptor each
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    LoneProxy proxy;
    const int warm = connect_to(proxy.started.port);
    (void)proxy.ask(warm, 10s);
    ::close(warm);
    const std::uint64_t rss_before = status_field("VmRSS");
    const std::uint64_t threads_before = status_field("Threads");
    constexpr int kConnections = 4000;
    const testing::SilentConnections idle(
        proxy.started.port, kConnections,
        "GET /proxy?t=" + proxy.started.token + "&u=aHR0cDovL2V4YW1wbGUuY29tLw HTTP/1.1\r\nHo");
    // Accepted after all of them, so answered only once they all are open.
    const int fd = connect_to(proxy.started.port);
    const bool answered = proxy.ask(fd, 10s).starts_with("HTTP/1.1 404");
    ::close(fd);
    const double grown_mb = static_cast<double>(status_field("VmRSS") - rss_before) / 1024.0;
    const std::uint64_t threads = status_field("Threads");
    std::fprintf(stderr, "%d half heads: +%.1f MB, threads %llu -> %llu, answered meanwhile: %d\n",
                 kConnections, grown_mb, static_cast<unsigned long long>(threads_before),
                 static_cast<unsigned long long>(threads), answered);
    end_child(proxy, answered && grown_mb < kHalfHeadsGrowthMb && threads < threads_before + 8);
}

// Clients that ask and never read their answers: some that keep pipelining requests (each until the
// proxy's answers fill both ends' buffers, a megabyte or more of them), and some that asked for a long
// file or a long upstream stream. Their answers wait with little memory while a request made meanwhile
// is answered, the threads that answered them go back to the pool while they still wait (a reader that
// held one would keep the proxy's threads above the bound), and the send deadline, or the idle
// deadline for a connection whose answers the kernel took, lets every one of them go.
[[noreturn]] void readers_that_never_read() {
    rlimit descriptors{};
    ::getrlimit(RLIMIT_NOFILE, &descriptors);
    descriptors.rlim_cur = descriptors.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &descriptors);
    testing::FakeUpstream origin;
    origin.file("/long.ts", binary_segment(16 << 20, 9), "video/mp2t");
    ProxyLimits limits;
    limits.send = 20s;
    limits.keep_alive_idle = 20s;
    limits.spare_thread_idle = 300ms;
    LoneProxy proxy(limits);
    {
        std::ofstream file(proxy.dir / "long.mp4", std::ios::binary);
        file << binary_segment(16 << 20, 7);
        // Answers of 64 KiB fill the buffers of a pipelining client after a few dozen requests, however
        // slowly the proxy runs (under a sanitizer, on a busy machine).
        std::ofstream(proxy.dir / "piece.bin", std::ios::binary) << binary_segment(64 << 10, 5);
    }
    const int warm = connect_to(proxy.started.port);
    (void)proxy.ask(warm, 10s);
    ::close(warm);
    const std::uint64_t rss_before = status_field("VmRSS");
    const std::size_t threads_before = proxy_threads();
    const std::string host = "\r\nHost: 127.0.0.1:" + std::to_string(proxy.started.port) + "\r\n\r\n";
    const testing::StalledReaders pipelined(proxy.started.port, 20,
                                            "GET /file?p=" + b64((proxy.dir / "piece.bin").string()) +
                                                "&t=" + proxy.started.token + " HTTP/1.1" + host,
                                            true);
    const testing::StalledReaders files(proxy.started.port, 10,
                                        "GET /file?p=" + b64((proxy.dir / "long.mp4").string()) +
                                            "&t=" + proxy.started.token + " HTTP/1.1" + host,
                                        false);
    const testing::StalledReaders streams(
        proxy.started.port, 10,
        "GET " + proxied_url("", proxy.started.token, origin.url("/long.ts"), {}, false, std::nullopt) +
            " HTTP/1.1" + host,
        false);
    const int fd = connect_to(proxy.started.port);
    const bool answered = proxy.ask(fd, 10s).starts_with("HTTP/1.1 404");
    ::close(fd);
    const double grown_mb = static_cast<double>(status_field("VmRSS") - rss_before) / 1024.0;
    const std::size_t threads_peak = proxy_threads();
    // The readers still wait, and no thread waits with them: the first thread and the one spare.
    const bool threads_back = eventually([&] { return proxy_threads() <= threads_before + 1; }, 15s);
    const std::size_t open_then =
        40 - pipelined.closed_by_server() - files.closed_by_server() - streams.closed_by_server();
    const std::size_t closed = pipelined.wait_closed(60s) + files.wait_closed(60s) + streams.wait_closed(60s);
    std::fprintf(stderr,
                 "%zu + %zu + %zu stalled readers: +%.1f MB, proxy threads %zu -> %zu at most, answered "
                 "meanwhile: %d, threads back while %zu wait: %d, let go: %zu\n",
                 pipelined.connected(), files.connected(), streams.connected(), grown_mb, threads_before,
                 threads_peak, answered, open_then, threads_back, closed);
    const std::size_t stalled = pipelined.connected() + files.connected() + streams.connected();
    end_child(proxy, answered && stalled == 40 && (!kResidentMemoryCounts || grown_mb < 100) &&
                         threads_back && open_then == stalled && closed == stalled);
}

TEST(MediaProxyLimits, ReadersThatNeverReadHoldNoThreadAndAreLetGo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(readers_that_never_read(), ::testing::ExitedWithCode(0), "");
}

TEST(MediaProxyLimits, HalfHeadsHoldNoThreadAndLittleMemory) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(thousands_of_half_heads(), ::testing::ExitedWithCode(0), "");
}

TEST(MediaProxyLimits, RunningOutOfThreadsOrDescriptorsNeitherEndsNorSpins) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sanitizers need descriptors of their own (the undefined-behaviour checker reads memory
    // through a pipe) and map memory beyond any address limit, so neither case is run under them.
    if (testing::kAddressSanitizer)
        GTEST_SKIP() << "the sanitizers cannot run without descriptors or address space";
    EXPECT_EXIT(idle_connections_past_the_descriptor_limit(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(idle_connections_past_the_thread_limit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zephra_desktop::media
