/*
 * Drives the local proxy plugin by method name through a fixture whose folders live in a temporary
 * directory. The tests check the answers and errors of start, stop, prepareCastUrl,
 * checkImageCache and publishPlaylist. The shared ProxyContext holds the running server, so each
 * test reads it after a call to see whether that call started the server.
 */
#include "media/local_proxy_plugin.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fixed_folders.h"
#include "support/plugin_call.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace zephra_desktop::media {
namespace {

namespace fs = std::filesystem;

class LocalProxyPlugin : public ::testing::Test {
  protected:
    // Every call shares one context and its dependencies, so a server started by one call is still
    // running for the next.
    std::expected<Json, std::string> call(std::string_view method, Json options = Json::object()) {
        return local_proxy_call(context_, deps_, testing::plugin_call(), method, options);
    }
    // After recording a failure, it returns an empty Json so the test can go on.
    Json publish(Json options) {
        auto answer = call("publishPlaylist", std::move(options));
        EXPECT_TRUE(answer.has_value()) << answer.error();
        return answer.value_or(Json());
    }

    testing::TempDir dir_;
    support::ProgramFacts facts_ = testing::test_facts(testing::local_folders(dir_.path()));
    // The page's files and the program's state are outside these tests.
    ProxyDeps deps_{facts_, FileAccess{}, ProxyLimits{}};
    ProxyContext context_{user_agent::new_playback_user_agent(), std::nullopt};
};

TEST_F(LocalProxyPlugin, StartReportsTheRunningServerUntilStopped) {
    auto first = call("start");
    ASSERT_TRUE(first.has_value()) << first.error();
    // A second start reuses the running server and answers identically; starting also creates the
    // image cache folder.
    EXPECT_EQ((*first)["token"].get<std::string>().size(), 32u);
    EXPECT_EQ((*first)["base"], "http://127.0.0.1:" + std::to_string((*first)["port"].get<int>()));
    EXPECT_EQ(*call("start"), *first);
    EXPECT_TRUE(fs::is_directory(dir_ / "Velune" / "images"));
    // Stopping twice is allowed; a later start draws a new token.
    EXPECT_EQ(*call("stop"), Json::object());
    EXPECT_EQ(*call("stop"), Json::object());
    auto second = call("start");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE((*second)["token"], (*first)["token"]);
}

TEST_F(LocalProxyPlugin, FailedStartLeavesNothingBehind) {
    // A plain file where the program's folder goes makes the cache folder fail, and the failed
    // start must leave no server running.
    std::ofstream(dir_ / "Velune") << "a file where the folder goes";
    auto answer = call("start");
    ASSERT_FALSE(answer.has_value());
    EXPECT_TRUE(answer.error().starts_with("failed to create image cache directory: ")) << answer.error();
    EXPECT_FALSE(context_.running().has_value());
}

TEST_F(LocalProxyPlugin, PrepareCastUrlStartsTheProxy) {
    // A url that is not a string is refused before anything starts.
    EXPECT_EQ(call("prepareCastUrl", {{"url", 42}}).error(), "missing proxy URL");
    EXPECT_FALSE(context_.running().has_value());
    auto answer =
        call("prepareCastUrl", {{"url", "https://c/x/INDEX.M3U8"}, {"headers", {{"Referer", "r"}}}});
    ASSERT_TRUE(answer.has_value());
    const auto running = context_.running();
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ((*answer)["base"], running->base_url);
    EXPECT_EQ((*answer)["url"], proxied_url(running->base_url, running->token, "https://c/x/INDEX.M3U8",
                                            {{"Referer", "r"}}, true, std::nullopt));
    EXPECT_TRUE(call("prepareCastUrl", {{"url", ""}}).has_value());
}

TEST_F(LocalProxyPlugin, HeadersOptionIsAllTextsOrNothingWithoutFramingHeaders) {
    // One non-text value or a non-object drops the whole map, not just the bad entry; framing
    // headers are removed whatever their case.
    EXPECT_EQ(headers_option(Json{{"headers", {{"A", "1"}, {"B", 2}}}}), HeaderMap{});
    EXPECT_EQ(headers_option(Json{{"headers", Json::array({"A"})}}), HeaderMap{});
    EXPECT_EQ(headers_option(Json{{"headers",
                                   {{"A", "1"},
                                    {"Content-Length", "5"},
                                    {"host", "evil"},
                                    {"Transfer-Encoding", "chunked"},
                                    {"Connection", "close"}}}}),
              (HeaderMap{{"A", "1"}}));
}

TEST_F(LocalProxyPlugin, CheckImageCacheNeverStartsTheProxy) {
    EXPECT_EQ(call("checkImageCache").error(), "missing image URL");
    // Memory wins over disk, and clearing memory falls back to the disk copy; no status check
    // starts the server.
    EXPECT_EQ(*call("checkImageCache", {{"url", "https://i/a.png"}}), Json({{"status", "none"}}));
    EXPECT_FALSE(context_.running().has_value());
    const auto caches = context_.image_caches(deps_);
    const std::string key =
        proxy_cache_key("https://i/a.png", {}, user_agent::playback_user_agent(context_.playback_agent()));
    std::ofstream(image_cache_file(caches->dir, key)) << "png";
    EXPECT_EQ(*call("checkImageCache", {{"url", "https://i/a.png"}}), Json({{"status", "disk"}}));
    caches->memory->store(key, {"image/png", std::make_shared<const support::Bytes>(3, 0)});
    EXPECT_EQ(*call("checkImageCache", {{"url", "https://i/a.png"}}), Json({{"status", "memory"}}));
    context_.clear_memory_images();
    EXPECT_EQ(*call("checkImageCache", {{"url", "https://i/a.png"}}), Json({{"status", "disk"}}));
}

TEST_F(LocalProxyPlugin, PublishPlaylistChecksItsOptionsInOrder) {
    struct Case {
        Json options;
        std::string error;
    };
    // 8 bytes of header plus kPlaylistLimit minus 7 is one byte over the limit.
    const std::string big = "#EXTM3U\n" + std::string(kPlaylistLimit - 7, '#');
    // Content is checked first: it must be present, start with a case-sensitive #EXTM3U and fit
    // the size limit. Then the base URL must be present and absolute, and none of these failures
    // starts the server.
    const Case cases[] = {
        {Json::object(), "missing playlist content"},
        {{{"content", "#EXTM3"}}, "invalid playlist content"},
        {{{"content", "#extm3u\n"}}, "invalid playlist content"},
        {{{"content", big}}, "invalid playlist content"},
        {{{"content", "#EXTM3U"}}, "missing playlist base URL"},
        {{{"content", "#EXTM3U"}, {"baseUrl", "/path/x.m3u8"}},
         "invalid playlist base URL: relative URL without a base"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(call("publishPlaylist", c.options).error(), c.error) << c.options.dump().substr(0, 60);
    EXPECT_FALSE(context_.running().has_value());
    // 11 leading bytes plus kPlaylistLimit minus 11 is exactly the limit, which passes, as does
    // whitespace before #EXTM3U.
    const Json ok = publish({{"content", "\n  #EXTM3U\n" + std::string(kPlaylistLimit - 11, '#')},
                             {"baseUrl", "https://c/x.m3u8"}});
    const auto running = context_.running();
    ASSERT_TRUE(running.has_value());
    EXPECT_TRUE(ok["url"].get<std::string>().starts_with(running->base_url + "/playlist?id="));
    EXPECT_TRUE(ok["url"].get<std::string>().ends_with("&t=" + running->token));
}

}  // namespace
}  // namespace zephra_desktop::media
