// The rows against what the program promises elsewhere: the contract, the manifest's permissions and
// the tables of docs/web-bridge.md; and the one place that holds the totals the product defines.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "manifest/command_authority.h"
#include "manifest/permissions.h"
#include "shell/commands.h"
#include "support/contract_commands.h"
#include "support/shell_fixture.h"
#include "support/source_dir.h"

namespace zephra_desktop::commands {
namespace {

// The rows of a running application, as every subsystem registers them.
struct ProgramRows {
    ProgramRows() {
        app::App& app = shell.make_app();
        commands = page_command_rows(app);
        plugins = plugin_rows(app);
        contract = app.contract();
    }
    std::vector<std::string> command_names() const {
        std::vector<std::string> names;
        for (const auto& row : commands)
            names.emplace_back(row.name);
        return names;
    }

    testing::ShellFixture shell;
    std::vector<CommandRow> commands;
    std::vector<PluginRow> plugins;
    bridge::Contract contract;
};

std::set<std::string> as_set(const std::vector<std::string>& names) {
    return {names.begin(), names.end()};
}

// The totals the product defines, and the order of its commands: the one test that changes when a
// command, event, plugin or method is added or removed. Everything else compares names with the rows.
TEST(ContractTotals, TheProductOffersTheseManyCommandsEventsPluginsAndMethods) {
    ProgramRows rows;
    EXPECT_EQ(rows.contract.commands.size(), 21u);
    // A page reads the commands in this order.
    // clang-format off
    const std::vector<std::string> order{
        "desktop_confirm_resource_ready",
        "desktop_settings",
        "desktop_set_remember_window_layout",
        "desktop_choose_download_directory",
        "desktop_export_diagnostics",
        "desktop_plugin_call",
        "desktop_control_main_window",
        "desktop_control_player_window",
        "desktop_current_window_maximized",
        "desktop_prewarm_player_window",
        "desktop_open_player_window",
        "desktop_player_active",
        "desktop_focus_player_window",
        "desktop_player_ready",
        "desktop_player_fullscreen_state",
        "desktop_toggle_player_fullscreen",
        "desktop_set_player_fullscreen",
        "desktop_return_to_main_window",
        "desktop_open_main_downloads",
        "desktop_runtime_info",
        "desktop_report_boot_failure",
    };
    // clang-format on
    EXPECT_EQ(rows.contract.commands, order);
    EXPECT_EQ(rows.contract.events.size(), 10u);
    EXPECT_EQ(rows.contract.plugins.size(), 12u);
    std::size_t methods = 0;
    for (const auto& [plugin, names] : rows.contract.plugins)
        methods += names.size();
    EXPECT_EQ(methods, 71u);
    EXPECT_EQ(rows.contract.plugins.at("Router").size(), 8u);
    EXPECT_EQ(rows.contract.plugins.at("CapacitorHttp").size(), 6u);
}

// Every command row has its permission and every permission of the program's own commands has its
// row; the built-in keys the table serves are granted too.
TEST(ContractRows, EveryRowHasItsPermissionAndEveryPermissionItsRow) {
    ProgramRows rows;
    std::vector<std::string> permitted;
    for (std::string_view name : manifest::desktop_commands())
        permitted.emplace_back(name);
    EXPECT_EQ(as_set(permitted), as_set(rows.command_names()));

    const auto granted_keys = manifest::granted_command_keys();
    const std::set<std::string> granted(granted_keys.begin(), granted_keys.end());
    for (const auto& name : rows.command_names())
        EXPECT_TRUE(granted.contains(name)) << name;
    for (std::string_view key :
         {"plugin:opener|open_url", "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize"})
        EXPECT_TRUE(granted.contains(std::string(key))) << key;
}

// The rows of a table of docs/web-bridge.md: the cells of each row whose first cell is a name in
// backticks, from the header line that starts with `header` to the first line that is not a row.
std::vector<std::vector<std::string>> table(const std::string& text, const std::string& header) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    std::string line;
    bool inside = false;
    const std::regex first(R"(^\| `([^`]+)` \|)");
    while (std::getline(lines, line)) {
        if (!inside) {
            inside = line.rfind(header, 0) == 0;
            continue;
        }
        if (line.empty() || line[0] != '|')
            break;
        std::smatch match;
        if (!std::regex_search(line, match, first))
            continue;
        std::vector<std::string> cells{match[1]};
        std::istringstream rest(line.substr(match[0].length()));
        std::string cell;
        while (std::getline(rest, cell, '|')) {
            const auto begin = cell.find_first_not_of(' ');
            const auto end = cell.find_last_not_of(' ');
            cells.push_back(begin == std::string::npos ? std::string() : cell.substr(begin, end - begin + 1));
        }
        rows.push_back(std::move(cells));
    }
    return rows;
}

std::vector<std::string> first_cells(const std::vector<std::vector<std::string>>& rows) {
    std::vector<std::string> names;
    for (const auto& row : rows)
        names.push_back(row[0]);
    return names;
}

std::string web_bridge_doc() {
    std::ifstream file(testing::source_dir() / "docs" / "web-bridge.md");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string_view runs_text(RunsOn runs_on) {
    switch (runs_on) {
        case RunsOn::MainThread:
            return "main thread";
        case RunsOn::WindowWork:
            return "window work";
        case RunsOn::Task:
            return "task";
    }
    return "?";
}

// The commands table: every page command row once, in the order the runtime object lists them, each
// with the thread its row runs on.
TEST(ContractRows, TheCommandsTableListsEveryCommandInOrderWithItsThread) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| command | runs |");
    EXPECT_EQ(first_cells(documented), rows.contract.commands)
        << "docs/web-bridge.md: the \"| command | runs |\" table must list every page command row, in the "
           "contract's order";
    for (const auto& cells : documented) {
        const CommandRow* row = find_command(rows.commands, cells[0]);
        if (row == nullptr || cells.size() < 2)
            continue;
        EXPECT_EQ(cells[1], runs_text(row->runs_on))
            << "docs/web-bridge.md: `" << cells[0] << "` runs as its row says";
    }
}

// The window-commands table ("| command | who may call |") lists exactly the page commands whose rows
// run as window work, in any order (it groups them by use).
TEST(ContractRows, TheWindowCommandsTableListsTheWindowWorkRows) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    std::vector<std::string> window_work;
    for (const auto& row : rows.commands) {
        if (row.runs_on == RunsOn::WindowWork)
            window_work.emplace_back(row.name);
    }
    const auto documented = first_cells(table(text, "| command | who may call |"));
    EXPECT_EQ(as_set(documented), as_set(window_work))
        << "docs/web-bridge.md: the \"| command | who may call |\" table must list every window-work row";
    EXPECT_EQ(as_set(documented).size(), documented.size()) << "a command listed twice";
}

std::string_view pool_text(support::Pool pool) {
    return pool == support::Pool::Blocking ? "blocking" : "worker";
}

// The plugins table: every plugin row in name order, the pool it runs on and its methods in row order.
TEST(ContractRows, ThePluginsTableListsEveryPluginWithItsPoolAndMethods) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| plugin | runs on | methods |");
    std::vector<std::string> names;
    for (const auto& row : rows.plugins)
        names.emplace_back(row.name);
    EXPECT_EQ(first_cells(documented), names)
        << "docs/web-bridge.md: the \"| plugin | runs on | methods |\" table must list every plugin row, in "
           "name order";
    for (const auto& cells : documented) {
        const PluginRow* row = find_plugin(rows.plugins, cells[0]);
        if (row == nullptr || cells.size() < 3)
            continue;
        EXPECT_EQ(cells[1], pool_text(row->runs_on)) << "docs/web-bridge.md: " << cells[0] << " runs on";
        std::string methods;
        for (const auto& method : row->methods)
            methods += (methods.empty() ? "`" : ", `") + std::string(method.name) + "`";
        EXPECT_EQ(cells[2], methods) << "docs/web-bridge.md: the methods of " << cells[0] << ", in row order";
    }
}

TEST(ContractRows, TheEventsTableListsEveryEventInOrder) {
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    EXPECT_EQ(first_cells(table(text, "| event | payload |")), testing::contract_events())
        << "docs/web-bridge.md: the \"| event | payload |\" table must list every event row, in order";
}

}  // namespace
}  // namespace zephra_desktop::commands
