// The account of what the proxy's connections hold, over real loopback sockets (their progress is the
// kernel's count of the bytes they moved).
#include "media/proxy_account.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/silent_connections.h"

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

TEST(DescriptorShare, LeavesTheRestOfTheProgramAQuarterAndNeverFewerThan256) {
    const struct {
        std::uint64_t limit;
        std::size_t share;
    } cases[] = {{1024, 768}, {4096, 3072}, {65536, 49152}, {300, 44}, {272, 16}, {100, 16}};
    for (const auto& each : cases)
        EXPECT_EQ(descriptor_share(each.limit), each.share) << each.limit;
}

TEST(StrangerShare, IsASixteenthOfTheSmallerBudgetAndNeverFewerThan16NorMoreThanIt) {
    const struct {
        std::size_t connections;
        std::size_t descriptors;
        std::size_t share;
    } cases[] = {{4096, 49152, 256}, {4096, 768, 48}, {4096, 100, 16}, {8, 4096, 8}, {40000, 2000, 125}};
    for (const auto& each : cases)
        EXPECT_EQ(stranger_share(each.connections, each.descriptors), each.share)
            << each.connections << " " << each.descriptors;
}

// A loopback TCP connection: the proxy's end in a Connection, the client's end beside it; a client
// (it has sent the token) unless made a stranger.
class Link {
  public:
    explicit Link(bool client = true) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 1);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        client_ = testing::connect_loopback(ntohs(address.sin_port));
        connection.fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client)
            connection.become_client();
    }
    ~Link() {
        for (int fd : {listener_, client_, connection.fd})
            ::close(fd);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    // The client sends this many bytes, which the proxy's end receives: progress.
    void move(std::size_t bytes) {
        const std::string text(bytes, 'x');
        ASSERT_EQ(::send(client_, text.data(), text.size(), 0), static_cast<ssize_t>(bytes));
        std::string into(bytes, '\0');
        std::size_t got = 0;
        while (got < bytes) {
            const ssize_t n = ::recv(connection.fd, into.data() + got, bytes - got, 0);
            ASSERT_GT(n, 0);
            got += static_cast<std::size_t>(n);
        }
    }
    // The client sends this, which the proxy's end leaves unread.
    void ask(std::string_view text) {
        ASSERT_EQ(::send(client_, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    }
    // The proxy's end sends what its socket takes until it takes no more: the client reads none of it.
    void fill_send_queue() {
        const std::string text(64 * 1024, 'x');
        while (::send(connection.fd, text.data(), text.size(), MSG_DONTWAIT) > 0) {
        }
    }
    // Opened long enough ago to be past the grace.
    void age() { connection.opened -= 10s; }
    // What the client reads until the proxy's end has ended (finished or reset) the connection;
    // nothing when it has not.
    std::optional<std::string> read_to_end() const {
        std::string read;
        char bytes[4096];
        while (true) {
            const ssize_t n = ::recv(client_, bytes, sizeof bytes, MSG_DONTWAIT);
            if (n > 0) {
                read.append(bytes, static_cast<std::size_t>(n));
                continue;
            }
            if (n == 0 || errno == ECONNRESET)
                return read;
            return std::nullopt;
        }
    }
    // Whether the proxy's end has been cut: the client sees its end.
    bool cut() const { return read_to_end().has_value(); }

    Connection connection;

  private:
    int listener_ = -1;
    int client_ = -1;
};

TEST(ProxyBudget, AFullBudgetCutsTheHolderOfLeastProgressNotTheNewcomer) {
    Budget budget("bytes", 100);
    Link slow, fast, newcomer;
    slow.age();
    fast.age();
    fast.move(64 * 1024);
    slow.move(10);
    ASSERT_TRUE(budget.take(slow.connection, 50));
    ASSERT_TRUE(budget.take(fast.connection, 50));
    EXPECT_EQ(budget.used(), 100u);

    EXPECT_TRUE(budget.take(newcomer.connection, 30));
    EXPECT_TRUE(slow.connection.gave_way.load());
    EXPECT_TRUE(slow.connection.transfer.stop_requested());
    EXPECT_TRUE(slow.cut());
    EXPECT_FALSE(fast.connection.gave_way.load());
    EXPECT_FALSE(fast.cut());
    EXPECT_EQ(budget.used(), 80u);

    // What the cut holder gives back later was freed with its cut; it takes nothing more.
    budget.give_back(slow.connection, 50);
    EXPECT_EQ(budget.used(), 80u);
    EXPECT_FALSE(budget.take(slow.connection, 1));
    EXPECT_EQ(budget.used(), 80u);
}

// Youth spares nobody: a connection that has not moved gives way before one that has, however young
// either is (a client that opens connections and drops them over and over cannot so cut the streams
// that move). The one that asks never gives way.
TEST(ProxyBudget, AYoungConnectionThatHasNotMovedGivesWayFirstAndTheAskerNever) {
    Budget budget("descriptors", 10);
    Link streaming, churned, asker;
    streaming.move(4096);
    ASSERT_TRUE(budget.take(streaming.connection, 4));
    ASSERT_TRUE(budget.take(churned.connection, 4));
    ASSERT_TRUE(budget.take(asker.connection, 2));
    EXPECT_TRUE(budget.take(asker.connection, 1));
    EXPECT_TRUE(churned.connection.gave_way.load());
    EXPECT_FALSE(streaming.connection.gave_way.load());
    EXPECT_TRUE(budget.take(asker.connection, 4));
    EXPECT_TRUE(streaming.connection.gave_way.load());
    // With nobody left but the asker, nothing is taken.
    EXPECT_FALSE(budget.take(asker.connection, 4));
    EXPECT_FALSE(asker.connection.gave_way.load());
    EXPECT_EQ(budget.used(), 7u);
}

// Strangers give way before any client, whatever they moved: what needs no token (preflights,
// refusals) counts as no progress, also for a stranger that becomes a client later. Among strangers the
// oldest goes first.
TEST(ProxyBudget, StrangersGiveWayBeforeAnyClientAndWhatTheyMovedBeforeTheTokenCountsForNothing) {
    Budget budget("places", 4);
    Link idle_client, busy_stranger(false), old_stranger(false), late_client(false), asker(false);
    idle_client.age();
    old_stranger.connection.opened -= 5s;
    busy_stranger.move(256 * 1024);
    late_client.move(256 * 1024);
    late_client.connection.become_client();  // after its preflights
    late_client.move(16);
    idle_client.move(4096);
    for (Link* link : {&idle_client, &busy_stranger, &old_stranger, &late_client})
        ASSERT_TRUE(budget.take(link->connection, 1));

    EXPECT_TRUE(budget.take(asker.connection, 1));
    EXPECT_TRUE(old_stranger.connection.gave_way.load());
    EXPECT_FALSE(busy_stranger.connection.gave_way.load());
    EXPECT_TRUE(budget.take(asker.connection, 1));
    EXPECT_TRUE(busy_stranger.connection.gave_way.load());
    EXPECT_FALSE(idle_client.connection.gave_way.load());
    EXPECT_FALSE(late_client.connection.gave_way.load());
    // Then the client of least progress: the late one, whose 256 KiB came before its token.
    EXPECT_TRUE(budget.take(asker.connection, 1));
    EXPECT_TRUE(late_client.connection.gave_way.load());
    EXPECT_FALSE(idle_client.connection.gave_way.load());
    EXPECT_TRUE(late_client.cut());
}

// A connection cut to make room in one budget frees what it held in the others too: the next holder
// that asks one of them finds that room without cutting anyone else.
TEST(ProxyBudget, ACutInOneBudgetFreesWhatTheConnectionHeldInTheOthers) {
    Budget bytes("bytes", 10), places("places", 2);
    Link slow, busy, asker;
    slow.age();
    busy.move(64 * 1024);
    ASSERT_TRUE(places.take(slow.connection, 1));
    ASSERT_TRUE(places.take(busy.connection, 1));
    ASSERT_TRUE(bytes.take(busy.connection, 10));
    ASSERT_TRUE(bytes.take(asker.connection, 5));
    ASSERT_TRUE(busy.connection.gave_way.load());
    EXPECT_TRUE(places.take(asker.connection, 1));
    EXPECT_FALSE(slow.connection.gave_way.load());
    EXPECT_EQ(places.used(), 2u);
}

// A connection that gives way while its request has no answer begun is refused rather than cut: its
// client reads the 503 and its text, then the end, and the connection's own answer writes nothing
// after it. One whose answer has begun, one idle between requests, and one whose client leaves an
// earlier answer unread (the refusal would wait behind it) only see their connection end.
TEST(ProxyBudget, GivingWayRefusesARequestWhoseAnswerHasNotBegun) {
    // Its head is written (and held until its body comes).
    static constexpr auto begin_answer = [](Link& link) {
        ClientStream out(link.connection.fd, false, true, &link.connection.claim);
        ASSERT_TRUE(out.write_head(200, {}, 10));
    };
    const struct {
        const char* name;
        void (*before)(Link&);
        bool refused;
    } cases[] = {
        {"a new connection", [](Link&) {}, true},
        {"a request being read", [](Link& link) { link.ask("GET /proxy?t=a HTTP/1.1\r\n"); }, true},
        {"an answer begun", begin_answer, false},
        {"idle between requests",
         [](Link& link) {
             begin_answer(link);
             link.connection.claim.idle();
         },
         false},
        {"the next request waiting unread",
         [](Link& link) {
             begin_answer(link);
             link.connection.claim.idle();
             link.ask("GET /proxy?t=a HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
         },
         true},
        {"an earlier answer left unread", [](Link& link) { link.fill_send_queue(); }, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(each.name);
        Budget budget("descriptors", 1);
        Link holder, asker;
        each.before(holder);
        ASSERT_TRUE(budget.take(holder.connection, 1));
        ASSERT_TRUE(budget.take(asker.connection, 1));
        ASSERT_TRUE(holder.connection.gave_way.load());
        // The connection's own answer, had it come next.
        ClientStream out(holder.connection.fd, false, true, &holder.connection.claim);
        if (each.refused) {
            text_response(out, 502, "upstream request failed: stopped");
            EXPECT_FALSE(out.ok());
        }
        const auto read = holder.read_to_end();
        ASSERT_TRUE(read.has_value());
        if (each.refused) {
            EXPECT_EQ(*read, no_room_answer());
        } else {
            EXPECT_EQ(read->find("HTTP/1.1"), std::string::npos) << read->substr(0, 80);
        }
    }
    EXPECT_EQ(no_room_answer(),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Access-Control-Allow-Origin: *\r\nAccess-Control-Allow-Methods: GET, HEAD, OPTIONS\r\n"
              "Access-Control-Allow-Headers: *\r\nContent-Length: 38\r\nConnection: close\r\n\r\n"
              "the proxy has no room for this request");
}

TEST(ProxyBudget, HeldAmountsGrowShrinkAndComeBackWhenTheHolderLeaves) {
    Budget budget("bytes", 100);
    Link link;
    {
        Held held(budget, link.connection);
        EXPECT_TRUE(held.hold(40));
        EXPECT_TRUE(held.hold(70));
        EXPECT_EQ(budget.used(), 70u);
        EXPECT_FALSE(held.hold(101));
        EXPECT_EQ(held.amount(), 70u);
        EXPECT_TRUE(held.hold(20));
        EXPECT_EQ(budget.used(), 20u);
    }
    EXPECT_EQ(budget.used(), 0u);
    Held kept(budget, link.connection);
    ASSERT_TRUE(kept.hold(30));
    budget.forget(link.connection);
    EXPECT_EQ(budget.used(), 0u);
    kept.release();  // gives back nothing more
    EXPECT_EQ(budget.used(), 0u);
}

}  // namespace
}  // namespace zephra_desktop::media
