/*
 * Checks the runtime object the bridge gives pages and the init script that installs it.
 * runtime_object is compared with the app's plugin rows and page-command rows and with the
 * contract's events, its members in byte order. The init script is checked as text: a frozen
 * defineProperty first, then the capture-phase error listener, then a font loader appended only
 * while the process-wide font probe returns true. FontProbeGuard clears the probe afterwards.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "shell/commands.h"
#include "support/contract_commands.h"
#include "support/json.h"

namespace zephra_desktop::bridge {
namespace {

using support::json::Json;

// Leaves the process-wide font probe as it found it (no probe).
struct FontProbeGuard {
    explicit FontProbeGuard(std::function<bool()> probe) { set_font_stylesheet_probe(std::move(probe)); }
    ~FontProbeGuard() { set_font_stylesheet_probe(nullptr); }
};

bool ends_with(std::string_view text, std::string_view tail) {
    // Checking the size first keeps substr's start from wrapping below zero; an empty tail always
    // matches.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

TEST(RuntimeObject, DescribesTheContractWithMembersInByteOrder) {
    testing::ShellFixture shell;
    app::App& app = shell.make_app();
    const Json object = runtime_object(app.contract());
    std::vector<std::string> keys;
    // items() walks the object in its stored order, which the expected list gives sorted by bytes.
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"architecture", "capabilities", "commands", "events",
                                              "platform", "plugins", "protocol", "resourceProtocols",
                                              "sdkBuild", "sdkVersion"}));
    EXPECT_EQ(object["architecture"], "x86_64");
    EXPECT_EQ(object["platform"], "windows");
    EXPECT_EQ(object["sdkVersion"], "0.1.0");
    EXPECT_EQ(object["sdkBuild"], 1);
    EXPECT_EQ(object["protocol"], 1);
    EXPECT_EQ(object["resourceProtocols"], Json::parse("[1,2]"));
    EXPECT_EQ(
        object["capabilities"],
        Json::parse(R"({"bootRecovery":1,"localProxy":1,"offlineDownloads":1,"window":1,"windowMemory":2})"));

    const std::string text = support::json::dump(object);
    // rfind(prefix, 0) only tries position 0, so it returns 0 exactly when text starts with the
    // prefix.
    EXPECT_EQ(text.rfind(R"({"architecture":"x86_64","capabilities":{"bootRecovery":1,"localProxy":1,)", 0),
              0u)
        << text;
    EXPECT_TRUE(ends_with(text, R"("sdkBuild":1,"sdkVersion":"0.1.0"})")) << text;
    // Plugins in byte order, each method list in its rows' order; commands in row order.
    const auto plugin_rows = commands::plugin_rows(app);
    std::vector<std::string> plugin_names;
    for (const auto& [name, methods] : object["plugins"].items())
        plugin_names.push_back(name);
    std::vector<std::string> row_names;
    for (const auto& row : plugin_rows) {
        row_names.emplace_back(row.name);
        std::vector<std::string> methods;
        for (const auto& method : row.methods)
            methods.emplace_back(method.name);
        // Each plugin's methods are compared as an array, so they must keep the order of the row's
        // methods.
        EXPECT_EQ(object["plugins"][std::string(row.name)], Json(methods)) << row.name;
    }
    // Equality with the row order holds only because the plugin rows come already sorted by bytes.
    EXPECT_EQ(plugin_names, row_names);
    std::vector<std::string> command_names;
    for (const auto& row : commands::page_command_rows(app))
        command_names.emplace_back(row.name);
    EXPECT_EQ(object["commands"], Json(command_names));
    EXPECT_EQ(object["events"], Json(testing::contract_events()));
}

TEST(InitScript, DefinesTheRuntimeThenTheErrorListenerAndNoFontLoaderByDefault) {
    const Contract contract = testing::program_contract();
    const std::string script = runtime_init_script(contract);
    const std::string definition =
        "Object.defineProperty(window, '__ZEPHRA_DESKTOP_RUNTIME__', { value: Object.freeze(" +
        support::json::dump(runtime_object(contract)) + ") });";
    // The definition is the script's exact start; giving only value leaves writable, enumerable
    // and configurable at their JavaScript default of false.
    ASSERT_EQ(script.rfind(definition, 0), 0u) << script;
    const std::string rest = script.substr(definition.size());
    EXPECT_EQ(rest.rfind("\nwindow.addEventListener('error', function(event) {", 0), 0u) << rest;
    EXPECT_NE(rest.find("if (!event.error && !(event.target instanceof HTMLScriptElement)) return;"),
              std::string::npos);
    EXPECT_NE(rest.find("invoke('desktop_report_boot_failure', { startupOnly: true })"), std::string::npos);
    // Passing true as useCapture closes the listener, and that closing ends the script when no
    // font loader follows.
    EXPECT_TRUE(ends_with(script, "}, true);\n")) << script;
    EXPECT_EQ(script.find("zephra-installed-fonts"), std::string::npos);
}

TEST(InitScript, AddsTheFontLoaderOnlyWhileTheStylesheetCanBeServed) {
    const Contract contract = testing::program_contract();
    const std::string without = runtime_init_script(contract);
    // The lambda captures available and asked by reference, so changing available between calls
    // changes what the next script build sees.
    bool available = false;
    int asked = 0;
    FontProbeGuard guard([&] {
        ++asked;
        return available;
    });
    // A probe that returns false gives the same script as no probe at all.
    EXPECT_EQ(runtime_init_script(contract), without);
    available = true;
    const std::string with = runtime_init_script(contract);
    EXPECT_EQ(asked, 2);  // asked afresh for every script
    // The loader is only appended: the font-enabled script begins with the whole plain one.
    ASSERT_EQ(with.rfind(without, 0), 0u);
    const std::string loader = with.substr(without.size());
    EXPECT_EQ(loader.rfind("\n(function() {", 0), 0u) << loader;
    EXPECT_NE(loader.find("'zephra-installed-fonts'"), std::string::npos);
    EXPECT_NE(loader.find("convertFileSrc('', 'zephra')"), std::string::npos);
    EXPECT_NE(loader.find("new URL('/__desktop_fonts/font.css', base).href"), std::string::npos);
    EXPECT_NE(loader.find("'DOMContentLoaded', installFonts, { once: true }"), std::string::npos);

    // Clearing the probe before the guard's destructor shows that passing null brings back the
    // plain script; the guard then clears it again.
    set_font_stylesheet_probe(nullptr);
    EXPECT_EQ(runtime_init_script(contract), without);
}

}  // namespace
}  // namespace zephra_desktop::bridge
