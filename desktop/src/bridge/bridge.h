#pragma once
// The desktop contract (what the shell offers the web interface), the runtime object and init script
// given to every top-level page.
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/bytes.h"
#include "support/json.h"

namespace zephra_desktop::bridge {

// What the document compiled into the program says: what the shell offers beside its commands,
// plugins and events, whose names the rows hold.
struct ContractDocument {
    std::uint32_t sdkBuild = 0;
    std::uint32_t protocol = 0;
    std::map<std::string, std::uint32_t> capabilities;
};

// The whole contract the pages are given: the document's members, the commands, each plugin's
// methods and the events (commands::contract_from_rows builds it once from the rows).
struct Contract {
    std::uint32_t sdkBuild = 0;
    std::uint32_t protocol = 0;
    std::map<std::string, std::uint32_t> capabilities;
    std::map<std::string, std::vector<std::string>> plugins;  // methods in row order
    std::vector<std::string> commands;                        // in row order
    std::vector<std::string> events;                          // in the order of kEventRows

    // Exact, case-sensitive lookup of a plugin and one of its methods.
    bool allows(std::string_view plugin, std::string_view method) const;
};

// The document compiled into the program.
std::string_view contract_document();
// Strict reading: the three members are required and given once, other members are skipped, numbers
// are unsigned 32-bit integers, nothing but white space follows the value.
std::expected<ContractDocument, std::string> parse_contract(std::string_view text);
// The compiled-in document, parsed on the first call from any thread and shared afterwards.
const ContractDocument& document();

// The document's members with these commands and plugins, and the event rows' names.
Contract make_contract(const ContractDocument& document, std::vector<std::string> commands,
                       std::map<std::string, std::vector<std::string>> plugins);

// The object `desktop_runtime_info` answers and the init script freezes into the page.
support::json::Json runtime_object(const Contract& contract);

// Whether the installed-fonts route can serve "/__desktop_fonts/font.css" right now; asked each time
// the init script is built. Without a probe (or after setting an empty one) it says no.
void set_font_stylesheet_probe(std::function<bool()> probe);

// The first init script of every top-level document: defines the frozen, read-only
// `__ZEPHRA_DESKTOP_RUNTIME__`, reports uncaught script errors during start-up through
// `window.__ZEPHRA_SHELL__.invoke('desktop_report_boot_failure', { startupOnly: true })` and, when the
// font stylesheet is available, links it into the page.
std::string runtime_init_script(const Contract& contract);

}  // namespace zephra_desktop::bridge
