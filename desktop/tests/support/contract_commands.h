#pragma once
// The names the pages are promised, as the program's rows give them, for every test that holds the
// program to them. The commands are the application's page command rows (shell/commands.h).
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/events.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::testing {

// The event rows' names, in the contract's order.
inline std::vector<std::string> contract_events() {
    std::vector<std::string> names;
    for (const auto& row : bridge::kEventRows)
        names.emplace_back(row.name);
    return names;
}

// The contract an application on the fake platform builds from its rows.
inline bridge::Contract program_contract() {
    ShellFixture shell;
    return shell.make_app().contract();
}

}  // namespace zephra_desktop::testing
