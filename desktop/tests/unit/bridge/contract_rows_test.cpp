// The rows against what the program promises elsewhere: the contract, the manifest's permissions and
// the tables of docs/web-bridge.md; and the one place that holds the totals the product defines.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <span>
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
#include "support/source_dir.h"
#include "windows/player.h"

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

// What a listing lacks, holds without a row, holds twice, and where it first leaves the rows' order
// (when `ordered`); empty when the two agree. Each name missing says after which name it belongs.
std::string differences(const std::vector<std::string>& listed, const std::vector<std::string>& rows,
                        bool ordered) {
    const std::set<std::string> in_listing = as_set(listed);
    const std::set<std::string> in_rows = as_set(rows);
    std::string text;
    auto note = [&text](const std::string& part) { text += (text.empty() ? "" : "; ") + part; };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (in_listing.contains(rows[i]))
            continue;
        std::string place = ordered ? (i == 0 ? " (first)" : " (after `" + rows[i - 1] + "`)") : "";
        note("missing `" + rows[i] + "`" + place);
    }
    std::set<std::string> seen;
    for (const auto& name : listed) {
        if (!in_rows.contains(name))
            note("`" + name + "` has no row");
        else if (!seen.insert(name).second)
            note("`" + name + "` listed twice");
    }
    if (ordered) {
        // Each name at its first place: one listed twice is told above, not as out of order.
        std::vector<std::string> listed_known;
        std::vector<std::string> rows_listed;
        std::set<std::string> placed;
        for (const auto& name : listed)
            if (in_rows.contains(name) && placed.insert(name).second)
                listed_known.push_back(name);
        for (const auto& name : rows)
            if (in_listing.contains(name))
                rows_listed.push_back(name);
        for (std::size_t i = 0; i < std::min(listed_known.size(), rows_listed.size()); ++i) {
            if (listed_known[i] != rows_listed[i]) {
                note("`" + rows_listed[i] + "` comes before `" + listed_known[i] + "`");
                break;
            }
        }
    }
    return text;
}

std::vector<std::string> names_of(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

// Every check below passes only when `differences` finds nothing, so it must name each kind of gap.
TEST(ContractRows, DifferencesNameWhatIsMissingExtraTwiceOrOutOfPlace) {
    using Names = std::vector<std::string>;
    struct Case {
        Names listed;
        Names rows;
        bool ordered;
        std::string text;
    };
    const Case cases[] = {
        {{"a", "b", "c"}, {"a", "b", "c"}, true, ""},
        {{"c", "a", "b"}, {"a", "b", "c"}, false, ""},
        {{"a", "c"}, {"a", "b", "c"}, true, "missing `b` (after `a`)"},
        {{"b"}, {"a", "b"}, true, "missing `a` (first)"},
        {{"a"}, {"a", "b"}, false, "missing `b`"},
        {{"a", "x", "b"}, {"a", "b"}, true, "`x` has no row"},
        {{"a", "b", "b"}, {"a", "b"}, false, "`b` listed twice"},
        {{"a", "b", "b", "c"}, {"a", "b", "c"}, true, "`b` listed twice"},
        {{"b", "a", "c"}, {"a", "b", "c"}, true, "`a` comes before `b`"},
        {{"a", "c", "d", "b"}, {"a", "b", "c", "d"}, true, "`b` comes before `c`"},
        {{"c", "a"}, {"a", "b", "c"}, true, "missing `b` (after `a`); `a` comes before `c`"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(differences(c.listed, c.rows, c.ordered), c.text) << ::testing::PrintToString(c.listed);
}

// The totals the product defines: the one test that changes when a command, event, plugin or method
// is added or removed. Everything else compares names with the rows; the commands' order is the
// docs' commands table's.
TEST(ContractTotals, TheProductOffersTheseManyCommandsEventsPluginsAndMethods) {
    ProgramRows rows;
    EXPECT_EQ(rows.contract.commands.size(), 21u)
        << "page commands: a command row added or removed changes this count";
    EXPECT_EQ(rows.contract.events.size(), 10u) << "events: an event row added or removed changes this count";
    EXPECT_EQ(rows.contract.plugins.size(), 12u)
        << "plugins: a plugin row added or removed changes this count";
    std::size_t methods = 0;
    for (const auto& [plugin, names] : rows.contract.plugins)
        methods += names.size();
    EXPECT_EQ(methods, 71u)
        << "plugin methods, all plugins together: a method row added or removed changes this count";
    EXPECT_EQ(rows.contract.plugins.at("Router").size(), 8u);
    EXPECT_EQ(rows.contract.plugins.at("CapacitorHttp").size(), 6u);
}

// Every command row has its permission and every permission of the program's own commands has its
// row; the built-in keys the table serves are granted too.
TEST(ContractRows, EveryRowHasItsPermissionAndEveryPermissionItsRow) {
    ProgramRows rows;
    const std::string differ =
        differences(names_of(manifest::desktop_commands()), rows.command_names(), /*ordered=*/false);
    EXPECT_TRUE(differ.empty()) << "manifest/src/permissions.cpp: kDesktopCommands must name every page "
                                   "command row, and only those: "
                                << differ;

    const auto granted_keys = manifest::granted_command_keys();
    const std::set<std::string> granted(granted_keys.begin(), granted_keys.end());
    for (const auto& name : rows.command_names())
        EXPECT_TRUE(granted.contains(name)) << name << " is not granted";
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
// with the thread its row runs on and who may call it.
TEST(ContractRows, TheCommandsTableListsEveryCommandInOrderWithItsThreadAndCallers) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| command | runs | who may call |");
    const std::string differ = differences(first_cells(documented), rows.contract.commands, /*ordered=*/true);
    EXPECT_TRUE(differ.empty())
        << "docs/web-bridge.md: the \"| command | runs |\" table must list every page command row, in the "
           "contract's order: "
        << differ;
    for (const auto& cells : documented) {
        const CommandRow* row = find_command(rows.commands, cells[0]);
        if (row == nullptr)
            continue;
        EXPECT_EQ(cells.size(), 5u) << "docs/web-bridge.md: `" << cells[0]
                                    << "` fills the table's columns: runs, who may call, arguments, answer";
        EXPECT_EQ(cells.size() > 1 ? cells[1] : "", runs_text(row->runs_on))
            << "docs/web-bridge.md: `" << cells[0] << "` runs as its row says";
        EXPECT_FALSE(cells.size() < 3 || cells[2].empty())
            << "docs/web-bridge.md: `" << cells[0] << "` says who may call it";
    }
}

std::string_view pool_text(support::Pool pool) {
    return pool == support::Pool::Blocking ? "blocking" : "worker";
}

// The plugins table: every plugin row in name order, with the pool it runs on.
TEST(ContractRows, ThePluginsTableListsEveryPluginWithItsPool) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| plugin | runs on |");
    std::vector<std::string> names;
    for (const auto& row : rows.plugins)
        names.emplace_back(row.name);
    const std::string differ = differences(first_cells(documented), names, /*ordered=*/true);
    EXPECT_TRUE(differ.empty()) << "docs/web-bridge.md: the \"| plugin | runs on |\" table must list every "
                                   "plugin row, in name order: "
                                << differ;
    for (const auto& cells : documented) {
        const PluginRow* row = find_plugin(rows.plugins, cells[0]);
        if (row == nullptr)
            continue;
        EXPECT_EQ(cells.size() > 1 ? cells[1] : "", pool_text(row->runs_on))
            << "docs/web-bridge.md: " << cells[0] << " runs on";
    }
}

// The text between the backticks of a cell (`name`), else the cell as it is.
std::string unquoted(const std::string& cell) {
    return cell.size() > 1 && cell.front() == '`' && cell.back() == '`' ? cell.substr(1, cell.size() - 2)
                                                                        : cell;
}

// The methods table: every method row once, as "{plugin}.{method}", the plugins in name order and each
// plugin's methods in row order, each with its options and its answer.
TEST(ContractRows, TheMethodsTableGivesEveryMethodItsOptionsAndAnswerInRowOrder) {
    ProgramRows rows;
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| plugin | method | options | answer |");
    std::vector<std::string> methods;
    for (const auto& row : rows.plugins)
        for (const auto& method : row.methods)
            methods.push_back(std::string(row.name) + "." + std::string(method.name));
    std::vector<std::string> listed;
    for (const auto& cells : documented)
        listed.push_back(cells[0] + "." + (cells.size() > 1 ? unquoted(cells[1]) : ""));
    const std::string differ = differences(listed, methods, /*ordered=*/true);
    EXPECT_TRUE(differ.empty())
        << "docs/web-bridge.md: the \"| plugin | method | options | answer |\" table must list every method "
           "row, the plugins in name order and each plugin's methods in row order: "
        << differ;
    for (std::size_t i = 0; i < documented.size(); ++i) {
        const auto& cells = documented[i];
        EXPECT_FALSE(cells.size() != 4 || cells[2].empty() || cells[3].empty())
            << "docs/web-bridge.md: `" << listed[i] << "` fills the table's columns: options, answer";
    }
}

// What the events table says of the pages an event reaches.
std::string pages_text(const bridge::EventRow& row) {
    return row.window.empty() ? "every page" : std::string(row.window);
}

// The events table: every event row once, in the contract's order, with the pages it reaches.
TEST(ContractRows, TheEventsTableListsEveryEventInOrderWithItsPages) {
    const std::string text = web_bridge_doc();
    ASSERT_FALSE(text.empty()) << "docs/web-bridge.md not found under " << testing::source_dir();
    const auto documented = table(text, "| event | pages | payload |");
    const std::string differ =
        differences(first_cells(documented), testing::contract_events(), /*ordered=*/true);
    EXPECT_TRUE(differ.empty()) << "docs/web-bridge.md: the \"| event | pages | payload |\" table must list "
                                   "every event row, in order: "
                                << differ;
    for (const auto& cells : documented) {
        const auto row = std::find_if(bridge::kEventRows.begin(), bridge::kEventRows.end(),
                                      [&](const bridge::EventRow& r) { return r.name == cells[0]; });
        if (row == bridge::kEventRows.end())
            continue;
        EXPECT_EQ(cells.size() > 1 ? cells[1] : "", pages_text(*row))
            << "docs/web-bridge.md: `" << cells[0] << "` reaches the pages its row names";
    }
}

// An event row's pages are every page or the page of a window the program builds.
TEST(ContractRows, EveryEventRowReachesEveryPageOrAWindowOfTheProgram) {
    EXPECT_EQ(bridge::kMainPage, platform::kMainWindowLabel);
    EXPECT_EQ(bridge::kPlayerPage, player::kPlayerLabel);
    for (const bridge::EventRow& row : bridge::kEventRows)
        EXPECT_TRUE(row.window == bridge::kEveryPage || row.window == bridge::kMainPage ||
                    row.window == bridge::kPlayerPage)
            << row.name << " is for the page of `" << row.window << "`, which the program does not build";
}

}  // namespace
}  // namespace zephra_desktop::commands
