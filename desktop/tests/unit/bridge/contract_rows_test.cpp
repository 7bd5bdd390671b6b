#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/events.h"
#include "manifest/command_authority.h"
#include "manifest/permissions.h"
#include "shell/commands.h"
#include "support/contract_commands.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::commands {
namespace {

// The names of the pages' command rows, as every subsystem registers them in a running application.
std::vector<std::string> row_names() {
    testing::ShellFixture shell;
    std::vector<std::string> names;
    for (const auto& row : page_command_rows(shell.make_app()))
        names.emplace_back(row.name);
    return names;
}

std::vector<std::string> event_names() {
    std::vector<std::string> names;
    for (const auto& row : bridge::kEventRows)
        names.emplace_back(row.name);
    return names;
}

std::vector<std::string> sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

TEST(ContractRows, CommandAndEventRowsAreTheContractsLists) {
    EXPECT_EQ(sorted(row_names()), sorted(testing::kContractCommands));
    EXPECT_EQ(sorted(row_names()), sorted(bridge::desktop_contract().commands));
    EXPECT_EQ(event_names(), testing::kContractEvents);
    EXPECT_EQ(event_names(), bridge::desktop_contract().events);
}

// Every command row has its permission and every permission of the program's own commands has its
// row; the built-in keys the table serves are granted too.
TEST(ContractRows, EveryRowHasItsPermissionAndEveryPermissionItsRow) {
    std::vector<std::string> permitted;
    for (std::string_view name : manifest::desktop_commands())
        permitted.emplace_back(name);
    EXPECT_EQ(sorted(permitted), sorted(row_names()));

    const auto granted_keys = manifest::granted_command_keys();
    const std::set<std::string> granted(granted_keys.begin(), granted_keys.end());
    for (const auto& name : row_names())
        EXPECT_TRUE(granted.contains(name)) << name;
    for (std::string_view key :
         {"plugin:opener|open_url", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"})
        EXPECT_TRUE(granted.contains(std::string(key))) << key;
}

// The command and event tables of docs/web-bridge.md: the first cell of each row, in backticks.
std::vector<std::string> documented(const std::string& text, const std::string& header) {
    std::vector<std::string> names;
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    const std::regex row(R"(^\| `([^`]+)` \|)");
    while (std::getline(lines, line)) {
        if (line.rfind(header, 0) == 0) {
            inside = true;
            continue;
        }
        if (!inside)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        std::smatch match;
        if (std::regex_search(line, match, row))
            names.push_back(match[1]);
    }
    return names;
}

TEST(ContractRows, TheDocsTablesListEveryCommandAndEvent) {
    const char* source = std::getenv("VELUNE_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    std::ifstream file(std::filesystem::path(source) / "docs" / "web-bridge.md");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(documented(text.str(), "| command | runs |"), testing::kContractCommands);
    EXPECT_EQ(documented(text.str(), "| event | payload |"), testing::kContractEvents);
}

}  // namespace
}  // namespace zephra_desktop::commands
