// Replays the web address fuzz target over its seeds.
#include <string>
#include <vector>

#include "replay.h"

namespace {

// Addresses that take every branch of the reader: hosts of each kind, user information, ports,
// dot segments, characters each component encodes, and texts it refuses.
const char* const kSeeds[] = {
    "https://example.com/",
    "HTTP://User:Pass@Example.COM:8080/a/./b/../c?q=a b|c#frag ment",
    "https://例子.测试/官网?q=值#片段",
    "https:\\\\example.com\\a\\b",
    "http:example.com",
    " \t\nhttps://exa\nmple.com/x\r\n ",
    "http://0x7f.1/",
    "http://2130706433/",
    "http://1.2.3.4.5/",
    "http://[::ffff:192.168.0.1]:443/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::1",
    "http://a@b@c:@host/%2e%2E/%2e/x",
    "http://xn--bcher-kva.example/",
    "http://%E4%BE%8B.com/",
    "http://exa%20mple.com/",
    "http://example.com:65536/",
    "ftp://example.com/",
    "http://",
    "",
};

}  // namespace

int main(int argc, char** argv) {
    return zephra_desktop::fuzz::replay(std::vector<std::string>(std::begin(kSeeds), std::end(kSeeds)), argc,
                                        argv);
}
