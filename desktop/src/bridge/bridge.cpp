/*
 * Builds the contract that tells the web interface what the desktop shell offers, and the script
 * that exposes it in the page. A built-in JSON document is parsed once into sdk build, protocol
 * and capability levels. make_contract joins it with the caller's commands and plugins and the
 * event names from kEventRows. runtime_object turns the contract into JSON with fixed platform
 * fields. runtime_init_script wraps that JSON in page script, adds a boot-failure listener, and
 * adds a font loader only when the registered probe returns true.
 */
#include "bridge/bridge.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "bridge/events.h"
#include "support/expected.h"

namespace zephra_desktop::bridge {

namespace json = support::json;

namespace {

// What the shell offers the web interface beside its commands, plugins and events, which the rows say.
constexpr std::string_view kContractDocument = R"json(
{
  "sdkBuild": 1,
  "protocol": 1,
  "capabilities": {
    "window": 1,
    "windowMemory": 2,
    "localProxy": 1,
    "offlineDownloads": 1,
    "bootRecovery": 1
  }
}
)json";

constexpr std::string_view kSdkVersion = "0.1.0";

// A non-object node is rejected with an invalid-type error. Each member value must read as a u32,
// and an empty object gives an empty map.
std::expected<std::map<std::string, std::uint32_t>, std::string> read_levels(const json::Node& node) {
    if (node.kind != json::Node::Kind::Object)
        return std::unexpected(json::invalid_type(node, "a map"));
    std::map<std::string, std::uint32_t> levels;
    for (const auto& [name, value] : node.members) {
        VELUNE_ASSIGN_OR_RETURN(auto level, json::read_u32(value));
        levels[name] = level;  // a name given twice keeps the later level
    }
    return levels;
}

// Guards font_probe, which set_font_stylesheet_probe may replace while scripts are being built on
// other threads.
std::mutex font_probe_mutex;
std::function<bool()> font_probe;

// Copies the probe under the lock and calls it after releasing it, so a probe that itself calls
// set_font_stylesheet_probe cannot deadlock. An empty probe counts as unavailable.
bool font_stylesheet_available() {
    std::function<bool()> probe;
    {
        std::lock_guard lock(font_probe_mutex);
        probe = font_probe;
    }
    return probe && probe();
}

// Registered in the capture phase (the final true) so it also sees load errors on script elements,
// which do not bubble. Any error the report throws or rejects with is swallowed.
constexpr std::string_view kBootFailureListener = R"js(
window.addEventListener('error', function(event) {
  if (!event.error && !(event.target instanceof HTMLScriptElement)) return;
  var shell = window.__ZEPHRA_SHELL__;
  if (!shell || typeof shell.invoke !== 'function') return;
  try {
    Promise.resolve(shell.invoke('desktop_report_boot_failure', { startupOnly: true })).catch(function() {});
  } catch (reportError) {}
}, true);
)js";

// The element id makes a second run a no-op. If head is not there yet, installation waits for
// DOMContentLoaded. The stylesheet URL is resolved against the base that convertFileSrc gives for
// an empty path.
constexpr std::string_view kFontLoader = R"js(
(function() {
  function installFonts() {
    if (document.getElementById('zephra-installed-fonts')) return;
    var shell = window.__ZEPHRA_SHELL__;
    if (!document.head || !shell || typeof shell.convertFileSrc !== 'function') return;
    var link = document.createElement('link');
    link.id = 'zephra-installed-fonts';
    link.rel = 'stylesheet';
    var base = shell.convertFileSrc('', 'zephra');
    link.href = new URL('/__desktop_fonts/font.css', base).href;
    document.head.appendChild(link);
  }
  if (document.head) {
    installFonts();
  } else {
    document.addEventListener('DOMContentLoaded', installFonts, { once: true });
  }
})();
)js";

}  // namespace

// An unknown plugin gives false. Otherwise its method list is scanned in order for an exact match.
bool Contract::allows(std::string_view plugin, std::string_view method) const {
    auto it = plugins.find(std::string(plugin));
    if (it == plugins.end())
        return false;
    for (const std::string& name : it->second) {
        if (name == method)
            return true;
    }
    return false;
}

std::string_view contract_document() {
    // The raw string starts after its opening line break.
    return kContractDocument.substr(1);
}

std::expected<ContractDocument, std::string> parse_contract(std::string_view text) {
    VELUNE_ASSIGN_OR_RETURN(auto root, json::parse(text));
    // Keys beyond the three listed are ignored, so the document can grow without breaking this
    // parser.
    VELUNE_ASSIGN_OR_RETURN(auto record, json::Record::open(root, "struct ContractDocument",
                                                            {"sdkBuild", "protocol", "capabilities"},
                                                            json::Record::Unknown::Ignore));

    ContractDocument document;
    VELUNE_ASSIGN_OR_RETURN(document.sdkBuild, record.read("sdkBuild", json::read_u32));
    VELUNE_ASSIGN_OR_RETURN(document.protocol, record.read("protocol", json::read_u32));
    VELUNE_ASSIGN_OR_RETURN(document.capabilities, record.read("capabilities", read_levels));
    return document;
}

// A failure to parse the built-in text prints the error and aborts, so every caller that returns
// gets a fully parsed document.
const ContractDocument& document() {
    // A function-local static is initialised exactly once; racing first callers wait for it.
    static const ContractDocument parsed = [] {
        auto read = parse_contract(contract_document());
        if (!read) {
            std::fprintf(stderr, "validated desktop contract: %s\n", read.error().c_str());
            std::abort();
        }
        return std::move(*read);
    }();
    return parsed;
}

Contract make_contract(const ContractDocument& document, std::vector<std::string> commands,
                       std::map<std::string, std::vector<std::string>> plugins) {
    std::vector<std::string> events;
    // Event names always come from kEventRows in table order; the document plays no part in them.
    for (const EventRow& row : kEventRows)
        events.emplace_back(row.name);
    return Contract{document.sdkBuild,  document.protocol,   document.capabilities,
                    std::move(plugins), std::move(commands), std::move(events)};
}

json::Json runtime_object(const Contract& contract) {
    json::Json capabilities = json::Json::object();
    // std::map iteration puts capabilities and plugins in name order in the output.
    for (const auto& [name, level] : contract.capabilities)
        capabilities[name] = level;
    json::Json plugins = json::Json::object();
    for (const auto& [name, methods] : contract.plugins)
        plugins[name] = methods;

    json::Json object = json::Json::object();
    object["architecture"] = "x86_64";
    object["capabilities"] = std::move(capabilities);
    object["commands"] = contract.commands;
    object["events"] = contract.events;
    object["platform"] = "windows";
    object["plugins"] = std::move(plugins);
    object["protocol"] = contract.protocol;
    object["resourceProtocols"] = {1, 2};
    object["sdkBuild"] = contract.sdkBuild;
    object["sdkVersion"] = kSdkVersion;
    return object;
}

void set_font_stylesheet_probe(std::function<bool()> probe) {
    std::lock_guard lock(font_probe_mutex);
    font_probe = std::move(probe);
}

std::string runtime_init_script(const Contract& contract) {
    // defineProperty with only a value makes the property non-writable and non-configurable, and
    // the object itself is frozen, so page code cannot replace or edit the runtime description.
    std::string script =
        "Object.defineProperty(window, '__ZEPHRA_DESKTOP_RUNTIME__', { value: Object.freeze(";
    script += json::dump(runtime_object(contract));
    script += ") });";
    script += kBootFailureListener;
    // The probe is asked again on each call, so a probe set later affects only scripts built after
    // it.
    if (font_stylesheet_available())
        script += kFontLoader;
    return script;
}

}  // namespace zephra_desktop::bridge
