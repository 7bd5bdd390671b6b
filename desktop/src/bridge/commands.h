#pragma once
// The command rows and their dispatch: the authority check for the calling window and page, the
// payload's shape, the one-dialog-at-a-time guard, and the thread each command runs on. Subsystems
// write the rows; the bridge routes calls by them without knowing any subsystem.
//
// Where a command runs: at once on the main thread; as window work on the main thread, one after the
// other in arrival order (WindowSystem::queue_window_work), with at most kWaitingWindowWorkLimit of a
// page waiting; or as a task on the blocking pool (it waits on a dialog, the network or a lock) or on
// the pool the row picks for the call. The `window` argument of a task is looked up on the main thread
// before the task starts (window look-ups are main-thread only). A task that has not started when the
// program ends is rejected with kProgramEnding. The payload must be a JSON object, else the call is
// refused with the argument error for the key `args`. A command that shows a dialog has one open at a
// time: another call while it is open is refused with "`{command}` already has its dialog open". A
// call is answered with JSON or rejected with an error value: a body's error text as a JSON string, a
// plugin call's error as its {code, message} object, an argument error as the text
// "invalid args `{key}` for command `{command}`: {cause}".
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/command_authority.h"
#include "platform/commands.h"
#include "platform/platform.h"
#include "platform/window.h"
#include "support/program_facts.h"
#include "support/runtime.h"

namespace zephra_desktop::commands {

enum class RunsOn { MainThread, WindowWork, Task };

// The error a plugin call rejects with; written as {"code", "message"}.
struct PluginCallError {
    std::string code;
    std::string message;
};

using CommandError = std::variant<std::string, PluginCallError>;
using CommandResult = std::expected<nlohmann::json, CommandError>;

// The rejection of a task dropped unstarted at the end of the program.
inline constexpr std::string_view kProgramEnding = "the program is ending";

// How many window commands of one page may wait behind the piece of window work that runs. A call
// past it is refused at once (window_work_refused), so that a page flooding the queue delays neither
// the other page's commands nor the user's own window actions for long.
inline constexpr std::size_t kWaitingWindowWorkLimit = 8;
// "`{command}` refused: 8 window commands of this window are already waiting".
std::string window_work_refused(std::string_view command);

nlohmann::json error_to_json(const CommandError& error);

// "unsupported desktop plugin {plugin}": a plugin call's plugin that no row serves.
std::string unsupported_plugin(std::string_view plugin);

// "invalid args `{key}` for command `{command}`: {cause}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);

// Reads a call's payload arguments by their JSON names. Every failure is already the whole
// argument error text.
class ArgReader {
  public:
    ArgReader(std::string_view command, const nlohmann::json& payload, bool raw_payload);

    // The payload must be a JSON object (the page's absent `args` arrives as {}). A bytes payload is
    // refused here for a command without arguments, and by its first argument otherwise.
    std::expected<void, std::string> check_shape(bool takes_arguments) const;

    std::expected<std::uint64_t, std::string> required_u64(std::string_view key) const;
    std::expected<std::optional<std::uint64_t>, std::string> optional_u64(std::string_view key) const;
    std::expected<std::string, std::string> required_string(std::string_view key) const;
    std::expected<std::optional<std::string>, std::string> optional_string(std::string_view key) const;
    std::expected<bool, std::string> required_bool(std::string_view key) const;
    std::expected<std::optional<bool>, std::string> optional_bool(std::string_view key) const;
    // Any value; the key must be present, null is passed on.
    std::expected<nlohmann::json, std::string> required_value(std::string_view key) const;
    // The member as it stands, for a reader of its own: nothing when absent.
    std::expected<const nlohmann::json*, std::string> optional_member(std::string_view key) const;

    // The argument error of `key`.
    std::string error(std::string_view key, std::string_view cause) const;

  private:
    // The member, nothing when absent or null, or the error of a payload without JSON values.
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;

    std::string command_;
    const nlohmann::json& payload_;
    bool raw_payload_;
};

struct PluginRow;

// What a task settles on the main thread as its call arrives: the pool it runs on and, for a plugin
// call, its plugin's row (null when no row serves the plugin), so that the task does not look it up
// again.
struct TaskRoute {
    support::Pool pool = support::Pool::Blocking;
    const PluginRow* plugin = nullptr;
};

// One call as a handler reads it.
struct CallContext {
    platform::Platform& platform;
    // The clock, the start, the folders and the identity of the running program.
    const support::ProgramFacts& facts;
    const platform::CommandCall& call;
    ArgReader args;
    // A task's `window` argument, looked up on the main thread before the task started: the label, or
    // the refusal. Absent for a call running on the main thread, which looks its window up itself.
    std::optional<std::expected<std::string, std::string>> window_label;
    // A task's plugin row, found by its route.
    const PluginRow* plugin = nullptr;
    std::stop_token stop;
    // Set by a handler that settles the reply itself, later (answer_later).
    bool answered_later = false;
};

using CommandHandler = std::function<CommandResult(CallContext& call)>;

struct CommandRow {
    std::string_view name;
    RunsOn runs_on = RunsOn::MainThread;
    // Whether the handler reads arguments from the payload.
    bool takes_arguments = false;
    CommandHandler handler = {};
    // For a task: where this call runs; empty for the blocking pool.
    std::function<TaskRoute(const platform::CommandCall& call)> task_route = {};
    // Shows a dialog: one call at a time.
    bool shows_dialog = false;
    // Rejects with PluginCallError values (a task dropped unstarted too).
    bool plugin_errors = false;
};

// The `window` argument: the calling web view must be the single web view of a window. Main thread.
std::expected<std::shared_ptr<platform::Window>, std::string> window_arg(CallContext& c);
// The same check, giving the calling web view (its window() is the `window` argument). Main thread.
std::expected<std::shared_ptr<platform::Webview>, std::string> webview_arg(CallContext& c);
// The `window` argument as a task reads it: the label the main thread found.
std::expected<std::string, std::string> window_label_arg(CallContext& c);

// A window command's answer: its JSON value or its error text.
CommandResult answer(std::expected<nlohmann::json, std::string> body);
// For a window command that answers once the window has settled: the reply is settled by the
// function given here, not when the handler returns.
std::function<void(std::expected<nlohmann::json, std::string>)> answer_later(CallContext& c);

// Exact, case-sensitive lookup: the first row of that name.
const CommandRow* find_command(std::span<const CommandRow> rows, std::string_view name);

// "Command {key} not found": an admitted key without a row.
std::string command_not_found(std::string_view key);

// The program's command handler: routes the calls of one running program by its rows. Lives as long
// as the tasks it posts.
class CommandDispatcher final : public platform::CommandHandler {
  public:
    CommandDispatcher(platform::Platform& platform, support::Runtime& runtime,
                      const support::ProgramFacts& facts, const manifest::CommandAuthority& authority,
                      std::vector<CommandRow> rows);

    // Exact, case-sensitive lookup.
    const CommandRow* find(std::string_view name) const;

    // The authority check for the calling window and page ("Command {key} not allowed by ACL"), then
    // the rows ("Command {key} not found" for a key without one). Main thread; a task command returns
    // at once and replies from a worker.
    void handle(platform::CommandCall call) override;

    // Runs one admitted call by its row (no authority check); false when the name has no row.
    bool invoke(platform::CommandCall& call);

  private:
    class CallRunner;
    struct WaitingWindowWork;

    bool claim_dialog(const platform::CommandCall& call, const CommandRow& row);
    void release_dialog(const CommandRow& row);

    platform::Platform& platform_;
    support::Runtime& runtime_;
    const support::ProgramFacts& facts_;
    const manifest::CommandCheck check_;
    std::vector<CommandRow> rows_;
    std::mutex dialogs_mutex_;
    std::set<std::string_view> open_dialogs_;
    // The window commands each page has waiting; shared with the queued pieces, which may be dropped
    // after the dispatcher.
    std::shared_ptr<WaitingWindowWork> waiting_window_work_;
};

}  // namespace zephra_desktop::commands
