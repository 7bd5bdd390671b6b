/*
 * Checks the manifest layer's address handling. parse_url splits text into scheme, userinfo, host,
 * port, path, query and fragment. is_local_page uses that split to decide whether a frame shows
 * the program's own page. Glob compiles shell-style patterns, and UrlPattern combines both to
 * match addresses against allowed patterns. Each test walks a table of cases through one entry
 * point and streams the input text on failure, so a broken row names itself.
 */
#include <gtest/gtest.h>

#include "manifest/command_authority.h"
#include "manifest/patterns.h"
#include "manifest/url.h"

namespace zephra_desktop::manifest {
namespace {

TEST(Url, ReadsSchemeHostAndPortStrictly) {
    struct Case {
        std::string_view text;
        std::string_view scheme;
        std::optional<std::string_view> userinfo;
        std::string_view host;
        std::optional<std::uint16_t> port;
        std::string_view path;
    };
    const auto none = std::nullopt;
    // Scheme and host are lower-cased while the path keeps its case. The last "@" ends userinfo,
    // so "a@b@evil" yields userinfo "a@b" and host "evil". A port equal to the scheme's default
    // (80 for http, 443 for https) is dropped, but zephra has none, so ":80" stays. An empty port
    // counts as none, and 05173 reads as 5173. Only http and https get "/" for an empty path;
    // zephra keeps "". A trailing dot stays, so "localhost." differs from "localhost".
    for (const Case& c : {
             Case{"zephra://localhost/index.html", "zephra", none, "localhost", none, "/index.html"},
             Case{"ZEPHRA://LOCALHOST/Index.html", "zephra", none, "localhost", none, "/Index.html"},
             Case{"zephra://localhost@evil/", "zephra", "localhost", "evil", none, "/"},
             Case{"zephra://a@b@evil/x", "zephra", "a@b", "evil", none, "/x"},
             Case{"zephra://localhost:80/", "zephra", none, "localhost", 80, "/"},
             Case{"zephra://localhost./", "zephra", none, "localhost.", none, "/"},
             Case{"zephra://localhost:/", "zephra", none, "localhost", none, "/"},
             Case{"zephra://localhost", "zephra", none, "localhost", none, ""},
             Case{"http://localhost:80/", "http", none, "localhost", none, "/"},
             Case{"https://example.com:443", "https", none, "example.com", none, "/"},
             Case{"https://example.com:80/", "https", none, "example.com", 80, "/"},
             Case{"http://localhost:05173/a", "http", none, "localhost", 5173, "/a"},
             Case{"http://[::1]:5173/", "http", none, "[::1]", 5173, "/"},
             Case{"http://localhost:5173?x=1#y", "http", none, "localhost", 5173, "/"},
             Case{"file:///tmp/a", "file", none, "", none, "/tmp/a"},
         }) {
        auto url = parse_url(c.text);
        ASSERT_TRUE(url.has_value()) << c.text << ": " << url.error();
        EXPECT_EQ(url->scheme, c.scheme) << c.text;
        EXPECT_TRUE(url->has_authority) << c.text;
        EXPECT_EQ(url->userinfo, c.userinfo) << c.text;
        EXPECT_EQ(url->host, c.host) << c.text;
        EXPECT_EQ(url->port, c.port) << c.text;
        EXPECT_EQ(url->path, c.path) << c.text;
    }

    // The query runs from the first "?" to the first "#", and the fragment from that "#" on, so a
    // later "?" or "#" stays inside.
    auto parts = parse_url("http://localhost:5173/p?a=1?b#frag#more");
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->query, "a=1?b");
    EXPECT_EQ(parts->fragment, "frag#more");
    // With no "//" there is no authority, and everything after the scheme's colon is the path.
    auto opaque = parse_url("about:blank");
    ASSERT_TRUE(opaque.has_value());
    EXPECT_FALSE(opaque->has_authority);
    EXPECT_EQ(opaque->path, "blank");
    // to_string rebuilds from the normalized parts: lower-cased scheme and host, default port 80
    // gone, "/" added as path. A non-default port, userinfo, query and fragment come back
    // unchanged.
    EXPECT_EQ(parse_url("HTTP://LocalHost:80")->to_string(), "http://localhost/");
    EXPECT_EQ(parse_url("zephra://u@h:1/p?q#f")->to_string(), "zephra://u@h:1/p?q#f");

    // Refused: empty or missing scheme, a scheme starting with a digit or holding a blank, blanks,
    // backslashes or angle brackets in the host, ports above 65535, non-digit or doubled ports,
    // broken bracketed hosts, and control characters in the path.
    for (std::string_view invalid :
         {"", "://x", "1http://x", "ht tp://x", "http://local host/", "http://localhost:65536/",
          "http://localhost:5x/", "http://localhost:5173:1/", "http://loc\\alhost/", "http://[::1/",
          "http://[::1]x/", "http://[::g]/", "http://exa<mple/", "http://\xc3\xa9.example/", "http://x/\t",
          "http://x/\x7f"}) {
        EXPECT_FALSE(parse_url(invalid).has_value()) << invalid;
    }
}

TEST(LocalPage, OnlyTheProgramsOwnOriginInTheTopFrame) {
    struct Case {
        std::string_view url;
        bool top_level;
        bool local;
    };
    // Only a top-level frame addressed as zephra with host localhost, no userinfo and no port
    // counts as local; case is ignored and any path or query passes. The same address in a
    // non-top-level frame is refused. Look-alikes fail: userinfo on either side of "@", any
    // explicit port, a trailing dot, loopback addresses, an encoded host (not decoded), an empty
    // host, no "//", backslashes, a longer scheme, http/https, and text that does not parse.
    for (const Case& c : {
             Case{"zephra://localhost/index.html", true, true},
             Case{"zephra://localhost/index.html?desktopWindow=player", true, true},
             Case{"zephra://localhost/__desktop_fonts/a.woff2", true, true},
             Case{"zephra://localhost", true, true},
             Case{"ZEPHRA://LocalHost/index.html", true, true},
             Case{"zephra://localhost:/index.html", true, true},
             Case{"zephra://localhost/index.html", false, false},
             Case{"zephra://localhost@evil/", true, false},
             Case{"zephra://evil@localhost/", true, false},
             Case{"zephra://localhost:80/", true, false},
             Case{"zephra://localhost:443/", true, false},
             Case{"zephra://localhost./", true, false},
             Case{"zephra://127.0.0.1/", true, false},
             Case{"zephra://[::1]/", true, false},
             Case{"zephra://local%68ost/", true, false},
             Case{"zephra:///index.html", true, false},
             Case{"zephra:localhost/index.html", true, false},
             Case{"zephra:\\\\localhost\\index.html", true, false},
             Case{"zephra-x://localhost/", true, false},
             Case{"http://localhost/", true, false},
             Case{"https://localhost/index.html", true, false},
             Case{"about:blank", true, false},
             Case{"", true, false},
         }) {
        // The page is given as a frame name, its address, and whether the frame is top-level.
        EXPECT_EQ(is_local_page({"main", std::string(c.url), c.top_level}), c.local)
            << c.url << " " << c.top_level;
    }
}

TEST(Glob, MatchesWildcardsAndLiteralsExactly) {
    struct Case {
        std::string_view pattern;
        std::string_view subject;
        bool matches;
    };
    // "*" matches any run, including "/" and nothing, and "?" matches exactly one character.
    // Brackets take a set or range, and "!" negates it. "\" makes the next character literal, and
    // a "]" right after "[" is a member. Matching is case-sensitive and must cover the whole
    // subject, so "main" fails on "main2" and "mai".
    for (const Case& c : {
             Case{"main", "main", true},
             Case{"main", "main2", false},
             Case{"main", "Main", false},
             Case{"main", "mai", false},
             Case{"player-*", "player-2", true},
             Case{"player-*", "player", false},
             Case{"*", "", true},
             Case{"*", "anything", true},
             Case{"a?c", "abc", true},
             Case{"a?c", "ac", false},
             Case{"[a-c]x", "bx", true},
             Case{"[a-c]x", "dx", false},
             Case{"[!a-c]x", "bx", false},
             Case{"[!a-c]x", "dx", true},
             Case{"[]]", "]", true},
             Case{"\\*", "*", true},
             Case{"\\*", "a", false},
             Case{"a*b*c", "aXbYbZc", true},
             Case{"a*b*c", "aXbYc!", false},
             Case{"a**", "a", true},
             Case{"http://*", "http://x/y", true},
             Case{"http://*", "https://x", false},
         }) {
        auto glob = Glob::compile(c.pattern);
        ASSERT_TRUE(glob.has_value()) << c.pattern << ": " << glob.error();
        EXPECT_EQ(glob->matches(c.subject), c.matches) << c.pattern << " ~ " << c.subject;
        // text() returns the pattern as written, not a normalized form.
        EXPECT_EQ(glob->text(), c.pattern);
    }
    // Compile fails on an unclosed bracket, a trailing backslash with nothing to escape, and a
    // reversed range.
    for (std::string_view invalid : {"[abc", "[!", "abc\\", "[z-a]"}) {
        EXPECT_FALSE(Glob::compile(invalid).has_value()) << invalid;
    }
}

TEST(UrlPattern, ComparesSchemeHostAndPortExactly) {
    struct Case {
        std::string_view pattern;
        std::string_view url;
        bool matches;
    };
    for (const Case& c : {
             Case{"http://localhost:5173/*", "http://localhost:5173/", true},
             Case{"http://localhost:5173/*", "http://localhost:5173", true},
             Case{"http://localhost:5173/*", "http://localhost:5173/a/b?c=d#e", true},
             Case{"http://localhost:5173/*", "HTTP://LOCALHOST:5173/x", true},
             Case{"http://localhost:5173/*", "http://localhost:05173/x", true},
             Case{"http://localhost:5173/*", "https://localhost:5173/", false},
             Case{"http://localhost:5173/*", "http://localhost:5174/", false},
             Case{"http://localhost:5173/*", "http://127.0.0.1:5173/", false},
             Case{"http://localhost:5173/*", "http://localhost/", false},
             Case{"http://localhost:5173/*", "http://localhost.:5173/", false},
             Case{"http://localhost:5173/*", "http://localhost:5173.evil/", false},
             Case{"http://localhost:5173/*", "http://u@localhost:5173/", false},
             Case{"http://localhost:5173/*", "ws://localhost:5173/", false},
             Case{"http://localhost:5173/*", "http://local%68ost:5173/", false},
             Case{"http://localhost:5173/*", "http:localhost:5173/", false},
             Case{"http://localhost:5173/", "http://localhost:5173/any/path?q", true},
             Case{"http://localhost:5173", "http://localhost:5173/any", true},
             Case{"https://example.com/app/*?mode=*", "https://example.com/app/x?mode=1", true},
             Case{"https://example.com/app/*?mode=*", "https://example.com/app/x?other=1", false},
             Case{"https://example.com/app/*?mode=*", "https://example.com/other", false},
             Case{"https://example.com/*", "https://example.com:443/", true},
             Case{"https://example.com/*", "https://example.com:8443/", false},
         }) {
        auto pattern = UrlPattern::compile(c.pattern);
        ASSERT_TRUE(pattern.has_value()) << c.pattern << ": " << pattern.error();
        EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " ~ " << c.url;
    }
    // Compile refuses wildcards in host or port, userinfo, a missing scheme or authority, and path
    // syntax such as ":id", "(a|b)" or "{x}".
    for (std::string_view invalid :
         {"http://*:5173/", "http://localhost:*/", "http://localhost/:id", "/relative",
          "http://user@localhost/", "localhost:5173", "http://localhost/(a|b)", "http://localhost/{x}"}) {
        EXPECT_FALSE(UrlPattern::compile(invalid).has_value()) << invalid;
    }
}

}  // namespace
}  // namespace zephra_desktop::manifest
