// Replays the web address fuzz target over its seeds (and over any files or folders named on the
// command line), so that the ordinary and the sanitizer builds run the harness too.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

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

void run(std::string_view input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

void run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    run(bytes);
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (const char* seed : kSeeds) {
        const std::string text(seed);
        run(text);
        // Every prefix too: each one stops the reader in a different state.
        for (std::size_t cut = 0; cut < text.size(); ++cut) {
            run(std::string_view(text).substr(0, cut));
        }
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& item : std::filesystem::directory_iterator(path)) {
                if (item.is_regular_file()) {
                    run_file(item.path());
                    ++count;
                }
            }
        } else {
            run_file(path);
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count > 0 ? 0 : 1;
}
