// The plugin rows as the program joins them (plugins, downloads, media): one row per plugin the shell
// answers, each a plugin of the contract.
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "shell/commands.h"
#include "support/plugins_fixture.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::shell_plugins {
namespace {

using commands::find_plugin;
using commands::PluginRow;

// The rows of a running application; `shell` keeps what their handlers use.
std::vector<PluginRow> joined_rows(testing::ShellFixture& shell) {
    return commands::plugin_rows(shell.make_app());
}

TEST(PluginRegistry, EachRowIsAContractPluginOnceInNameOrderAndLookupIsExact) {
    testing::ShellFixture shell;
    const std::vector<PluginRow> joined = joined_rows(shell);
    const auto& contract = shell.app->contract().plugins;
    std::set<std::string> rows;
    std::string previous;
    for (const PluginRow& row : joined) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(contract.contains(std::string(row.name)));
        EXPECT_LT(previous, row.name);
        previous = std::string(row.name);
        EXPECT_TRUE(rows.insert(std::string(row.name)).second);
        EXPECT_EQ(find_plugin(joined, row.name), &row);
        // Each method once, with its handler; the contract lists them in row order.
        std::vector<std::string> methods;
        for (const auto& method : row.methods) {
            EXPECT_NE(method.handler, nullptr) << method.name;
            EXPECT_EQ(commands::find_method(row, method.name), &method) << method.name;
            methods.emplace_back(method.name);
        }
        EXPECT_EQ(std::set<std::string>(methods.begin(), methods.end()).size(), methods.size());
        EXPECT_EQ(methods, contract.at(std::string(row.name)));
        for (std::string_view name : {"", "Unknown", " "})
            EXPECT_EQ(commands::find_method(row, name), nullptr);
    }
    // Every plugin of the contract has its row.
    std::set<std::string> without_row;
    for (const auto& [plugin, methods] : contract) {
        if (!rows.contains(plugin))
            without_row.insert(plugin);
    }
    EXPECT_TRUE(without_row.empty());

    for (std::string_view name : {"nativenetwork", "NativeNetwork ", "", "Unknown"})
        EXPECT_EQ(find_plugin(joined, name), nullptr) << name;
}

// The plugin fixture, where every plugin method's test goes, serves each plugin and method the program
// serves, on the same pools.
TEST(PluginRegistry, ThePluginFixtureServesEveryPluginOfTheProgram) {
    testing::ShellFixture shell;
    const std::vector<PluginRow> program = joined_rows(shell);
    testing::PluginFixture f;
    const std::vector<PluginRow> fixture = f.rows();
    EXPECT_EQ(commands::contract_from_rows({}, fixture).plugins, shell.app->contract().plugins);
    for (const PluginRow& row : program) {
        const PluginRow* served = find_plugin(fixture, row.name);
        ASSERT_NE(served, nullptr) << row.name;
        EXPECT_EQ(served->runs_on, row.runs_on) << row.name;
    }
}

// Plugins that wait on the network (or on the API client's lock, held across it) or on files never
// take a thread of the fixed worker pool.
TEST(PluginRegistry, PluginsThatWaitRunOnTheBlockingPool) {
    testing::ShellFixture shell;
    for (const PluginRow& row : joined_rows(shell)) {
        const bool waits = row.name == "NativeNetwork" || row.name == "CapacitorHttp" ||
                           row.name == "CapacitorDownloader" || row.name == "Filesystem" ||
                           row.name == "StorageInfo" || row.name == "LocalProxy";
        EXPECT_EQ(row.runs_on, waits ? support::Pool::Blocking : support::Pool::Worker) << row.name;
    }
}

}  // namespace
}  // namespace zephra_desktop::shell_plugins
