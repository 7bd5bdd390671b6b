// The plugin-call body: contract check, dispatch by plugin name, error wrapping, launchReady by window.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "bridge/bridge.h"
#include "support/plugins_fixture.h"

namespace zephra_desktop {
namespace {

using shell_plugins::Json;
using testing::PluginFixture;
using namespace std::chrono_literals;

// Every method of every plugin the program serves, called with empty options: each reaches its own
// handler, which answers an object or refuses with its own text, never as an unknown method.
TEST(Dispatcher, EveryMethodRowReachesItsHandler) {
    PluginFixture f;
    // The methods that refuse empty options, with their refusal.
    const std::map<std::string, std::string> refusals = {
        {"CapacitorDownloader.download", "invalid download options: missing field `id`"},
        {"CapacitorDownloader.pause", "missing download id"},
        {"CapacitorDownloader.resume", "missing download id"},
        {"CapacitorDownloader.stop", "missing download id"},
        {"CapacitorDownloader.checkStatus", "missing download id"},
        // The empty path names the documents folder, which does not exist yet.
        {"CapacitorDownloader.getFileInfo",
         "failed to inspect download: No such file or directory (os error 2)"},
        {"CapacitorHttp.request", "missing HTTP URL"},
        {"CapacitorHttp.get", "missing HTTP URL"},
        {"CapacitorHttp.post", "missing HTTP URL"},
        {"CapacitorHttp.put", "missing HTTP URL"},
        {"CapacitorHttp.patch", "missing HTTP URL"},
        {"CapacitorHttp.delete", "missing HTTP URL"},
        {"Filesystem.readFile", "missing path"},
        {"Filesystem.writeFile", "missing path"},
        {"Filesystem.deleteFile", "missing path"},
        {"Filesystem.mkdir", "missing path"},
        {"Filesystem.rmdir", "missing path"},
        {"Filesystem.readdir", "missing path"},
        {"Filesystem.getUri", "missing path"},
        {"Filesystem.stat", "missing path"},
        {"LocalProxy.prepareCastUrl", "missing proxy URL"},
        {"LocalProxy.checkImageCache", "missing image URL"},
        {"LocalProxy.publishPlaylist", "missing playlist content"},
        {"NativeNetwork.prepareAssetBundle", "未配置资源包"},
    };
    std::size_t refused = 0;
    for (const auto& row : f.rows()) {
        const std::string plugin(row.name);
        for (const auto& method_row : row.methods) {
            const std::string method(method_row.name);
            SCOPED_TRACE(plugin + "." + method);
            auto answer = f.call(plugin, method, Json::object());
            const auto refusal = refusals.find(plugin + "." + method);
            if (refusal != refusals.end()) {
                ++refused;
                ASSERT_FALSE(answer);
                EXPECT_EQ(answer.error().code, "OPERATION_FAILED");
                EXPECT_EQ(answer.error().message, refusal->second);
            } else if (plugin == "NativeNetwork") {
                // Some methods fail without a service; none is refused as unknown.
                if (!answer) {
                    EXPECT_EQ(answer.error().code, "OPERATION_FAILED");
                    EXPECT_NE(answer.error().message.rfind("unsupported", 0), 0u) << answer.error().message;
                }
            } else {
                ASSERT_TRUE(answer) << answer.error().message;
                EXPECT_TRUE(answer->is_object());
            }
        }
    }
    EXPECT_EQ(refused, refusals.size()) << "a refusal above names a method no row has";
    // The NativeNetwork handler really ran: it answers the diagnostic log and the pending code.
    EXPECT_EQ(f.call("NativeNetwork", "getDiagnosticLogs", nullptr).value(), (Json{{"logs", Json::array()}}));
    EXPECT_EQ(f.call("NativeNetwork", "pendingAttributionCode", nullptr).value(), (Json{{"code", nullptr}}));
}

// The fixture serves the file plugins on its own folders: a page's write lands under the fixture's data
// root and a read from the other window's page gives it back.
TEST(Dispatcher, APageCallReachesTheFilePluginsInTheFixturesFolders) {
    PluginFixture f;
    const auto written = f.page_call("Filesystem", "writeFile",
                                     Json{{"path", "notes/a.txt"}, {"data", "hi"}, {"encoding", "utf8"}});
    ASSERT_TRUE(written.resolved) << written.value.dump();
    const auto file = f.dir.path() / "Velune" / "files" / "data" / "notes" / "a.txt";
    EXPECT_EQ(written.value, (Json{{"uri", "file://" + file.string()}}));
    const auto read =
        f.page_call("Filesystem", "readFile", Json{{"path", "notes/a.txt"}, {"encoding", "utf8"}}, "player");
    ASSERT_TRUE(read.resolved) << read.value.dump();
    EXPECT_EQ(read.value, (Json{{"data", "hi"}}));
}

// A pair the contract admits but no row answers fails the call; the program's contract is built from
// its rows, so this is only a guard.
TEST(Dispatcher, AContractPairWithoutARowFailsTheCall) {
    PluginFixture f;
    const auto rows = f.rows();
    bridge::Contract contract = commands::contract_from_rows({}, rows);
    contract.plugins["Bluetooth"] = {"scan"};
    contract.plugins["Router"].push_back("fly");
    struct Case {
        const char* plugin;
        const char* method;
        const char* message;
    };
    for (const Case& c : {Case{"Bluetooth", "scan", "unsupported desktop plugin Bluetooth"},
                          Case{"Router", "fly", "unsupported Router method fly"}}) {
        auto answer =
            commands::desktop_plugin_call(contract, commands::find_plugin(rows, c.plugin),
                                          testing::plugin_call(), c.plugin, c.method, Json::object());
        ASSERT_FALSE(answer) << c.plugin;
        EXPECT_EQ(answer.error().code, "OPERATION_FAILED");
        EXPECT_EQ(answer.error().message, c.message);
    }
}

TEST(Dispatcher, PairsOutsideTheContractAreRefusedBeforeAnyHandler) {
    struct Case {
        const char* plugin;
        const char* method;
    };
    const Case cases[] = {
        {"nativenetwork", "request"},       // letter case of the plugin
        {"SystemControl", "setkeepawake"},  // letter case of the method
        {"Navigation", "setActiveTab "},    // a trailing blank
        {"CapacitorHttp", "head"},          // not listed for the plugin
        {"Unknown", "x"},
        {"", ""},
    };
    for (const auto& c : cases) {
        PluginFixture f;
        auto answer = f.call(c.plugin, c.method, Json{{"enabled", true}});
        ASSERT_FALSE(answer) << c.plugin << "." << c.method;
        EXPECT_EQ(answer.error().code, "UNSUPPORTED_METHOD");
        EXPECT_EQ(answer.error().message,
                  std::string("unsupported desktop method ") + c.plugin + "." + c.method);
    }
    // The refused setkeepawake started nothing.
    PluginFixture f;
    (void)f.call("SystemControl", "setkeepawake", Json{{"enabled", true}});
    EXPECT_FALSE(f.keep_awake.enabled);
}

TEST(Dispatcher, HandlerErrorsPassThroughUnchanged) {
    PluginFixture f;
    struct Case {
        const char* plugin;
        const char* method;
        Json options;
        const char* message;
    };
    const Case cases[] = {
        {"CapacitorHttp", "get", Json::object(), "missing HTTP URL"},
        {"CapacitorHttp", "request", Json{{"url", "http://127.0.0.1:1/"}, {"method", "BAD METHOD"}},
         "invalid HTTP method: invalid HTTP method"},
        {"Navigation", "setPlaybackUserAgent", Json{{"userAgent", "a\nb"}},
         "invalid playback user agent: failed to parse header value"},
    };
    for (const auto& c : cases) {
        auto answer = f.call(c.plugin, c.method, c.options);
        ASSERT_FALSE(answer) << c.message;
        EXPECT_EQ(answer.error().code, "OPERATION_FAILED");
        EXPECT_EQ(answer.error().message, c.message);
    }
}

TEST(Dispatcher, NullOptionsReachTheHandler) {
    PluginFixture f;
    auto volume = f.call("SystemControl", "getVolume", nullptr);
    ASSERT_TRUE(volume);
    EXPECT_EQ(support::json::dump(*volume), R"({"value":1.0})");
    EXPECT_EQ(f.call("Haptics", "vibrate", nullptr).value(), Json::object());
    EXPECT_EQ(f.call("CapacitorHttp", "get", nullptr).error().message, "missing HTTP URL");
}

TEST(Dispatcher, MistypedOptionsCountAsTheirDefaults) {
    PluginFixture f;
    auto main = f.fake.fake_window("main");
    main->fullscreen = true;
    ASSERT_TRUE(f.call("Orientation", "setFullscreen", Json{{"fullscreen", 1}}));
    EXPECT_FALSE(main->fullscreen);
    ASSERT_TRUE(f.call("Orientation", "setFullscreen", Json{{"fullscreen", true}}));
    EXPECT_TRUE(main->fullscreen);

    ASSERT_TRUE(f.call("SystemControl", "setKeepAwake", Json{{"enabled", "true"}}));
    EXPECT_FALSE(f.keep_awake.enabled);

    ASSERT_TRUE(f.call("Navigation", "setPlaybackUserAgent", Json{{"userAgent", "Custom/1"}}));
    ASSERT_TRUE(f.call("Navigation", "setPlaybackUserAgent", Json{{"userAgent", 5}}));
    EXPECT_EQ(user_agent::playback_user_agent(*f.agent), user_agent::kDefaultPlaybackUserAgent);
}

TEST(Dispatcher, LaunchReadyEndsTheSplashOnlyFromTheMainWindow) {
    PluginFixture f;
    {
        std::lock_guard lock(f.launch_state.mutex);
        f.launch_state.shown_at = f.fake.clock.now();
    }
    f.fake.clock.advance(2s);

    auto from_player = f.call("SystemControl", "launchReady", Json::object(), "player");
    ASSERT_TRUE(from_player);
    EXPECT_EQ(*from_player, Json::object());
    EXPECT_FALSE(f.launch_state.web_ready);
    EXPECT_EQ(f.splash_threads.load(), 0);

    auto from_main = f.call("SystemControl", "launchReady", Json::object(), "main");
    ASSERT_TRUE(from_main);
    EXPECT_EQ(*from_main, Json::object());
    EXPECT_TRUE(f.launch_state.web_ready);
    EXPECT_EQ(f.splash_threads.load(), 1);
    // The dismissal reaches the main thread at once (the splash has been up for more than 1200 ms).
    ASSERT_TRUE(f.fake.wait_posted(1));
    f.fake.run_posted();
    EXPECT_TRUE(f.launch_state.dismissed);
}

// A page's call reaches its method with the window the program found for the calling page, never one
// the message names: the player page's Orientation.setFullscreen switches the player alone.
TEST(Dispatcher, APageCallActsOnTheWindowItCameFrom) {
    PluginFixture f;
    auto main = f.fake.fake_window("main");
    auto player = f.fake.fake_window("player");
    const auto outcome =
        f.page_call("Orientation", "setFullscreen", Json{{"fullscreen", true}, {"window", "main"}}, "player");
    ASSERT_TRUE(outcome.resolved) << outcome.value.dump();
    EXPECT_EQ(outcome.value, Json::object());
    f.fake.run_posted();
    EXPECT_TRUE(player->fullscreen);
    EXPECT_FALSE(main->fullscreen);

    // A pair outside the contract is refused on this path too, with the plugin call's error object.
    const auto refused = f.page_call("Orientation", "setfullscreen", Json::object(), "player");
    EXPECT_FALSE(refused.resolved);
    EXPECT_EQ(refused.value, (Json{{"code", "UNSUPPORTED_METHOD"},
                                   {"message", "unsupported desktop method Orientation.setfullscreen"}}));
}

}  // namespace
}  // namespace zephra_desktop
