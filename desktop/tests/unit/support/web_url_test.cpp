// Web addresses against a browser-grade parser: every case is also given to node's built-in URL,
// whose answer (href, or a refusal) is what the helper must give.
#include "support/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/json.h"
#include "support/temp_dir.h"

namespace zephra_desktop::support::url {
namespace {

namespace json = support::json;

const std::vector<std::string> kCases = {
    // Seen in the wild: fragments, spaces, non-ASCII paths and hosts, "|" in a query.
    "https://quillo.example/#/download",
    "https://example.com/官网",
    "https://example.com/a b",
    "https://例子.测试/",
    "https://example.com/?q=a|b",
    "https://cdn.example.com/pack#v2",
    "https://cdn.example.com/资.pak",
    "https://cdn.example.com/%E8%B5%84.pak",
    // Case, default ports, empty paths, white space and line breaks.
    "HTTPS://Example.COM:443",
    "http://example.com:80/a",
    "http://example.com:8080",
    "http://example.com:0080/",
    "  \t https://example.com/x \n",
    "https://exa\nmple.com/a\tb",
    "http:example.com/path",
    "https:\\\\example.com\\a\\b",
    "https:////example.com///a",
    // Dot segments, encoded dots, percent signs kept as written.
    "http://example.com/a/./b/../c",
    "http://example.com/a/%2e/b/%2E%2e/c",
    "http://example.com/a/..",
    "http://example.com/../../x",
    "http://example.com/%zz%41",
    // Which characters each component encodes.
    "http://example.com/\"<>`{}^|'?\"<>`{}'|#\"<>`{}'|",
    "http://example.com/a?b c#d e",
    "http://example.com/?x=%20&y=é",
    "http://example.com/#é?#",
    // User information.
    "http://user:pa ss@example.com/",
    "http://a@b@example.com/",
    "http://:@example.com/",
    "http://user:@example.com/",
    "http://:pw@example.com/",
    // IPv4 in the forms browsers accept, and IPv6 literals.
    "http://127.1/",
    "http://0x7f.0.0.1/",
    "http://0177.0.0.1/",
    "http://2130706433/",
    "http://192.168.0.257/",
    "http://1.2.3.4.5/",
    "http://1.2.3.09/",
    "http://[0:0:0:0:0:0:0:1]/",
    "http://[2001:DB8:0:0:1:0:0:1]:8443/",
    "http://[::ffff:192.168.0.1]/",
    "http://[1:0:0:2:0:0:0:3]/",
    "http://[::1/",
    // International hosts and their ASCII forms.
    "https://BÜCHER.example/",
    "https://xn--bcher-kva.example/",
    "https://faß.de/",
    "https://%E4%BE%8B%E5%AD%90.%E6%B5%8B%E8%AF%95/",
    "https://例子。测试/",
    // Refused: other schemes, no host, bad hosts and ports.
    "ftp://example.com/",
    "file:///etc/passwd",
    "javascript:alert(1)",
    "example.com/path",
    "http://",
    "https:///path",
    "http://exa mple.com/",
    "http://exa%20mple.com/",
    "http://example.com:65536/",
    "http://example.com:8a/",
    "http://ex<ample.com/",
    "http://%41.com/",
    "",
};

// node's answer for every case: the href, or null when URL refuses it.
std::vector<std::optional<std::string>> node_answers(const std::vector<std::string>& inputs) {
    testing::TempDir dir;
    const auto input_file = dir.path() / "cases.json";
    {
        std::ofstream out(input_file);
        out << json::Json(inputs).dump();
    }
    const std::string script =
        "const fs=require('fs');const cases=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
        "console.log(JSON.stringify(cases.map(c=>{try{return new URL(c).href}catch(e){return null}})))";
    const std::string command = "node -e \"" + script + "\" '" + input_file.string() + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        std::size_t read = 0;
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, read);
        ::pclose(pipe);
    }
    std::vector<std::optional<std::string>> answers;
    auto parsed = json::parse_value(output);
    if (!parsed || !parsed->is_array())
        return answers;
    for (const auto& item : *parsed)
        answers.push_back(item.is_string() ? std::optional<std::string>(item.get<std::string>())
                                           : std::nullopt);
    return answers;
}

TEST(WebUrl, ReadsAddressesAsNodesUrlDoes) {
    auto expected = node_answers(kCases);
    ASSERT_EQ(expected.size(), kCases.size()) << "node did not answer";
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto& input = kCases[i];
        auto ours = normalize_web_url(input);
        // node accepts every scheme; the helper reads http and https only.
        const bool web =
            expected[i] && (expected[i]->starts_with("http://") || expected[i]->starts_with("https://"));
        if (web) {
            EXPECT_TRUE(ours.has_value()) << input << " -> " << *expected[i] << ": " << ours.error();
            if (ours) {
                EXPECT_EQ(*ours, *expected[i]) << input;
            }
        } else {
            EXPECT_FALSE(ours.has_value()) << input << " -> " << *ours;
        }
    }
}

// The cases the issue reports, pinned, so the table above cannot silently lose them.
TEST(WebUrl, KnownAddressesKeepTheirMeaning) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://quillo.example/#/download", "https://quillo.example/#/download"},
        {"https://example.com/官网", "https://example.com/%E5%AE%98%E7%BD%91"},
        {"https://example.com/a b", "https://example.com/a%20b"},
        {"https://例子.测试/", "https://xn--fsqu00a.xn--0zwm56d/"},
        {"https://example.com/?q=a|b", "https://example.com/?q=a|b"},
        {"https://cdn.example.com/资.pak", "https://cdn.example.com/%E8%B5%84.pak"},
    };
    for (auto [input, href] : cases) {
        auto parsed = parse_web_url(input);
        ASSERT_TRUE(parsed) << input << ": " << parsed.error();
        EXPECT_EQ(parsed->href, href);
    }
    auto parts = parse_web_url("HTTPS://user@Example.com:8443/a/b?x=1#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "x=1");
    EXPECT_EQ(parts->fragment, "top");
}

}  // namespace
}  // namespace zephra_desktop::support::url
