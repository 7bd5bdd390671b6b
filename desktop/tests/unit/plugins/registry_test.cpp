// The plugin registry: one row per plugin the shell answers, each a plugin of the contract.
#include "plugins/registry.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "bridge/bridge.h"

namespace zephra_desktop::shell_plugins {
namespace {

TEST(PluginRegistry, EachRowIsAContractPluginOnceInNameOrderAndLookupIsExact) {
    const auto& contract = bridge::desktop_contract().plugins;
    std::set<std::string> rows;
    std::string previous;
    for (const PluginRow& row : plugin_registry()) {
        SCOPED_TRACE(std::string(row.name));
        EXPECT_TRUE(contract.contains(std::string(row.name)));
        EXPECT_LT(previous, row.name);
        previous = std::string(row.name);
        EXPECT_TRUE(rows.insert(std::string(row.name)).second);
        EXPECT_NE(row.handler, nullptr);
        EXPECT_EQ(find_plugin(row.name), &row);
    }
    // Every plugin of the contract has its row.
    std::set<std::string> without_row;
    for (const auto& [plugin, methods] : contract) {
        if (!rows.contains(plugin))
            without_row.insert(plugin);
    }
    EXPECT_TRUE(without_row.empty());

    for (std::string_view name : {"nativenetwork", "NativeNetwork ", "", "Unknown"})
        EXPECT_EQ(find_plugin(name), nullptr) << name;
}

// Plugins that wait on the network (or on the API client's lock, held across it) or on files never
// take a thread of the fixed worker pool.
TEST(PluginRegistry, PluginsThatWaitRunOnTheBlockingPool) {
    for (const PluginRow& row : plugin_registry()) {
        const bool waits = row.name == "NativeNetwork" || row.name == "CapacitorHttp" ||
                           row.name == "CapacitorDownloader" || row.name == "Filesystem" ||
                           row.name == "StorageInfo" || row.name == "LocalProxy";
        EXPECT_EQ(row.runs_on, waits ? support::Pool::Blocking : support::Pool::Worker) << row.name;
    }
}

}  // namespace
}  // namespace zephra_desktop::shell_plugins
