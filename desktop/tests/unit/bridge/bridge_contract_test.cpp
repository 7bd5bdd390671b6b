#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "support/contract_commands.h"
#include "support/json.h"

namespace zephra_desktop::bridge {
namespace {

using Methods = std::vector<std::string>;

TEST(Contract, CompiledDocumentHoldsEveryPluginCommandAndEventInOrder) {
    const Contract& contract = desktop_contract();
    EXPECT_EQ(contract.sdkBuild, 1u);
    EXPECT_EQ(contract.protocol, 1u);
    const std::map<std::string, std::uint32_t> capabilities{
        {"window", 1}, {"windowMemory", 2}, {"localProxy", 1}, {"offlineDownloads", 1}, {"bootRecovery", 1}};
    EXPECT_EQ(contract.capabilities, capabilities);

    const std::map<std::string, Methods> plugins{
        {"NativeNetwork",
         {"request", "pendingAttributionCode", "acknowledgeAttributionCode", "getCachedAppConfig",
          "failoverNode", "prepareAssetBundle", "setAuthorization", "clearAuthorization", "debugLog",
          "getDiagnosticLogs", "syncNativeAppearanceMode", "setForceLightSystemBars"}},
        {"LocalProxy", {"start", "stop", "prepareCastUrl", "checkImageCache", "publishPlaylist"}},
        {"SystemControl",
         {"getBrightness", "setBrightness", "setKeepAwake", "getVolume", "setVolume", "launchReady"}},
        {"StorageInfo", {"getInfo", "getCacheInfo", "clearCache"}},
        {"Orientation", {"setFullscreen"}},
        {"Navigation", {"configureTabs", "setActiveTab", "setTabBarVisible", "setPlaybackUserAgent"}},
        {"SystemBars", {"hide", "show", "setStyle", "setAnimation"}},
        {"Haptics",
         {"impact", "notification", "vibrate", "selectionStart", "selectionChanged", "selectionEnd"}},
        {"Router",
         {"prepare", "commit", "cancel", "edgePopReady", "edgePopCancelReady", "setEdgePanEnabled",
          "setFullPanEnabled", "setFullPanBlockRects"}},
        {"Filesystem",
         {"readFile", "writeFile", "deleteFile", "mkdir", "rmdir", "readdir", "getUri", "stat"}},
        {"CapacitorDownloader",
         {"download", "pause", "resume", "stop", "checkStatus", "getFileInfo", "removeAllListeners",
          "getPluginVersion"}},
        {"CapacitorHttp", {"request", "get", "post", "put", "patch", "delete"}},
    };
    EXPECT_EQ(contract.plugins, plugins);
    std::size_t method_count = 0;
    for (const auto& [name, methods] : contract.plugins)
        method_count += methods.size();
    EXPECT_EQ(contract.plugins.size(), 12u);
    EXPECT_EQ(method_count, 71u);

    const Methods& commands = testing::kContractCommands;
    EXPECT_EQ(contract.commands, commands);
    const Methods& events = testing::kContractEvents;
    EXPECT_EQ(contract.events, events);
}

TEST(Contract, DocumentKeepsItsMemberOrderAndEndsWithALineFeed) {
    auto parsed = support::json::parse(contract_document());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    std::vector<std::string> names;
    for (const auto& [name, value] : parsed->members)
        names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"sdkBuild", "protocol", "capabilities", "plugins", "commands",
                                               "events", "handlers"}));
    // Document order is what the maps' byte order hides: check it on the raw members.
    const auto& capabilities = parsed->members[2].second.members;
    ASSERT_EQ(capabilities.size(), 5u);
    EXPECT_EQ(capabilities.front().first, "window");
    EXPECT_EQ(capabilities.back().first, "bootRecovery");
    const auto& plugins = parsed->members[3].second.members;
    ASSERT_EQ(plugins.size(), 12u);
    EXPECT_EQ(plugins.front().first, "NativeNetwork");
    EXPECT_EQ(plugins.back().first, "CapacitorHttp");
    // Two-space pretty printing.
    EXPECT_EQ(contract_document().substr(0, 17), "{\n  \"sdkBuild\": 1");
    EXPECT_EQ(contract_document().back(), '\n');
}

TEST(Contract, LookupIsExactAndCaseSensitive) {
    const Contract& contract = desktop_contract();
    struct Case {
        std::string_view plugin;
        std::string_view method;
        bool allowed;
    };
    const Case cases[] = {
        {"Router", "setFullPanBlockRects", true},
        {"CapacitorHttp", "delete", true},
        {"SystemControl", "launchReady", true},
        {"router", "prepare", false},
        {"Router", "Prepare", false},
        {"Router", "prepare ", false},
        {"Router", "", false},
        {"Rou", "prepare", false},
        {"Haptics", "request", false},
        {"Unknown", "request", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(contract.allows(c.plugin, c.method), c.allowed) << c.plugin << "." << c.method;
    }
}

TEST(Contract, FirstUseFromManyThreadsSharesOneValue) {
    std::vector<const Contract*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &desktop_contract(); });
    }
    for (auto& thread : threads)
        thread.join();
    for (const Contract* contract : seen) {
        ASSERT_EQ(contract, seen.front());
        EXPECT_EQ(contract->commands.size(), 21u);
    }
}

constexpr std::string_view kMinimal =
    R"({"sdkBuild":1,"protocol":1,"capabilities":{},"plugins":{},"commands":[],"events":[]})";

TEST(Contract, ParserSkipsUnknownMembersAndLetsAMapRepeatANameLaterWins) {
    auto contract = parse_contract(
        R"({"handlers":[1,{"x":null}],"sdkBuild":7,"protocol":4294967295,"capabilities":{"a":1,"a":3},)"
        R"("plugins":{"P":["m","n"],"P":["o"]},"commands":["c"],"events":["e"],"extra":"anything"})"
        " \t\r\n");
    ASSERT_TRUE(contract.has_value()) << contract.error();
    EXPECT_EQ(contract->sdkBuild, 7u);
    EXPECT_EQ(contract->protocol, 4294967295u);
    EXPECT_EQ(contract->capabilities, (std::map<std::string, std::uint32_t>{{"a", 3}}));
    EXPECT_EQ(contract->plugins, (std::map<std::string, Methods>{{"P", {"o"}}}));
    EXPECT_EQ(contract->commands, Methods{"c"});
    EXPECT_EQ(contract->events, Methods{"e"});
    EXPECT_TRUE(parse_contract(kMinimal).has_value());
}

TEST(Contract, ParserRefusesDocumentsOfTheWrongShape) {
    struct Case {
        std::string text;
        std::string_view error_part;
    };
    auto replace = [](std::string_view from, std::string_view to) {
        std::string text(kMinimal);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    const Case cases[] = {
        {"[]", "expected struct Contract"},
        {replace(R"("events":[])", R"("other":[])"), "missing field `events`"},
        {replace(R"("protocol":1,)", ""), "missing field `protocol`"},
        {replace(R"("sdkBuild":1,)", R"("sdkBuild":1,"sdkBuild":1,)"), "duplicate field `sdkBuild`"},
        {replace(R"("sdkBuild":1)", R"("sdkBuild":-1)"), "invalid"},
        {replace(R"("sdkBuild":1)", R"("sdkBuild":4294967296)"), "invalid"},
        {replace(R"("protocol":1)", R"("protocol":1.0)"), "invalid type"},
        {replace(R"("protocol":1)", R"("protocol":"1")"), "invalid type"},
        {replace(R"("capabilities":{})", R"("capabilities":{"a":-1})"), "invalid"},
        {replace(R"("capabilities":{})", R"("capabilities":[])"), "invalid type"},
        {replace(R"("plugins":{})", R"("plugins":{"P":"m"})"), "invalid type"},
        {replace(R"("plugins":{})", R"("plugins":{"P":[1]})"), "invalid type"},
        {replace(R"("commands":[])", R"("commands":{})"), "invalid type"},
        {replace(R"("events":[])", R"("events":[null])"), "invalid type"},
        {std::string(kMinimal) + " x", "trailing characters"},
        {std::string(kMinimal) + "\f", "trailing characters"},
        {"", "EOF while parsing"},
    };
    for (const Case& c : cases) {
        auto contract = parse_contract(c.text);
        ASSERT_FALSE(contract.has_value()) << c.text;
        EXPECT_NE(contract.error().find(c.error_part), std::string::npos)
            << c.text << " -> " << contract.error();
    }
}

}  // namespace
}  // namespace zephra_desktop::bridge
