// How the proxy writes its answers to a client on a real socket: one answer after another on one
// connection, bodies its upstream cuts, and a client that leaves mid-file.
#include "integration/media/proxy_fixture.h"

namespace zephra_desktop::media {
namespace {

using namespace std::chrono_literals;

// The head of an answer leaves together with the first piece of its body; answers must still be framed
// exactly, one after another on one connection, and a body the upstream cuts must still show its head.
TEST_F(MediaProxy, AnswersOnOneConnectionAreFramedAndCutBodiesKeepTheirHead) {
    origin_.file("/small.ts", "0123456789", "video/mp2t");
    origin_.file("/empty.ts", "", "video/mp2t");
    std::ofstream(downloads_ / "small.ts", std::ios::binary) << "abcdef";
    RawClient client(start_.port);
    ASSERT_TRUE(client.connected());
    const std::string host = "Host: 127.0.0.1:" + std::to_string(start_.port) + "\r\n";
    const struct {
        std::string url;
        std::string method;
        std::string status;
        std::string body;
    } cases[] = {
        {proxy(origin_.url("/small.ts")), "GET", "HTTP/1.1 200 OK\r\n", "0123456789"},
        {proxy(origin_.url("/empty.ts")), "GET", "HTTP/1.1 200 OK\r\n", ""},
        {proxy(origin_.url("/small.ts")), "HEAD", "HTTP/1.1 200 OK\r\n", ""},
        {file_url(downloads_ / "small.ts"), "GET", "HTTP/1.1 200 OK\r\n", "abcdef"},
        {proxy(origin_.url("/missing.ts")), "GET", "HTTP/1.1 404 Not Found\r\n", "not found"},
        {file_url(downloads_ / "small.ts"), "GET", "HTTP/1.1 200 OK\r\n", "abcdef"},
    };
    for (const auto& c : cases) {
        client.send(c.method + " " + c.url.substr(start_.base_url.size()) + " HTTP/1.1\r\n" + host + "\r\n");
        auto [head, body] = client.read_answer(c.method == "HEAD");
        EXPECT_TRUE(head.starts_with(c.status)) << c.url << "\n" << head;
        if (c.method == "HEAD") {
            EXPECT_NE(head.find("Content-Length: 10\r\n"), std::string::npos) << head;
            continue;  // no body follows
        }
        EXPECT_EQ(body, c.body) << c.url;
    }

    // Cut after some of the body, and before any of it.
    for (const std::string& whole : {std::string("abcdefgh"), std::string("x")}) {
        origin_.cut("/cut.ts", whole);
        RawClient cut(start_.port);
        cut.send("GET " + proxy(origin_.url("/cut.ts")).substr(start_.base_url.size()) + " HTTP/1.1\r\n" +
                 host + "\r\n");
        const std::string answer = cut.read(1 << 20);  // up to the close
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(answer.find("Content-Length: " + std::to_string(whole.size()) + "\r\n"), std::string::npos);
        EXPECT_TRUE(answer.ends_with("\r\n\r\n" + whole.substr(0, whole.size() / 2))) << answer;
    }
}

// A client that goes away while a file streams to it ends that answer alone: the program goes on
// (no SIGPIPE reaches it) and the next client gets the whole file.
TEST_F(MediaProxy, AClientLeavingMidFileEndsOnlyItsOwnAnswer) {
    const std::string body = binary_segment(16 << 20, 5);  // more than the socket buffers hold
    std::ofstream(downloads_ / "long.mp4", std::ios::binary) << body;
    const std::string target = file_url(downloads_ / "long.mp4").substr(start_.base_url.size());
    for (int round = 0; round < 3; ++round) {
        RawClient leaving(start_.port);
        leaving.set_timeout(10s);
        leaving.send("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(start_.port) +
                     "\r\n\r\n");
        EXPECT_TRUE(leaving.read(64 * 1024).starts_with("HTTP/1.1 200 OK\r\n")) << round;
        leaving.close();  // unread bytes left: the proxy's next write fails
    }
    const Reply whole = request(file_url(downloads_ / "long.mp4"));
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body == body);
    const Reply ranged = request(file_url(downloads_ / "long.mp4"), {{"Range", "bytes=1000000-1000009"}});
    EXPECT_EQ(ranged.status, 206);
    EXPECT_TRUE(ranged.body == body.substr(1000000, 10));
}

}  // namespace
}  // namespace zephra_desktop::media
