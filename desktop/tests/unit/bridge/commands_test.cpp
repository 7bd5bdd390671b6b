/*
 * Runs the page commands through the fake platform against a fresh application that has a "main"
 * and a "player" window, and checks what each call settles to. `call` invokes a command as a given
 * window, page URL and frame, waits until the reply arrives, and returns the outcome's `resolved`
 * flag and value. The tests cover several things: the command table, how arguments are read and
 * which rejection is reported first, refusal by the authority before any body runs, bytes
 * payloads, plugin errors returned as objects, and the boot failure report. Within one test every
 * call shares the fixture's application, so later calls see settings or boot state changed by
 * earlier ones.
 */
#include "shell/commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>

#include "bridge/bridge.h"
#include "support/contract_commands.h"
#include "support/downloads_fixture.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::commands {
namespace {

using nlohmann::json;
using testing::ShellFixture;

// Every test gets its own fixture, with the application made and both labelled windows open.
class CommandsTest : public ::testing::Test {
  protected:
    CommandsTest() {
        shell.make_app();
        // Both windows are opened so that player-only commands can be admitted from "player" and
        // refused when they come from "main".
        shell.open_window("main");
        shell.open_window("player");
    }

    // The settled outcome of a call from a page of `label`.
    testing::FakePlatform::CommandOutcome call(const std::string& command, json payload,
                                               const std::string& label = "main",
                                               std::string page = "zephra://localhost/index.html",
                                               bool top_frame = true) {
        // The label, page URL and top_frame flag are what the authority checks. The defaults make
        // an admitted call from the main window's top frame, and any other origin is refused with
        // the ACL text.
        auto outcome = shell.platform.invoke(label, command, std::move(payload), std::move(page), top_frame);
        // EXPECT rather than ASSERT: an unsettled call is recorded with its command name, and the
        // outcome is still returned, so the later checks compare whatever it holds.
        EXPECT_TRUE(shell.settled(outcome)) << command;
        return *outcome;
    }

    ShellFixture shell;
};

// The same text comes back for all three fullscreen commands when called from "main", including a
// set call whose arguments were read without error.
const std::string kFullscreenRefusal = "player fullscreen can only be controlled by the player window";

// Builds the rejection for an absent required key. For example,
// missing("desktop_open_player_window", "videoId") passes the detail "command
// desktop_open_player_window missing required key videoId" to invalid_args with that key and
// command.
std::string missing(std::string_view command, std::string_view key) {
    return invalid_args(key, command, fmt::format("command {} missing required key {}", command, key));
}

// What `desktop_runtime_info` answers, made from the rows and the fixed members a page relies on, not
// by the function that builds the answer.
json expected_runtime_info(app::App& app) {
    // Command names in row order: the array comparison at the end of the empty-payload test is
    // order-sensitive.
    json commands = json::array();
    for (const CommandRow& row : page_command_rows(app))
        commands.push_back(std::string(row.name));
    // Each plugin maps to its method names in row order.
    json plugins = json::object();
    for (const PluginRow& row : plugin_rows(app)) {
        json methods = json::array();
        for (const auto& method : row.methods)
            methods.push_back(std::string(method.name));
        plugins[std::string(row.name)] = std::move(methods);
    }
    // A default nlohmann::json object keeps its keys sorted, so the order written here does not
    // affect the comparison.
    return {{"architecture", "x86_64"},
            {"capabilities",
             {{"bootRecovery", 1},
              {"localProxy", 1},
              {"offlineDownloads", 1},
              {"window", 1},
              {"windowMemory", 2}}},
            {"commands", std::move(commands)},
            {"events", testing::contract_events()},
            {"platform", "windows"},
            {"plugins", std::move(plugins)},
            {"protocol", 1},
            {"resourceProtocols", {1, 2}},
            {"sdkBuild", 1},
            {"sdkVersion", "0.1.0"}};
}

// Checks that each row's name leads back to that same row, and that exactly three rows run as
// tasks.
TEST_F(CommandsTest, TableHoldsTheContractsCommandsWithThreeTasks) {
    const std::vector<CommandRow> rows = page_command_rows(*shell.app);
    std::vector<std::string_view> tasks;
    for (const auto& row : rows) {
        // The lookup is compared by address. Two rows sharing a name would give one of them a
        // pointer to the other, and the check would fail.
        EXPECT_EQ(find_command(rows, row.name), &row);
        if (row.runs_on == RunsOn::Task)
            tasks.push_back(row.name);
    }
    // Order matters: the three task rows must appear in the table in this order.
    EXPECT_EQ(tasks, (std::vector<std::string_view>{"desktop_choose_download_directory",
                                                    "desktop_export_diagnostics", "desktop_plugin_call"}));
}

// Every page command row called with an empty payload from the main window: the first payload
// argument that is required is reported missing, a command for the player window alone refuses the
// main window, the others answer.
TEST_F(CommandsTest, EveryCommandWithAnEmptyPayload) {
    // The commands that refuse an empty payload from the main window; every other command answers.
    const std::map<std::string_view, std::string> refusals{
        {"desktop_plugin_call", missing("desktop_plugin_call", "plugin")},
        {"desktop_player_ready", "player ready can only be sent by the player window"},
        {"desktop_open_player_window", missing("desktop_open_player_window", "videoId")},
        {"desktop_control_main_window", missing("desktop_control_main_window", "action")},
        {"desktop_control_player_window", missing("desktop_control_player_window", "action")},
        {"desktop_return_to_main_window", "return to main can only be sent by the player window"},
        {"desktop_set_player_fullscreen", missing("desktop_set_player_fullscreen", "fullscreen")},
        {"desktop_player_fullscreen_state", kFullscreenRefusal},
        {"desktop_toggle_player_fullscreen", kFullscreenRefusal},
        {"desktop_set_remember_window_layout", missing("desktop_set_remember_window_layout", "enabled")},
    };
    // Counts the rows that matched a refusal. The check after the loop catches a refusal whose
    // command has no row, because no row would ever match it.
    std::size_t refused = 0;
    // Dialogs opened across all the separate applications together.
    std::size_t dialogs = 0;
    for (const CommandRow& row : page_command_rows(*shell.app)) {
        // Each on an application of its own, so that none sees what another changed (after a boot
        // failure report, the start's confirmation refuses).
        ShellFixture own;
        // Same setup as the fixture, repeated per row because each command needs a clean
        // application.
        own.make_app();
        own.open_window("main");
        own.open_window("player");
        // Any folder or save dialog returns no location, so the two dialog commands finish without
        // choosing anything.
        own.platform.script_pick_answer(std::nullopt);  // a dialog is cancelled
        auto outcome = own.platform.invoke("main", std::string(row.name), json::object());
        ASSERT_TRUE(own.settled(outcome)) << row.name;
        // Picks are counted from each separate application and added up.
        dialogs += own.platform.picks.size();
        if (auto it = refusals.find(row.name); it != refusals.end()) {
            ++refused;
            // A refusal is a rejection whose value is the bare string, not an object.
            EXPECT_FALSE(outcome->resolved) << row.name;
            EXPECT_EQ(outcome->value, json(it->second)) << row.name;
        } else {
            // The value is dumped so that an unexpected rejection shows its text.
            EXPECT_TRUE(outcome->resolved) << row.name << ": " << outcome->value.dump();
        }
    }
    EXPECT_EQ(refused, refusals.size()) << "a refusal above names a command without a row";
    EXPECT_EQ(dialogs, 2u) << "the export's save dialog and the download folder's dialog";
    // Checked on the fixture's own application, which no call in this test has touched.
    EXPECT_EQ(call("desktop_runtime_info", json::object()).value, expected_runtime_info(*shell.app));
}

// Every case runs on the same application in array order, so the layout cases that pass reach the
// body and change the settings checked at the end.
TEST_F(CommandsTest, ArgumentReadingTable) {
    struct Case {
        std::string command;
        json payload;
        // An empty string means the call must resolve. Any other text is the exact rejection
        // value.
        std::string
            error;  // the rejection (a window refusal when the arguments reached the body); empty: resolved
    };
    const std::string open = "desktop_open_player_window";
    const std::string plugin = "desktop_plugin_call";
    const std::string layout = "desktop_set_remember_window_layout";
    const std::string fullscreen = "desktop_set_player_fullscreen";
    // Covers the range edges: 18446744073709551615, the largest u64, is accepted, while -1 is an
    // invalid value rather than an invalid type.
    const Case cases[] = {
        // videoId: an unsigned 64-bit integer only.
        {open,
         {{"videoId", "42"}},
         invalid_args("videoId", open, "invalid type: string \"42\", expected u64")},
        {open, {{"videoId", -1}}, invalid_args("videoId", open, "invalid value: integer `-1`, expected u64")},
        {open,
         {{"videoId", 1.5}},
         invalid_args("videoId", open, "invalid type: floating point `1.5`, expected u64")},
        {open, {{"videoId", nullptr}}, invalid_args("videoId", open, "invalid type: null, expected u64")},
        {open, {{"videoId", 18446744073709551615ull}}, ""},
        {open, {{"videoId", 42}}, ""},
        // Arguments are read in order: the first failure is the one reported.
        {open, {{"launchMode", 5}}, missing(open, "videoId")},
        {open,
         {{"videoId", 42}, {"launchMode", 5}},
         invalid_args("launchMode", open, "invalid type: integer `5`, expected a string")},
        {open,
         {{"videoId", 42}, {"initialEpisodeIndex", "1"}},
         invalid_args("initialEpisodeIndex", open, "invalid type: string \"1\", expected u64")},
        {open,
         {{"videoId", 42}, {"launchMode", nullptr}, {"initialPlayFrom", "x"}, {"initialEpisodeIndex", 0}},
         ""},
        // options: the key must be there; null is a value.
        {plugin, {{"plugin", "NativeNetwork"}, {"method", "request"}}, missing(plugin, "options")},
        {plugin, {{"plugin", "Haptics"}, {"method", "impact"}, {"options", nullptr}}, ""},
        {plugin,
         {{"plugin", 5}, {"method", "request"}, {"options", {}}},
         invalid_args("plugin", plugin, "invalid type: integer `5`, expected a string")},
        {plugin, {{"plugin", "Haptics"}, {"options", {}}}, missing(plugin, "method")},
        // dimension: "size", "position", or none.
        {layout, {{"enabled", true}}, ""},
        {layout, {{"enabled", true}, {"dimension", nullptr}}, ""},
        {layout, {{"enabled", false}, {"dimension", "size"}}, ""},
        {layout, {{"enabled", false}, {"dimension", "position"}}, ""},
        {layout,
         {{"enabled", true}, {"dimension", "width"}},
         invalid_args("dimension", layout,
                      "unknown variant `width`, expected `size` or `position` at line 1 column 1")},
        {layout,
         {{"enabled", "yes"}},
         invalid_args("enabled", layout, "invalid type: string \"yes\", expected a boolean")},
        {layout,
         {{"enabled", nullptr}},
         invalid_args("enabled", layout, "invalid type: null, expected a boolean")},
        {fullscreen,
         {{"fullscreen", 1}},
         invalid_args("fullscreen", fullscreen, "invalid type: integer `1`, expected a boolean")},
        {fullscreen, {{"fullscreen", true}}, kFullscreenRefusal},
        {"desktop_control_main_window",
         {{"action", true}},
         invalid_args("action", "desktop_control_main_window",
                      "invalid type: boolean `true`, expected a string")},
        {"desktop_report_boot_failure",
         {{"startupOnly", "true"}},
         invalid_args("startupOnly", "desktop_report_boot_failure",
                      "invalid type: string \"true\", expected a boolean")},
    };
    // Every case is called from the main window's page. That is why the valid
    // set_player_fullscreen case still rejects, with the window refusal from its body.
    for (const Case& c : cases) {
        auto outcome = call(c.command, c.payload);
        // Resolved exactly when no error is expected.
        EXPECT_EQ(outcome.resolved, c.error.empty()) << c.command << " " << c.payload.dump();
        if (!c.error.empty()) {
            EXPECT_EQ(outcome.value, json(c.error)) << c.command << " " << c.payload.dump();
        }
    }
    // The last dimension given reached the body: position memory is off, size memory was turned off before.
    auto settings = call("desktop_settings", json::object()).value;
    // Size memory was turned off by {enabled false, dimension "size"}. The later enabled cases
    // were all rejected before the body ("width", "yes", null), so none turned it back on.
    EXPECT_EQ(settings["rememberWindowSize"], false);
    EXPECT_EQ(settings["rememberWindowPosition"], false);
}

// Plugin calls are made through desktop_plugin_call. A plugin failure rejects with a {code,
// message} object rather than a bare string.
TEST_F(CommandsTest, PluginCallsReachTheBridgeAndItsErrorsComeBackAsObjects) {
    const std::string plugin = "desktop_plugin_call";
    auto acknowledged =
        call(plugin, {{"plugin", "Router"}, {"method", "commit"}, {"options", json::object()}});
    EXPECT_TRUE(acknowledged.resolved);
    // An acknowledging method resolves with an empty object, not null.
    EXPECT_EQ(acknowledged.value, json::object());

    // An unknown method of a known plugin rejects with UNSUPPORTED_METHOD, naming it as
    // "Plugin.method".
    auto unknown = call(plugin, {{"plugin", "Haptics"}, {"method", "fly"}, {"options", json::object()}});
    EXPECT_FALSE(unknown.resolved);
    EXPECT_EQ(unknown.value,
              (json{{"code", "UNSUPPORTED_METHOD"}, {"message", "unsupported desktop method Haptics.fly"}}));

    // The media proxy answers through the same call: stopping a proxy that never started is no error.
    auto proxy_stop =
        call(plugin, {{"plugin", "LocalProxy"}, {"method", "stop"}, {"options", json::object()}});
    EXPECT_TRUE(proxy_stop.resolved) << proxy_stop.value;

    // The file plugins answer through the same call, in the application's folders.
    auto written = call(plugin, {{"plugin", "Filesystem"},
                                 {"method", "writeFile"},
                                 {"options", {{"path", "a.txt"}, {"data", "hi"}, {"encoding", "utf8"}}}});
    // A relative path is written under the data root's files/data folder, as the read-back below
    // shows.
    ASSERT_TRUE(written.resolved) << written.value.dump();
    EXPECT_EQ(testing::file_text(shell.data_root() / "Velune/files/data/a.txt"), "hi");
    auto missing_path =
        call(plugin, {{"plugin", "Filesystem"}, {"method", "readFile"}, {"options", json::object()}});
    // readFile without a path rejects with OPERATION_FAILED.
    EXPECT_EQ(missing_path.value, (json{{"code", "OPERATION_FAILED"}, {"message", "missing path"}}));
    auto status = call(
        plugin, {{"plugin", "CapacitorDownloader"}, {"method", "checkStatus"}, {"options", {{"id", "x"}}}});
    // An id that no download has rejects as not found.
    EXPECT_EQ(status.value, (json{{"code", "OPERATION_FAILED"}, {"message", "download task not found"}}));
    auto cache =
        call(plugin, {{"plugin", "StorageInfo"}, {"method", "getCacheInfo"}, {"options", json::object()}});
    ASSERT_TRUE(cache.resolved) << cache.value.dump();
    // A new application reports zero cache bytes.
    EXPECT_EQ(cache.value["cacheBytes"], 0);
}

// `args` is a plain object or absent (the bridge sends {} then): any other JSON value, and bytes
// for a command without arguments, is refused before the body runs, so no dialog opens.
TEST_F(CommandsTest, ArgumentsThatAreNoObjectAreRefusedBeforeTheBody) {
    // Includes the two dialog commands, a command that reports a boot failure, one with required
    // arguments, and a built-in window key, so refusal is shown to come before any of those
    // bodies.
    const std::vector<std::string> commands = {"desktop_choose_download_directory",
                                               "desktop_export_diagnostics",
                                               "desktop_settings",
                                               "desktop_runtime_info",
                                               "desktop_confirm_resource_ready",
                                               "desktop_report_boot_failure",
                                               "desktop_open_player_window",
                                               "plugin:window|start_dragging"};
    // Each non-object JSON type, paired with the word the message uses for it.
    const std::vector<std::pair<json, std::string>> payloads = {
        {nullptr, "null"}, {5, "number"}, {"x", "string"}, {json::array({1}), "array"}, {true, "boolean"}};
    for (const auto& command : commands) {
        for (const auto& [payload, type] : payloads) {
            auto outcome = call(command, payload);
            EXPECT_FALSE(outcome.resolved) << command << " " << payload.dump();
            EXPECT_EQ(
                outcome.value,
                json(invalid_args("args", command,
                                  fmt::format("command {} expected its arguments as a JSON object, got {}",
                                              command, type))))
                << command << " " << payload.dump();
        }
    }
    // No pick and no message shows that no body ran for any of the calls above.
    EXPECT_TRUE(shell.platform.picks.empty()) << "no dialog was opened";
    EXPECT_TRUE(shell.platform.messages.empty()) << "no boot failure was reported";

    // Commands that take no arguments still refuse a bytes payload.
    for (const std::string command : {"desktop_choose_download_directory", "desktop_export_diagnostics"}) {
        // The call is built by hand because invoke takes a JSON payload. raw_payload marks it as
        // bytes.
        platform::CommandCall raw;
        raw.command = command;
        raw.raw_payload = true;
        raw.window_label = "main";
        raw.page_url = "zephra://localhost/index.html";
        raw.top_frame = true;
        auto outcome = std::make_shared<testing::FakePlatform::CommandOutcome>();
        // capturing_reply stores the reply into the shared outcome read below.
        raw.reply = testing::FakePlatform::capturing_reply(outcome);
        // Handed straight to the platform's command handler.
        shell.platform.command_handler->handle(std::move(raw));
        ASSERT_TRUE(shell.settled(outcome)) << command;
        // This wording differs from the JSON-type refusal above.
        EXPECT_EQ(outcome->value,
                  json(invalid_args("args", command,
                                    fmt::format("command {} expected its arguments as a JSON object but the "
                                                "IPC call used a bytes payload",
                                                command))));
    }
    // Still no dialog after the bytes calls.
    EXPECT_TRUE(shell.platform.picks.empty());
}

// The folder the dialog returns is not used as it is: a fixed subfolder name is appended to it.
TEST_F(CommandsTest, TheChosenDownloadFolderIsTheSettingsFolder) {
    const auto picked = shell.dir.path() / "media";
    std::filesystem::create_directories(picked);
    // The next pick answers with this URL and path.
    shell.platform.script_pick_answer(platform::PickedLocation{"file://" + picked.string(), picked});
    auto chosen = call("desktop_choose_download_directory", json::object());
    ASSERT_TRUE(chosen.resolved) << chosen.value.dump();
    // The answer is the picked path plus the fixed subfolder.
    EXPECT_EQ(chosen.value["downloadDirectory"], (picked / "Quillo下载").string());
    ASSERT_EQ(shell.platform.picks.size(), 1u);
    // The dialog's title is checked as the fixed string.
    EXPECT_EQ(shell.platform.picks[0].folder.title, "选择视频下载位置");
    // The settings report the same folder, so the choice was stored.
    EXPECT_EQ(call("desktop_settings", json::object()).value["downloadDirectory"],
              (picked / "Quillo下载").string());
}

// Sent from the player page, which may call this command. The rejection therefore comes from
// reading the "fullscreen" key, and the message names that key.
TEST_F(CommandsTest, RawBytesPayloadIsRefusedForThePayloadArgument) {
    platform::CommandCall raw;
    raw.command = "desktop_set_player_fullscreen";
    raw.raw_payload = true;
    raw.window_label = "player";
    raw.page_url = "zephra://localhost/index.html?desktopWindow=player";
    auto outcome = std::make_shared<testing::FakePlatform::CommandOutcome>();
    raw.reply = testing::FakePlatform::capturing_reply(outcome);
    shell.platform.command_handler->handle(std::move(raw));
    // Asserted as soon as handle returns, so this rejection is expected before handle returns.
    ASSERT_TRUE(outcome->settled);
    EXPECT_EQ(outcome->value,
              json(invalid_args("fullscreen", "desktop_set_player_fullscreen",
                                "command desktop_set_player_fullscreen expected a value for key "
                                "fullscreen but the IPC call used a bytes payload")));
}

TEST_F(CommandsTest, AuthorityRefusesBeforeAnyBodyRuns) {
    // The ACL refusal text, which also names an empty command.
    const auto refused = [](std::string_view name) {
        return json(fmt::format("Command {} not allowed by ACL", name));
    };
    // Names that only resemble a table entry.
    for (std::string name : {"Desktop_settings", "desktop_settings ", "desktop_unknown", ""}) {
        // Case changes, a trailing blank, unknown names and the empty name all get the ACL
        // refusal.
        auto outcome = call(name, json::object());
        EXPECT_FALSE(outcome.resolved);
        EXPECT_EQ(outcome.value, refused(name)) << name;
    }
    // Callers the capability does not cover: another window, a remote page, a sub-frame.
    struct Origin {
        std::string label;
        std::string page;
        bool top;
    };
    // The origins are: an unknown label, a remote host, the program's scheme and host with a port,
    // and a sub-frame.
    for (const Origin& o : {Origin{"other", "zephra://localhost/index.html", true},
                            Origin{"main", "https://evil.example/index.html", true},
                            Origin{"main", "zephra://localhost:8080/index.html", true},
                            Origin{"main", "zephra://localhost/index.html", false}}) {
        // A boot failure report would change the boot guard if it got through.
        auto outcome = call("desktop_report_boot_failure", {{"startupOnly", false}}, o.label, o.page, o.top);
        EXPECT_FALSE(outcome.resolved) << o.label << " " << o.page;
        EXPECT_EQ(outcome.value, refused("desktop_report_boot_failure")) << o.label << " " << o.page;
    }
    // The boot guard is still pending and no recovery was shown, so no report reached its body.
    EXPECT_EQ(shell.app->boot_guard().boot_state.load(), boot::kBootPending);
    EXPECT_FALSE(shell.app->boot_guard().recovery_shown.load());
    // The player window's page carries its query and is admitted.
    auto from_player = call("desktop_runtime_info", json::object(), "player",
                            "zephra://localhost/index.html?desktopWindow=player");
    // The player page's query string does not stop admission.
    EXPECT_TRUE(from_player.resolved);
}

// A window made without its web view.
TEST_F(CommandsTest, WindowArgumentNeedsTheWindowsOwnWebview) {
    // A window without its web view: commands that take the calling window refuse before the body.
    ShellFixture bare;
    bare.make_app();
    platform::WindowOptions options;
    options.label = "main";
    // Created directly on the platform rather than through open_window, so it has no web view.
    ASSERT_TRUE(bare.platform.create_window(options));
    auto outcome = bare.platform.invoke("main", "desktop_report_boot_failure", json::object());
    ASSERT_TRUE(outcome->settled);
    // The rejection is the lookup error for the web view's window. The body never runs, as the
    // unchanged boot state shows.
    EXPECT_EQ(outcome->value, json("could not find the window of webview `main`"));
    EXPECT_EQ(bare.app->boot_guard().boot_state.load(), boot::kBootPending);
    // Commands without a window argument are not affected.
    EXPECT_TRUE(bare.platform.invoke("main", "desktop_runtime_info", json::object())->resolved);
}

// The dispatcher is called directly, past the authority, which refuses the "other" label.
TEST_F(CommandsTest, BodyErrorIsTheBareTextAndPluginErrorsAreObjects) {
    // The report from a window other than main or player: its body's own error, unwrapped.
    shell.open_window("other");
    platform::CommandCall direct;
    direct.command = "desktop_report_boot_failure";
    direct.payload = json::object();
    direct.window_label = "other";
    auto outcome = std::make_shared<testing::FakePlatform::CommandOutcome>();
    direct.reply = testing::FakePlatform::capturing_reply(outcome);
    // invoke returns true for a known command. The reply carries the body's own error.
    EXPECT_TRUE(shell.app->command_dispatcher().invoke(direct));
    // The body's error arrives as the bare text, with no wrapping.
    EXPECT_EQ(outcome->value, json("unsupported recovery window"));

    platform::CommandCall unknown;
    unknown.command = "desktop_nothing";
    // An unknown command makes invoke return false.
    EXPECT_FALSE(shell.app->command_dispatcher().invoke(unknown));

    // The keys come out as "code" then "message", which is nlohmann's sorted key order.
    EXPECT_EQ(error_to_json(PluginCallError{"OPERATION_FAILED", "missing HTTP URL"}).dump(),
              R"({"code":"OPERATION_FAILED","message":"missing HTTP URL"})");
}

TEST_F(CommandsTest, BootFailureReportQueuesTheRecoveryDialogOnce) {
    // Without startupOnly the report fails the start and queues the dialog; later reports add nothing.
    auto first = call("desktop_report_boot_failure", json::object());
    EXPECT_TRUE(first.resolved);
    EXPECT_EQ(first.value, json(nullptr));
    // The second report, from the player, resolves but queues nothing more.
    auto second = call("desktop_report_boot_failure", {{"startupOnly", true}}, "player",
                       "zephra://localhost/index.html?desktopWindow=player");
    EXPECT_TRUE(second.resolved);
    // The failure from the first report still holds.
    EXPECT_EQ(shell.app->boot_guard().boot_state.load(), boot::kBootFailed);
    // Only one recovery message was queued across both reports.
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_EQ(shell.platform.messages[0].dialog.title, "Quillo界面恢复");
}

}  // namespace
}  // namespace zephra_desktop::commands
