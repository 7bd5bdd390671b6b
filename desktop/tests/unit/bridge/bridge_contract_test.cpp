/*
 * Checks the compiled bridge contract document and its parser. The first tests read the built-in
 * document through document() and contract_document(): its numbers and capabilities, its member
 * order and formatting, and that concurrent first use yields one shared object. Another test
 * builds an app through ShellFixture and probes Contract::allows with exact, near-miss and unknown
 * plugin/method pairs. The last two give parse_contract hand-written texts, showing which
 * deviations it tolerates and the error wording it gives for each refusal.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "support/json.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::bridge {
namespace {

TEST(Contract, CompiledDocumentHoldsTheCapabilities) {
    const ContractDocument& contract = document();
    EXPECT_EQ(contract.sdkBuild, 1u);
    EXPECT_EQ(contract.protocol, 1u);
    // std::map compares by content, so this checks names and versions but not the order the
    // document lists them in.
    const std::map<std::string, std::uint32_t> capabilities{
        {"window", 1}, {"windowMemory", 2}, {"localProxy", 1}, {"offlineDownloads", 1}, {"bootRecovery", 1}};
    EXPECT_EQ(contract.capabilities, capabilities);
}

TEST(Contract, DocumentKeepsItsMemberOrderAndEndsWithALineFeed) {
    auto parsed = support::json::parse(contract_document());
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    std::vector<std::string> names;
    // support::json::parse keeps members as an ordered list of name/value pairs, so names comes
    // out in the document's own order.
    for (const auto& [name, value] : parsed->members)
        names.push_back(name);
    // Commands, plugins and events are not written here: the rows say them.
    EXPECT_EQ(names, (std::vector<std::string>{"sdkBuild", "protocol", "capabilities"}));
    // Document order is what the maps' byte order hides: check it on the raw members.
    const auto& capabilities = parsed->members[2].second.members;
    // members[2] is capabilities only because the names check above found it third.
    ASSERT_EQ(capabilities.size(), 5u);
    EXPECT_EQ(capabilities.front().first, "window");
    EXPECT_EQ(capabilities.back().first, "bootRecovery");
    // Two-space pretty printing.
    EXPECT_EQ(contract_document().substr(0, 17), "{\n  \"sdkBuild\": 1");
    EXPECT_EQ(contract_document().back(), '\n');
}

TEST(Contract, LookupIsExactAndCaseSensitive) {
    zephra_desktop::testing::ShellFixture shell;
    const Contract& contract = shell.make_app().contract();
    struct Case {
        std::string_view plugin;
        std::string_view method;
        bool allowed;
    };
    // Near misses cover a lowercase plugin, an uppercase method, a trailing space, an empty method
    // and a prefix of a plugin name; Haptics and Unknown must be refused.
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

// Eight threads call document() at once; every recorded address must equal the first, showing that
// a single instance is shared.
TEST(Contract, FirstUseFromManyThreadsSharesOneValue) {
    std::vector<const ContractDocument*> seen(8, nullptr);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &document(); });
    }
    for (auto& thread : threads)
        thread.join();
    for (const ContractDocument* contract : seen) {
        ASSERT_EQ(contract, seen.front());
        EXPECT_EQ(contract->capabilities.size(), 5u);
    }
}

// Smallest accepted document: the three required members, with capabilities empty.
constexpr std::string_view kMinimal = R"({"sdkBuild":1,"protocol":1,"capabilities":{}})";

TEST(Contract, ParserSkipsUnknownMembersAndLetsAMapRepeatANameLaterWins) {
    // Unknown members of any type are skipped, 4294967295 (the largest uint32) fits protocol, the
    // repeated capability name a keeps its later value 3, and trailing space, tab, CR and LF are
    // accepted.
    auto contract = parse_contract(
        R"({"handlers":[1,{"x":null}],"sdkBuild":7,"protocol":4294967295,"capabilities":{"a":1,"a":3},)"
        R"("plugins":{"P":["m"]},"commands":["c"],"events":["e"],"extra":"anything"})"
        " \t\r\n");
    ASSERT_TRUE(contract.has_value()) << contract.error();
    EXPECT_EQ(contract->sdkBuild, 7u);
    EXPECT_EQ(contract->protocol, 4294967295u);
    EXPECT_EQ(contract->capabilities, (std::map<std::string, std::uint32_t>{{"a", 3}}));
    EXPECT_TRUE(parse_contract(kMinimal).has_value());
}

TEST(Contract, ParserRefusesDocumentsOfTheWrongShape) {
    struct Case {
        std::string text;
        std::string_view error_part;
    };
    // Edits one substring of kMinimal; from must occur in it, because replace throws out_of_range
    // when given npos as the position.
    auto replace = [](std::string_view from, std::string_view to) {
        std::string text(kMinimal);
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Refusals cover a non-object, a missing or duplicated required member, numbers outside uint32
    // (negative, 2^32), non-integer or string numbers, wrong capability types, trailing text, a
    // form feed (not taken as whitespace) and empty input.
    const Case cases[] = {
        {"[]", "expected struct ContractDocument"},
        {replace(R"("capabilities":{})", R"("other":{})"), "missing field `capabilities`"},
        {replace(R"("protocol":1,)", ""), "missing field `protocol`"},
        {replace(R"("sdkBuild":1,)", R"("sdkBuild":1,"sdkBuild":1,)"), "duplicate field `sdkBuild`"},
        {replace(R"("sdkBuild":1)", R"("sdkBuild":-1)"), "invalid"},
        {replace(R"("sdkBuild":1)", R"("sdkBuild":4294967296)"), "invalid"},
        {replace(R"("protocol":1)", R"("protocol":1.0)"), "invalid type"},
        {replace(R"("protocol":1)", R"("protocol":"1")"), "invalid type"},
        {replace(R"("capabilities":{})", R"("capabilities":{"a":-1})"), "invalid"},
        {replace(R"("capabilities":{})", R"("capabilities":[])"), "invalid type"},
        {replace(R"("capabilities":{})", R"("capabilities":{"a":null})"), "invalid type"},
        {std::string(kMinimal) + " x", "trailing characters"},
        {std::string(kMinimal) + "\f", "trailing characters"},
        {"", "EOF while parsing"},
    };
    for (const Case& c : cases) {
        auto contract = parse_contract(c.text);
        ASSERT_FALSE(contract.has_value()) << c.text;
        // Only a fragment of the message is matched, so the rest of its wording is left free.
        EXPECT_NE(contract.error().find(c.error_part), std::string::npos)
            << c.text << " -> " << contract.error();
    }
}

}  // namespace
}  // namespace zephra_desktop::bridge
