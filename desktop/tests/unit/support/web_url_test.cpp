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

// The expected answer for each case is not written here but asked of node at run time; the helper
// must give node's href whenever that href is http or https, and must refuse every other case.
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

// node's answer for every case: what `mapper` (a JavaScript function of one case) gives, or null when
// it throws (URL refuses the case).
std::vector<std::optional<std::string>> node_answers(const json::Json& inputs,
                                                     std::string_view mapper = "c=>new URL(c).href") {
    // The cases reach node through a JSON file rather than the command line, so spaces, tabs, line
    // breaks and non-ASCII text arrive intact; node reads the path as process.argv[1].
    testing::TempDir dir;
    const auto input_file = dir.path() / "cases.json";
    {
        // The inner scope closes the stream, which flushes the file before node is started.
        std::ofstream out(input_file);
        out << inputs.dump();
    }
    // Each case goes through mapper inside try/catch, where a throw becomes null, and the results
    // are printed as one JSON array in case order, so answers[i] belongs to inputs[i]; the mapper
    // text must not contain double quotes, since the script sits inside a double-quoted shell
    // argument.
    const std::string script =
        "const fs=require('fs');const cases=JSON.parse(fs.readFileSync(process.argv[1],'utf8'));"
        "console.log(JSON.stringify(cases.map(c=>{try{return (" +
        std::string(mapper) + ")(c)}catch(e){return null}})))";
    const std::string command = "node -e \"" + script + "\" '" + input_file.string() + "'";
    // If popen fails, output stays empty and the function falls through to an empty answer list.
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::string output;
    if (pipe != nullptr) {
        char buffer[4096];
        std::size_t read = 0;
        // The output is read in 4096-byte chunks until fread returns 0 at end of stream.
        while ((read = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, read);
        ::pclose(pipe);
    }
    std::vector<std::optional<std::string>> answers;
    auto parsed = json::parse_value(output);
    // A missing node, a crash or output that is not a JSON array gives an empty list, so the
    // callers' size assertion reports "node did not answer" instead of comparing against nothing.
    if (!parsed || !parsed->is_array())
        return answers;
    // A string element becomes an answer; null (a case that threw) and any other element become
    // nullopt.
    for (const auto& item : *parsed)
        answers.push_back(item.is_string() ? std::optional<std::string>(item.get<std::string>())
                                           : std::nullopt);
    return answers;
}

TEST(WebUrl, ReadsAddressesAsNodesUrlDoes) {
    auto expected = node_answers(json::Json(kCases));
    // ASSERT ends the test on a size mismatch, which keeps expected[i] below in range.
    ASSERT_EQ(expected.size(), kCases.size()) << "node did not answer";
    for (std::size_t i = 0; i < kCases.size(); ++i) {
        const auto& input = kCases[i];
        auto ours = normalize_web_url(input);
        // node accepts every scheme; the helper reads http and https only.
        const bool web =
            expected[i] && (expected[i]->starts_with("http://") || expected[i]->starts_with("https://"));
        if (web) {
            // The streamed message is evaluated only when the assertion fails, so ours.error() is
            // read only when ours holds an error, and *expected[i] is valid because web implies an
            // answer.
            EXPECT_TRUE(ours.has_value()) << input << " -> " << *expected[i] << ": " << ours.error();
            if (ours) {
                EXPECT_EQ(*ours, *expected[i]) << input;
            }
        } else {
            // Likewise *ours is read only on failure, that is, when ours wrongly holds a value.
            EXPECT_FALSE(ours.has_value()) << input << " -> " << *ours;
        }
    }
}

// Addresses of the kinds the pages hand over (a hash route, non-ASCII paths and hosts, a space, a "|"
// in the query), pinned apart from the table above so that they stay covered whatever becomes of it.
TEST(WebUrl, KnownAddressesKeepTheirMeaning) {
    // These pairs carry literal hrefs, so they are checked even where node is not installed.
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
    // Scheme and host come back lowercased, the port as the number 8443, the query and fragment
    // without their "?" and "#", and the user information does not appear in host.
    auto parts = parse_web_url("HTTPS://user@Example.com:8443/a/b?x=1#top");
    ASSERT_TRUE(parts);
    EXPECT_EQ(parts->scheme, "https");
    EXPECT_EQ(parts->host, "example.com");
    EXPECT_EQ(parts->port, 8443);
    EXPECT_EQ(parts->path, "/a/b");
    EXPECT_EQ(parts->query, "x=1");
    EXPECT_EQ(parts->fragment, "top");
}

// References as playlists write them, resolved against their playlist's address.
TEST(WebUrl, ResolvesReferencesAsNodesUrlDoes) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://cdn.example/show/ep/index.m3u8", "seg1.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "../other/seg2.ts?x=1"},
        {"https://cdn.example/show/ep/index.m3u8", "../../../../x.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "/root.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "//other.example/a.ts"},
        {"https://cdn.example/show/ep/index.m3u8?token=1#f", "?token=2"},
        {"https://cdn.example/show/ep/index.m3u8?token=1#f", "#frag"},
        {"https://cdn.example/show/ep/index.m3u8?token=1#f", ""},
        {"https://cdn.example/show/ep/index.m3u8", "  seg 1.ts\t"},
        {"https://cdn.example/show/ep/index.m3u8", "第1集.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "sub\\seg.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "./a/./b/../c.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "%2e%2e/x.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "https:seg.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "https:/seg.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "http:seg.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "HTTPS://CDN.Example:443/A.ts"},
        {"https://u:p@cdn.example:8443/a/b.m3u8", "c.ts"},
        {"http://[::1]:8080/a/b.m3u8", "c.ts"},
        {"https://cdn.example/show/ep/index.m3u8", "seg.ts?a=b c&d=é"},
        {"https://cdn.example/show/ep/index.m3u8", "//exa mple.com/x"},
        {"https://cdn.example/show/ep/index.m3u8", "skd://key-id"},
        {"https://cdn.example/show/ep/index.m3u8", "data:text/plain,AAAA"},
        {"index.m3u8", "seg.ts"},
        {"ftp://cdn.example/a.m3u8", "seg.ts"},
    };
    // Each pair becomes a two-element JSON array, which the mapper reads as c[0] for the base and
    // c[1] for the reference.
    json::Json inputs = json::Json::array();
    for (const auto& [base, reference] : cases)
        inputs.push_back({base, reference});
    // Node throws, giving null, when the base itself is not absolute, as with "index.m3u8".
    auto expected = node_answers(inputs, "c=>new URL(c[1],c[0]).href");
    ASSERT_EQ(expected.size(), cases.size()) << "node did not answer";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [base, reference] = cases[i];
        auto ours = resolve_web_url(base, reference);
        // A base parsed once resolves every reference alike.
        if (auto parsed = parse_web_url(base, false)) {
            // std::expected equality compares error strings too, so a refusal must also be the
            // same refusal either way.
            EXPECT_EQ(resolve_web_url(*parsed, reference), ours) << base << " + " << reference;
        }
        const bool web = expected[i] &&
                         (expected[i]->starts_with("http://") || expected[i]->starts_with("https://")) &&
                         (base.starts_with("http://") || base.starts_with("https://"));
        if (web) {
            EXPECT_TRUE(ours.has_value()) << base << " + " << reference << ": " << ours.error();
            if (ours) {
                EXPECT_EQ(*ours, *expected[i]) << base << " + " << reference;
            }
        } else {
            EXPECT_FALSE(ours.has_value()) << base << " + " << reference << " -> " << *ours;
        }
    }
}

// File URLs: the host and the path node's URL reads from them; absolute URLs of every scheme.
TEST(WebUrl, FileUrlsAndAbsoluteUrlsAsNodesUrlReadsThem) {
    const std::vector<std::string> files = {
        "file:///C:/My%20Videos/a.mp4",
        "file://localhost/C:/My Videos/a.mp4",
        "file://LOCALHOST/home/a.mp4",
        "file://server/share/a.mp4",
        "file://C:/x/y.mp4",
        "file:C|/x/../y.mp4",
        "file:///C:/../../x",
        "file:///home/a/./b/../c%2Fd?q=1#f",
        "FILE:\\\\server\\share\\视频.mp4",
        "file:///",
        "file://exa mple/x",
    };
    // For a file URL the mapper answers host, then "|", then the pathname; any other protocol, or
    // a throw, answers null.
    auto expected = node_answers(
        json::Json(files),
        "c=>{const u=new URL(c);if(u.protocol!=='file:')return null;return u.host+'|'+u.pathname}");
    ASSERT_EQ(expected.size(), files.size()) << "node did not answer";
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto ours = parse_file_url(files[i]);
        // Where node gives null the helper must refuse, and continue skips the comparison.
        if (!expected[i]) {
            EXPECT_FALSE(ours.has_value()) << files[i];
            continue;
        }
        ASSERT_TRUE(ours.has_value()) << files[i] << ": " << ours.error();
        std::string text = ours->host + "|";
        for (const auto& segment : ours->segments)
            text += "/" + segment;
        EXPECT_EQ(text, *expected[i]) << files[i];
    }

    const std::vector<std::string> absolute = {
        "https://c/x.m3u8",
        "/path/x.m3u8",
        "x.m3u8",
        "http://",
        "https://exa mple/",
        "ftp://host/a",
        "ws://h:99999/",
        "skd://key-id",
        "data:text/plain,a",
        "mailto:a@b",
        "file:///x",
        "c:/x",
        "1http://a/",
        "",
        "  http://a/  ",
    };
    // Only whether node's constructor accepts the text matters here, for any scheme, so the mapper
    // answers 'ok' and a throw gives null.
    auto accepted = node_answers(json::Json(absolute), "c=>{new URL(c);return 'ok'}");
    ASSERT_EQ(accepted.size(), absolute.size()) << "node did not answer";
    for (std::size_t i = 0; i < absolute.size(); ++i)
        EXPECT_EQ(check_absolute_url(absolute[i]).has_value(), accepted[i].has_value()) << absolute[i];
    EXPECT_EQ(check_absolute_url("/path/x.m3u8").error(), "relative URL without a base");
    // Leading space is skipped and the scheme lowercased; a space before the colon, as in "a b:c",
    // means there is no scheme.
    EXPECT_EQ(url_scheme(" HTTPS://a/"), "https");
    EXPECT_EQ(url_scheme("seg1.ts"), std::nullopt);
    EXPECT_EQ(url_scheme("a b:c"), std::nullopt);
}

}  // namespace
}  // namespace zephra_desktop::support::url
