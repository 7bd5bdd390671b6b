/*
 * Tests the custom-scheme handler, which serves two routes. Names under /__desktop_fonts/ are read
 * from the fonts folder next to the executable, and every other path is looked up in the resource
 * pack held by a shared slot. Each request goes through a Capture responder that counts answers,
 * so every test also checks that the handler answers exactly once, including on a miss. The
 * fixture writes two font files up front. The pack exists only after load_pack, so a test can
 * compare the pack route before and after loading.
 */
#include "shell/scheme.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace zephra_desktop::scheme {
namespace {

namespace fs = std::filesystem;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Keeps the last response and counts respond calls, so a handler that answered twice or never
// would fail the check in request.
struct Capture : platform::SchemeResponder {
    int answers = 0;
    platform::SchemeResponse response;
    void respond(platform::SchemeResponse r) override {
        ++answers;
        response = std::move(r);
    }
};

class SchemeTest : public ::testing::Test {
  protected:
    SchemeTest() {
        fs::create_directories(dir / "bin" / "fonts");
        std::ofstream(dir / "bin" / "fonts" / "font.css", std::ios::binary) << "@font-face{font-family:han}";
        std::ofstream(dir / "bin" / "fonts" / "han-001.woff2", std::ios::binary) << "wOF2";
    }

    // The pack is moved into the slot while the slot's unique lock is held. This is the same slot
    // object that request hands to the handler.
    void load_pack() {
        archive::PakArchive pack;
        pack.entries.emplace("index.html", archive::PackEntry{"text/html", support::to_bytes("<html>")});
        pack.entries.emplace("assets/app.js",
                             archive::PackEntry{"text/javascript", support::to_bytes("run()")});
        std::unique_lock lock(slot.lock);
        slot.pack = std::move(pack);
    }

    platform::SchemeResponse request(std::string method, std::string path) {
        Capture capture;
        platform::SchemeRequest request{std::move(method), "zephra://localhost" + path, std::move(path)};
        handle_scheme_request(slot, executable, request, capture);
        EXPECT_EQ(capture.answers, 1);
        return capture.response;
    }

    testing::TempDir dir;
    // Fonts are found beside this executable path. dir/bin/velune_desktop puts them in
    // dir/bin/fonts, where the constructor writes them.
    std::expected<fs::path, std::string> executable = dir / "bin" / "velune_desktop";
    ResourcePackSlot slot;
};

// A pack miss always carries this single header, while a font miss carries none, as RoutesTable
// checks for each case.
const Headers kNotFoundHeaders{{"content-type", "text/plain; charset=utf-8"}};

TEST_F(SchemeTest, FontRouteAnswersGetAndHeadWithItsHeaders) {
    const std::string css = "@font-face{font-family:han}";
    // Headers are compared as an ordered list, so order matters. The content-length is the file
    // size: the CSS text is 27 bytes, giving "27".
    const Headers headers{{"content-type", "text/css; charset=utf-8"},
                          {"content-length", std::to_string(css.size())},
                          {"cache-control", "no-cache"},
                          {"access-control-allow-origin", "*"},
                          {"x-content-type-options", "nosniff"}};
    auto get = request("GET", "/__desktop_fonts/font.css");
    EXPECT_EQ(get.status, 200);
    EXPECT_EQ(get.headers, headers);
    EXPECT_EQ(support::as_text(get.body), css);
    // HEAD: the same headers, the full length, no body.
    auto head = request("HEAD", "/__desktop_fonts/font.css");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, headers);
    EXPECT_TRUE(head.body.empty());
    // Only the type is checked here: for a .woff2 name, the first header is font/woff2.
    auto font = request("GET", "/__desktop_fonts/han-001.woff2");
    EXPECT_EQ(font.headers.at(0).second, "font/woff2");
}

TEST_F(SchemeTest, RoutesTable) {
    load_pack();
    struct Case {
        std::string method;
        std::string path;
        int status;
        std::string body;
    };
    const Case cases[] = {
        // Font route: any other method, name or missing file is the font miss, even with a pack loaded.
        {"POST", "/__desktop_fonts/font.css", 404, "installed font not found"},
        {"GET", "/__desktop_fonts/han-002.woff2", 404, "installed font not found"},
        {"GET", "/__desktop_fonts/index.html", 404, "installed font not found"},
        {"GET", "/__desktop_fonts/", 404, "installed font not found"},
        // Paths that only resemble the prefix go to the pack.
        {"GET", "/__desktop_fonts", 200, "<html>"},
        {"GET", "/__desktop_fontz/font.css", 404, "resource not found"},
        // Pack route: any method, normalised paths, the index fallback.
        {"GET", "/index.html", 200, "<html>"},
        {"POST", "/index.html", 200, "<html>"},
        {"HEAD", "/assets/app.js", 200, "run()"},
        {"GET", "/./assets//app.js", 200, "run()"},
        {"GET", "/", 200, "<html>"},
        {"GET", "", 200, "<html>"},
        {"GET", "/assets/missing.js", 404, "resource not found"},
    };
    for (const Case& c : cases) {
        auto response = request(c.method, c.path);
        EXPECT_EQ(response.status, c.status) << c.method << " " << c.path;
        EXPECT_EQ(support::as_text(response.body), c.body) << c.method << " " << c.path;
        // Headers are checked only on misses, because the two kinds of miss differ: the font miss
        // carries no headers, the pack miss carries one.
        if (c.body == "installed font not found") {
            EXPECT_TRUE(response.headers.empty()) << c.path;
        }
        if (c.body == "resource not found") {
            EXPECT_EQ(response.headers, kNotFoundHeaders) << c.path;
        }
    }
}

TEST_F(SchemeTest, PackRouteBeforeAndAfterThePackIsLoaded) {
    // With no pack loaded, the pack route still answers exactly once, with the ordinary pack miss.
    auto before = request("GET", "/index.html");
    EXPECT_EQ(before.status, 404);
    EXPECT_EQ(before.headers, kNotFoundHeaders);
    EXPECT_EQ(support::as_text(before.body), "resource not found");

    load_pack();
    auto after = request("GET", "/index.html");
    EXPECT_EQ(after.status, 200);
    // Pack responses take their content-type from the entry and send no-store, unlike the no-cache
    // of the font route.
    EXPECT_EQ(after.headers, (Headers{{"content-type", "text/html"},
                                      {"cache-control", "no-store"},
                                      {"access-control-allow-origin", "*"}}));
    EXPECT_EQ(support::as_text(after.body), "<html>");
}

TEST_F(SchemeTest, FontsFolderIsReadAnewOnEveryRequest) {
    // The first request misses, then the file is written. If the folder listing were cached from
    // the first request, the second would miss too.
    EXPECT_EQ(request("GET", "/__desktop_fonts/han-002.woff2").status, 404);
    std::ofstream(dir / "bin" / "fonts" / "han-002.woff2", std::ios::binary) << "late";
    EXPECT_EQ(support::as_text(request("GET", "/__desktop_fonts/han-002.woff2").body), "late");
}

}  // namespace
}  // namespace zephra_desktop::scheme
