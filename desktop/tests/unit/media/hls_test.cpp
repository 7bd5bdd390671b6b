/*
 * Tests HLS playlist rewriting. Each entry of a remote or local playlist is replaced by an address
 * on the local server's /proxy or /file route, carrying the base64url-encoded target and the
 * token. proxied_url builds one such address, and is_hls_url decides whether it gets the hls flag.
 * The rewrite functions walk lines and URI attributes, resolving each entry against the playlist's
 * address or folder; join_playlist_path and parent_path supply the folder logic.
 */
#include "media/hls.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/base64.h"

namespace zephra_desktop::media {
namespace {

// The rewritten text as a std::string.
std::string text_of(const std::optional<PlaylistText>& text) {
    // value() throws when the rewrite gave nothing, which gtest reports as a failure of the
    // calling test.
    return std::string(text.value());
}

constexpr std::string_view kBase = "http://127.0.0.1:5000";
constexpr std::string_view kToken = "0123456789abcdef0123456789abcdef";

std::string decode(std::string_view text) {
    // A decode failure is recorded and an empty string returned, so the caller's comparison still
    // runs.
    auto bytes = support::base64url_decode(text);
    EXPECT_TRUE(bytes.has_value()) << text;
    return bytes ? std::string(support::as_text(*bytes)) : std::string();
}

std::string proxy(std::string_view url, bool hls = false, const HeaderMap& headers = {},
                  std::optional<std::int8_t> bs = std::nullopt) {
    // Expected strings are built with the same proxied_url call, fixed base and token as the
    // rewrite uses.
    return proxied_url(kBase, kToken, url, headers, hls, bs);
}

TEST(ProxiedUrl, PartsComeInOrderAndOnlyWhenAsked) {
    // With no extras the address is base, "/proxy?u=", the encoded url, "&t=" and the token;
    // extras follow in the order h, hls, bs.
    EXPECT_EQ(proxy("https://a/b.ts"), std::string(kBase) + "/proxy?u=" +
                                           support::base64url_encode(support::as_bytes("https://a/b.ts")) +
                                           "&t=" + std::string(kToken));
    const std::string full = proxy("https://a/b.m3u8", true, {{"Referer", "https://r/"}}, -1);
    const std::size_t h = full.find("&h="), hls = full.find("&hls=1"), bs = full.find("&bs=-1");
    ASSERT_NE(h, std::string::npos);
    EXPECT_LT(h, hls);
    EXPECT_LT(hls, bs);
    EXPECT_TRUE(full.ends_with("&bs=-1"));
    // The h value runs from after "&h=" to "&hls" and decodes to the headers as JSON.
    const std::string h_value = full.substr(h + 3, hls - h - 3);
    EXPECT_EQ(nlohmann::json::parse(decode(h_value)), nlohmann::json({{"Referer", "https://r/"}}));
    // Byte shifts 1 and -2 add nothing, while -1 is written.
    EXPECT_EQ(proxy("x", false, {}, 1), proxy("x"));
    EXPECT_EQ(proxy("x", false, {}, -2), proxy("x"));
    // The token is percent-encoded, a blank becoming %20.
    EXPECT_NE(proxied_url(kBase, "a b", "x", {}, false, std::nullopt).find("&t=a%20b"), std::string::npos);
}

TEST(IsHlsUrl, LooksAnywhereIgnoringCase) {
    // "m3u8" anywhere, even in the query or host, counts; "m3u" does not.
    EXPECT_TRUE(is_hls_url("https://a/b.M3U8"));
    EXPECT_TRUE(is_hls_url("https://a/seg.ts?from=x.m3u8"));
    EXPECT_TRUE(is_hls_url("https://cdn.m3u8.example/a"));
    EXPECT_FALSE(is_hls_url("https://a/b.m3u"));
}

TEST(RemoteRewrite, GoldenMediaPlaylist) {
    const std::string text =
        "#EXTM3U\n#EXT-X-VERSION:3\r\n"
        "  #EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\",IV=0x1\n"
        "   \n"
        "  seg1.ts  \r\n"
        "../other/seg2.ts?x=1\n"
        "sub/variant.m3u8\n"
        "seg3.ts?list=a.m3u8\n"
        "#X-TWO:URI=\"a.ts\",X-ASSET-URI=\"b.ts\",EMPTY-URI=\"\"\n"
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n"
        "https://elsewhere.example/abs.ts\n";
    // CRLF becomes LF, and tag and blank lines keep their leading spaces. Entry lines are trimmed
    // and resolved against the playlist address, and those whose address contains m3u8 get the hls
    // flag. Each URI-named attribute in any tag is rewritten except an empty one, an skd address
    // is kept, and no final newline is written.
    const std::string out = text_of(rewrite_remote_playlist(text, "https://cdn.example/show/ep/index.m3u8",
                                                            {}, std::nullopt, kBase, kToken));
    const std::string expected =
        "#EXTM3U\n#EXT-X-VERSION:3\n"
        "  #EXT-X-KEY:METHOD=AES-128,URI=\"" +
        proxy("https://cdn.example/show/ep/key.bin") +
        "\",IV=0x1\n"
        "   \n" +
        proxy("https://cdn.example/show/ep/seg1.ts") + "\n" +
        proxy("https://cdn.example/show/other/seg2.ts?x=1") + "\n" +
        proxy("https://cdn.example/show/ep/sub/variant.m3u8", true) + "\n" +
        proxy("https://cdn.example/show/ep/seg3.ts?list=a.m3u8", true) + "\n" + "#X-TWO:URI=\"" +
        proxy("https://cdn.example/show/ep/a.ts") + "\",X-ASSET-URI=\"" +
        proxy("https://cdn.example/show/ep/b.ts") + "\",EMPTY-URI=\"\"\n" +
        "#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"skd://key-id\"\n" + proxy("https://elsewhere.example/abs.ts");
    EXPECT_EQ(out, expected);
}

TEST(RemoteRewrite, CarriesHeadersAndByteShiftToEveryEntry) {
    const HeaderMap headers{{"Referer", "https://r/"}};
    // Headers and -1 reach both the line entry and the EXT-X-MAP URI, and init.mp4 gets no hls
    // flag.
    const std::string out = text_of(rewrite_remote_playlist(
        "#EXTM3U\na.ts\n#EXT-X-MAP:URI=\"init.mp4\"\n", "https://c/p/x.m3u8", headers, -1, kBase, kToken));
    EXPECT_EQ(out, "#EXTM3U\n" + proxy("https://c/p/a.ts", false, headers, -1) + "\n#EXT-X-MAP:URI=\"" +
                       proxy("https://c/p/init.mp4", false, headers, -1) + "\"");
}

// Entries are resolved as a browser resolves them: blanks and non-ASCII letters percent-encoded,
// backslashes read as slashes, hosts lower-cased, default ports dropped. An entry that resolves to no
// valid address is proxied as written.
TEST(RemoteRewrite, EntriesResolveByTheUrlStandard) {
    // The last entry has a blank in its host, so resolution fails and the entry text itself is
    // proxied.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"seg 1.ts", "https://cdn.example/show/ep/seg%201.ts"},
        {"第1集.ts", "https://cdn.example/show/ep/%E7%AC%AC1%E9%9B%86.ts"},
        {"sub\\seg.ts", "https://cdn.example/show/ep/sub/seg.ts"},
        {"HTTPS://CDN.Example:443/A.ts", "https://cdn.example/A.ts"},
        {"//other.example/a.ts", "https://other.example/a.ts"},
        {"?part=2", "https://cdn.example/show/ep/index.m3u8?part=2"},
        {"//exa mple.com/x.ts", "//exa mple.com/x.ts"},
    };
    for (const auto& [entry, resolved] : cases) {
        const std::string out = text_of(rewrite_remote_playlist("#EXTM3U\n" + std::string(entry),
                                                                "https://cdn.example/show/ep/index.m3u8", {},
                                                                std::nullopt, kBase, kToken));
        // The hls flag is derived from the resolved address, as the rewrite derives it.
        EXPECT_EQ(out, "#EXTM3U\n" + proxy(resolved, is_hls_url(resolved))) << entry;
    }
}

TEST(RemoteRewrite, LeavesTextAloneWithoutAnAbsolutePlaylistUrl) {
    const std::string text = "#EXTM3U\nseg1.ts\n";
    // "index.m3u8" has no scheme, so there is nothing to resolve against and the text returns
    // unchanged, final newline included.
    EXPECT_EQ(text_of(rewrite_remote_playlist(text, "index.m3u8", {}, std::nullopt, kBase, kToken)), text);
}

TEST(RemoteRewrite, DataEntriesStayAsWritten) {
    const std::string out =
        text_of(rewrite_remote_playlist("#EXTM3U\n#EXT-X-KEY:URI=\"data:text/plain;base64,AAAA\"",
                                        "https://c/x.m3u8", {}, std::nullopt, kBase, kToken));
    EXPECT_EQ(out, "#EXTM3U\n#EXT-X-KEY:URI=\"data:text/plain;base64,AAAA\"");
}

// Every entry comes out as an address carrying its whole location, so a short line in a playlist
// under a long folder grows thousands of times. The rewriting gives nothing once its text would pass
// the limit, whether the growth comes from many lines or from one line of attributes; the same
// playlists in a short folder come out whole. (The proxy's own test covers remote playlists.)
TEST(LocalRewrite, StopsAtTheLimit) {
    // Under the 4000-character folder each entry encodes a 4003-byte path, about 5,300 base64
    // characters. Either text then reaches roughly 75 million characters and must give nullopt;
    // under "/d" each entry encodes just "/d/a".
    std::string lines = "#EXTM3U\n";
    for (int i = 0; i < 14'000; ++i)
        lines += "a\n";
    std::string attributes = "#EXTM3U\n#EXT-X-PART:DURATION=1";
    for (int i = 0; i < 14'000; ++i)
        attributes += ",URI=\"a\"";
    const std::string long_folder = "/" + std::string(4000, 'd');
    for (const std::string* text : {&lines, &attributes}) {
        SCOPED_TRACE(text->substr(0, 40));
        EXPECT_EQ(rewrite_local_playlist(*text, long_folder, kBase, kToken, PathStyle::Posix), std::nullopt);
        auto whole = rewrite_local_playlist(*text, "/d", kBase, kToken, PathStyle::Posix);
        ASSERT_TRUE(whole.has_value());
        EXPECT_NE(whole->find("/file?p=" + support::base64url_encode(support::as_bytes("/d/a"))),
                  std::string::npos);
    }
}

TEST(LocalRewrite, EntriesBecomeFileUrlsInBothPathStyles) {
    // "%20" is decoded, the query dropped, and a backslash joins. "sub/index.m3u8" keeps its
    // forward slash and gets hls=1. Local addresses use /file?p= and carry no headers or byte
    // shift.
    const std::string windows = text_of(rewrite_local_playlist(
        "#EXTM3U\npart%201.ts?x=1\nsub/index.m3u8\n", "C:\\videos\\show", kBase, kToken, PathStyle::Windows));
    const std::string expected_windows =
        "#EXTM3U\n" + std::string(kBase) +
        "/file?p=" + support::base64url_encode(support::as_bytes("C:\\videos\\show\\part 1.ts")) +
        "&t=" + std::string(kToken) + "\n" + std::string(kBase) +
        "/file?p=" + support::base64url_encode(support::as_bytes("C:\\videos\\show\\sub/index.m3u8")) +
        "&t=" + std::string(kToken) + "&hls=1";
    EXPECT_EQ(windows, expected_windows);
    const std::string posix = text_of(rewrite_local_playlist("#EXTM3U\n#EXT-X-KEY:URI=\"k.key\"\nseg.ts",
                                                             "/dl/show", kBase, kToken, PathStyle::Posix));
    // The key URI inside the tag is rewritten as well as the line entry.
    EXPECT_EQ(posix, "#EXTM3U\n#EXT-X-KEY:URI=\"" + std::string(kBase) +
                         "/file?p=" + support::base64url_encode(support::as_bytes("/dl/show/k.key")) +
                         "&t=" + std::string(kToken) + "\"\n" + std::string(kBase) +
                         "/file?p=" + support::base64url_encode(support::as_bytes("/dl/show/seg.ts")) +
                         "&t=" + std::string(kToken));
}

TEST(JoinPlaylistPath, WindowsAndPosixRules) {
    struct Case {
        PathStyle style;
        std::string_view directory, entry, expected;
    };
    // On Windows a drive path replaces the folder, a root-relative entry goes to the drive root or
    // UNC share root, and "D:seg.ts" stays as written. %20 is decoded, %FF left, and query and
    // fragment dropped. On POSIX an absolute entry replaces the folder, and "/" joins without
    // doubling the slash.
    const Case cases[] = {
        {PathStyle::Windows, "C:\\videos\\show", "part%201.ts?x=1", "C:\\videos\\show\\part 1.ts"},
        {PathStyle::Windows, "C:\\videos\\show", "D:\\other\\seg.ts", "D:\\other\\seg.ts"},
        {PathStyle::Windows, "C:\\videos\\show", "/seg.ts", "C:/seg.ts"},
        {PathStyle::Windows, "C:\\videos\\show", "D:seg.ts", "D:seg.ts"},
        {PathStyle::Windows, "\\\\server\\share\\show", "\\seg.ts", "\\\\server\\share\\seg.ts"},
        {PathStyle::Windows, "C:\\v", "bad%FF.ts#frag", "C:\\v\\bad%FF.ts"},
        {PathStyle::Posix, "/dl/show", "part%201.ts", "/dl/show/part 1.ts"},
        {PathStyle::Posix, "/dl/show", "/abs/seg.ts", "/abs/seg.ts"},
        {PathStyle::Posix, "/", "seg.ts", "/seg.ts"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(join_playlist_path(c.directory, c.entry, c.style), c.expected) << c.entry;
}

TEST(ParentPath, RootsHaveNone) {
    // A file in a drive root has that root, backslash kept, as parent. A drive root, a UNC share
    // and an empty path have none and give "/".
    EXPECT_EQ(parent_path("C:\\videos\\a.m3u8", PathStyle::Windows), "C:\\videos");
    EXPECT_EQ(parent_path("C:\\a.m3u8", PathStyle::Windows), "C:\\");
    EXPECT_EQ(parent_path("C:\\", PathStyle::Windows), "/");
    EXPECT_EQ(parent_path("\\\\server\\share", PathStyle::Windows), "/");
    EXPECT_EQ(parent_path("/dl/a.m3u8", PathStyle::Posix), "/dl");
    EXPECT_EQ(parent_path("/a.m3u8", PathStyle::Posix), "/");
    EXPECT_EQ(parent_path("", PathStyle::Posix), "/");
}

}  // namespace
}  // namespace zephra_desktop::media
