// The file plugins beside the media proxy in one application, over real HTTP on loopback: clearing the
// storage cache empties the proxy's image caches, and the proxy's "/file" route serves exactly the
// folders the file plugins expose.
#include "downloads/rows.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "media/hls.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/fake_upstream.h"
#include "support/http_client.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ShellFixture;

// A small PNG: signature, then enough bytes to be an image body.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, '\x42');

class StorageAndProxy : public ::testing::Test {
  protected:
    StorageAndProxy() {
        shell.make_app();
        shell.open_window("main");
        shell.open_window("player");
    }

    json call(const std::string& plugin, const std::string& method, json options = json::object()) {
        auto outcome = shell.platform.invoke("main", "desktop_plugin_call",
                                             {{"plugin", plugin}, {"method", method}, {"options", options}});
        EXPECT_TRUE(shell.settled(outcome)) << plugin << "." << method;
        EXPECT_TRUE(outcome->resolved) << plugin << "." << method << ": " << outcome->value.dump();
        return outcome->value;
    }

    struct Reply {
        long status = 0;
        std::string body;
    };
    Reply get(const std::string& url) {
        support::http::Request request;
        request.url = url;
        auto reply = client.fetch(request);
        EXPECT_TRUE(reply.has_value()) << url;
        if (!reply)
            return {};
        return {reply->head.status, std::string(support::as_text(reply->body))};
    }

    // The proxy's address of a file on this machine.
    std::string file_url(const json& proxy, const fs::path& path) {
        return proxy["base"].get<std::string>() +
               "/file?p=" + support::base64url_encode(support::as_bytes(path.string())) +
               "&t=" + proxy["token"].get<std::string>();
    }

    ShellFixture shell;
    support::http::HttpClient client;
};

// An image served once from upstream comes from memory afterwards; clearCache empties the caches, so
// the next request goes upstream again.
TEST_F(StorageAndProxy, ClearingTheCacheSendsTheNextImageRequestUpstream) {
    testing::FakeUpstream origin;
    origin.file("/cover.png", kPng, "image/png");
    const json proxy = call("LocalProxy", "start");
    const std::string url =
        media::proxied_url(proxy["base"].get<std::string>(), proxy["token"].get<std::string>(),
                           origin.url("/cover.png"), {}, false, std::nullopt) +
        "&img=1";
    const json check = {{"url", origin.url("/cover.png")}};

    for (int i = 0; i < 2; ++i) {
        const Reply reply = get(url);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, kPng);
    }
    EXPECT_EQ(origin.requests("/cover.png"), 1u);
    EXPECT_EQ(call("LocalProxy", "checkImageCache", check), json({{"status", "memory"}}));

    const json cleared = call("StorageInfo", "clearCache");
    EXPECT_EQ(cleared["cacheBytes"], 0) << cleared.dump();
    EXPECT_EQ(call("LocalProxy", "checkImageCache", check), json({{"status", "none"}}));

    const Reply again = get(url);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body, kPng);
    EXPECT_EQ(origin.requests("/cover.png"), 2u);
}

// "/file" serves what the file plugins expose (a directory name's folder, the download folder) and
// nothing else of the program's folders (the network state, the image cache, the packs).
TEST_F(StorageAndProxy, TheFileRouteServesTheExposedFoldersOnly) {
    const fs::path data = shell.data_root() / "Velune";
    const fs::path local = shell.local_root() / "Velune";
    const struct {
        fs::path path;
        bool served;
    } cases[] = {
        {data / "files" / "documents" / "show" / "a.mp4", true},
        {local / "files" / "cache" / "b.ts", true},
        {data / "downloads" / "demo" / "episode.mp4", true},
        {data / "desktop-network-state.json", false},
        {local / "images" / "0123.img", false},
        {shell.local_root() / "desktop-resources" / "state.json", false},
        {data / "files" / ".." / "desktop-network-state.json", false},
    };
    for (const auto& c : cases) {
        fs::create_directories(c.path.parent_path());
        ASSERT_TRUE(support::write_file_atomically(c.path, c.path.filename().string() + ".tmp",
                                                   support::as_bytes(c.path.filename().string())));
    }
    const json proxy = call("LocalProxy", "start");
    for (const auto& c : cases) {
        const Reply reply = get(file_url(proxy, c.path));
        if (c.served) {
            EXPECT_EQ(reply.status, 200) << c.path;
            EXPECT_EQ(reply.body, c.path.filename().string()) << c.path;
        } else {
            EXPECT_EQ(reply.status, 404) << c.path;
            EXPECT_EQ(reply.body, "file not found") << c.path;
        }
    }
}

}  // namespace
}  // namespace zephra_desktop::downloads
