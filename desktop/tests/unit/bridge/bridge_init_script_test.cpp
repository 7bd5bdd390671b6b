// Runs the init script for real in node, against a small fake of the page it meets in a web view:
// `window` as the global object, a document without a head at first, and the shell's bridge object.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <fmt/core.h>

#include "bridge/bridge.h"
#include "support/contract_commands.h"
#include "support/json.h"
#include "support/temp_dir.h"

namespace zephra_desktop::bridge {
namespace {

using support::json::Json;

// node harness.js SCRIPT SCENARIO: sets up the fake page for the scenario, runs SCRIPT as a classic
// script on the global object, acts the scenario out and prints what it observed as JSON.
constexpr std::string_view kHarness = R"js(
'use strict';
const fs = require('fs');
const vm = require('vm');
const [scriptPath, scenario] = process.argv.slice(2);

const calls = [];
const errorListeners = [];
const documentListeners = [];
const appended = [];
globalThis.window = globalThis;
globalThis.HTMLScriptElement = class HTMLScriptElement {};
window.addEventListener = (type, handler, options) => {
  if (type === 'error') errorListeners.push({ handler, options });
};
const makeHead = () => ({ appendChild: (element) => { appended.push(element); return element; } });
globalThis.document = {
  head: scenario.startsWith('head-') ? makeHead() : null,
  createElement: (tag) => ({ tagName: tag.toUpperCase() }),
  getElementById: (id) => appended.find((element) => element.id === id) || null,
  addEventListener: (type, handler, options) => documentListeners.push({ type, handler, options }),
};
if (scenario === 'head-existing-link') appended.push({ id: 'zephra-installed-fonts' });

let invoke = (command, args) => { calls.push([command, args]); return Promise.resolve(null); };
if (scenario === 'rejecting-bridge') {
  invoke = (command, args) => { calls.push([command, args]); return Promise.reject({ code: 'X', message: 'no' }); };
}
if (scenario === 'throwing-bridge') {
  invoke = (command, args) => { calls.push([command, args]); throw new Error('bridge down'); };
}
if (!scenario.startsWith('no-bridge')) {
  const shell = { invoke, listen: () => Promise.resolve(() => {}) };
  if (scenario !== 'no-converter') shell.convertFileSrc = (path, scheme) => scheme + '://localhost/' + path;
  globalThis.__ZEPHRA_SHELL__ = Object.freeze(shell);
}

vm.runInThisContext(fs.readFileSync(scriptPath, 'utf8'), { filename: 'init.js' });

function dispatchError(event) {
  try {
    for (const listener of errorListeners) listener.handler(event);
    return 'handled';
  } catch (error) {
    return 'threw: ' + error;
  }
}

function fonts() {
  const loaded = documentListeners.filter((listener) => listener.type === 'DOMContentLoaded');
  const before = appended.length;
  if (!document.head) {
    document.head = makeHead();
    for (const listener of loaded) listener.handler();
  }
  return {
    domContentLoaded: loaded.map((listener) => listener.options),
    appendedBeforeLoad: before,
    links: appended.filter((element) => element.tagName === 'LINK')
                   .map((link) => ({ id: link.id, rel: link.rel, href: link.href })),
  };
}

function runtime() {
  const runtime = window.__ZEPHRA_DESKTOP_RUNTIME__;
  const descriptor = Object.getOwnPropertyDescriptor(window, '__ZEPHRA_DESKTOP_RUNTIME__');
  const throwsTypeError = (action) => {
    try { action(); return false; } catch (error) { return error instanceof TypeError; }
  };
  return {
    text: JSON.stringify(runtime),
    writable: descriptor.writable,
    enumerable: descriptor.enumerable,
    configurable: descriptor.configurable,
    frozen: Object.isFrozen(runtime),
    assignThrows: throwsTypeError(() => { window.__ZEPHRA_DESKTOP_RUNTIME__ = {}; }),
    deleteThrows: throwsTypeError(() => { delete window.__ZEPHRA_DESKTOP_RUNTIME__; }),
    redefineThrows: throwsTypeError(() => Object.defineProperty(window, '__ZEPHRA_DESKTOP_RUNTIME__', { value: 1 })),
    memberAssignThrows: throwsTypeError(() => { runtime.sdkBuild = 99; }),
    unchanged: window.__ZEPHRA_DESKTOP_RUNTIME__ === runtime && runtime.sdkBuild === 1,
    errorListenerOptions: errorListeners.map((listener) => listener.options),
  };
}

function errors() {
  const script = new HTMLScriptElement();
  const steps = [
    ['uncaught error', { error: new Error('boom'), target: window }],
    ['script element failed', { error: null, target: script }],
    ['image failed', { error: null, target: { tagName: 'IMG' } }],
    ['style sheet failed', { target: { tagName: 'LINK' } }],
  ];
  return steps.map(([name, event]) => ({ name, outcome: dispatchError(event), calls: calls.length }));
}

async function main() {
  let report;
  if (scenario === 'runtime') report = runtime();
  else if (scenario.startsWith('errors') || scenario.endsWith('-bridge')) report = errors();
  else report = fonts();
  // Let a rejected report settle: an unhandled rejection ends node with a failure.
  await new Promise((resolve) => setTimeout(resolve, 20));
  process.stdout.write(JSON.stringify({ report, calls }));
}
main();
)js";

// Result of one node run: exit_code stays -1 when popen fails or node does not exit normally, and
// output holds stdout and stderr merged.
struct NodeRun {
    int exit_code = -1;
    std::string output;
};

NodeRun run_node(const std::filesystem::path& harness, const std::filesystem::path& script,
                 std::string_view scenario) {
    // 2>&1 folds node's stderr into the pipe, so a script error or a stack trace reaches the
    // failure message.
    const std::string command =
        fmt::format("node '{}' '{}' '{}' 2>&1", harness.string(), script.string(), scenario);
    NodeRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> buffer{};
    std::size_t read = 0;
    // Reads to the end of the stream in 4096-byte chunks; fread returns 0 at end of stream or on
    // error, and either ends the loop.
    while ((read = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.output.append(buffer.data(), read);
    // pclose waits for node and returns a wait status; a run ended by a signal fails WIFEXITED and
    // is reported as -1.
    int status = ::pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Fixture that writes three files into a fresh temporary folder: the harness, plain.js built with
// no font probe, and fonts.js built while a probe reports that the stylesheet can be served.
class InitScriptInNode : public ::testing::Test {
  protected:
    void SetUp() override {
        write(dir_ / "harness.js", kHarness);
        write(dir_ / "plain.js", runtime_init_script(contract_));
        // The probe is process-wide state read when a script is built, so it is set only around
        // the second build and cleared right after, leaving no probe for later tests.
        set_font_stylesheet_probe([] { return true; });
        write(dir_ / "fonts.js", runtime_init_script(contract_));
        set_font_stylesheet_probe(nullptr);
    }

    static void write(const std::filesystem::path& path, std::string_view text) {
        // Binary mode writes the text byte for byte; the temporary stream flushes and closes at
        // the end of the statement.
        std::ofstream(path, std::ios::binary) << text;
    }

    // The harness's report, or a test failure naming what node printed.
    Json observe(std::string_view script, std::string_view scenario) {
        // A zero exit code also shows that no promise rejection went unhandled, since the
        // harness's node process then ends with a failure.
        NodeRun run = run_node(dir_ / "harness.js", dir_ / script, scenario);
        EXPECT_EQ(run.exit_code, 0) << "node must be installed and the script must run cleanly; it printed:\n"
                                    << run.output;
        // The whole output, stderr included, must parse as one JSON value, so any extra text node
        // prints also fails here and is shown.
        auto parsed = support::json::parse_value(run.output);
        EXPECT_TRUE(parsed.has_value()) << run.output;
        // On failure a null Json is returned, so the caller's lookups give nulls and their
        // comparisons fail, with no crash.
        return parsed ? *parsed : Json();
    }

    const Contract contract_ = testing::program_contract();
    testing::TempDir dir_;
};

// The runtime scenario reads the property descriptor of __ZEPHRA_DESKTOP_RUNTIME__ and, under 'use
// strict', tries assignment, delete, redefinition and a member write.
TEST_F(InitScriptInNode, RuntimeGlobalIsReadOnlyFrozenAndEqualToTheRuntimeObject) {
    Json seen = observe("plain.js", "runtime");
    const Json& report = seen["report"];
    // JSON.stringify of the frozen object must match the C++ dump byte for byte, member order
    // included.
    EXPECT_EQ(report["text"], support::json::dump(runtime_object(contract_)));
    EXPECT_EQ(report["writable"], false);
    EXPECT_EQ(report["enumerable"], false);
    EXPECT_EQ(report["configurable"], false);
    EXPECT_EQ(report["frozen"], true);
    EXPECT_EQ(report["assignThrows"], true);  // strict-mode writes fail loudly
    EXPECT_EQ(report["deleteThrows"], true);
    EXPECT_EQ(report["redefineThrows"], true);
    EXPECT_EQ(report["memberAssignThrows"], true);
    EXPECT_EQ(report["unchanged"], true);
    // One error listener, registered for the capture phase.
    EXPECT_EQ(report["errorListenerOptions"], Json::parse("[true]"));
    // Loading the script alone makes no bridge call.
    EXPECT_EQ(seen["calls"], Json::array());
}

// Of the four dispatched errors, only the uncaught Error and the failed HTMLScriptElement cause a
// report, so the running call count goes 1, 2, 2, 2; the image and stylesheet failures have no
// event.error and a target that is not a script element.
TEST_F(InitScriptInNode, ScriptErrorsAreReportedAsStartupFailuresAndOtherLoadErrorsAreNot) {
    Json seen = observe("plain.js", "errors");
    EXPECT_EQ(seen["report"], Json::parse(R"([
        {"name":"uncaught error","outcome":"handled","calls":1},
        {"name":"script element failed","outcome":"handled","calls":2},
        {"name":"image failed","outcome":"handled","calls":2},
        {"name":"style sheet failed","outcome":"handled","calls":2}])"));
    const Json report_call = Json::parse(R"(["desktop_report_boot_failure",{"startupOnly":true}])");
    EXPECT_EQ(seen["calls"], Json::array({report_call, report_call}));
}

// Replays the errors with a bridge that rejects, one that throws synchronously and none at all;
// every dispatch must still return handled. The rejecting and throwing fakes record each call
// before failing, so they count 2 and the missing bridge counts 0.
TEST_F(InitScriptInNode, AFailingOrMissingBridgeNeverDisturbsThePage) {
    struct Case {
        std::string_view scenario;
        int calls;
    };
    // A rejection must be swallowed: node ends with a failure on an unhandled one.
    for (const Case& c : {Case{"rejecting-bridge", 2}, Case{"throwing-bridge", 2}, Case{"no-bridge", 0}}) {
        Json seen = observe("plain.js", c.scenario);
        ASSERT_TRUE(seen["report"].is_array()) << c.scenario;
        for (const Json& step : seen["report"])
            EXPECT_EQ(step["outcome"], "handled") << c.scenario << step;
        EXPECT_EQ(seen["calls"].size(), static_cast<std::size_t>(c.calls)) << c.scenario;
    }
}

TEST_F(InitScriptInNode, FontLoaderLinksTheStylesheetOnceTheHeadExists) {
    const Json link = Json::parse(
        R"({"id":"zephra-installed-fonts","rel":"stylesheet","href":"zephra://localhost/__desktop_fonts/font.css"})");

    Json late = observe("fonts.js", "fonts-late")["report"];
    EXPECT_EQ(late["domContentLoaded"], Json::parse(R"([{"once":true}])"));
    EXPECT_EQ(late["appendedBeforeLoad"], 0);
    EXPECT_EQ(late["links"], Json::array({link}));

    Json early = observe("fonts.js", "head-early")["report"];
    EXPECT_EQ(early["domContentLoaded"], Json::array());
    EXPECT_EQ(early["links"], Json::array({link}));
}

// No link may appear in these cases: plain.js was built without the probe, an element with the
// link's id already exists, the shell object lacks convertFileSrc, or there is no shell object at
// all.
TEST_F(InitScriptInNode, FontLoaderStaysOutWhenNotWantedOrNotPossible) {
    struct Case {
        std::string_view script;
        std::string_view scenario;
    };
    const Case cases[] = {
        {"plain.js", "head-early"},          // no stylesheet to serve
        {"plain.js", "fonts-late"},          // nor later
        {"fonts.js", "head-existing-link"},  // already linked
        {"fonts.js", "no-converter"},        // the bridge cannot name the scheme's URL
        {"fonts.js", "no-bridge-fonts"},
    };
    for (const Case& c : cases) {
        Json report = observe(c.script, c.scenario)["report"];
        EXPECT_EQ(report["links"], Json::array()) << c.script << " " << c.scenario;
    }
}

}  // namespace
}  // namespace zephra_desktop::bridge
