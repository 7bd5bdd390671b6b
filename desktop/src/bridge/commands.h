#pragma once
// The desktop command table: the twenty-one commands the pages may call, the reading of their
// arguments, and the one handler every call reaches after the command authority has admitted it.
//
// One table row per command: its name, where it runs and its body. Five commands run at once on the
// main thread; the thirteen window commands run on the main thread as window work, one after the
// other in arrival order (WindowSystem::queue_window_work); three run as tasks: on the blocking pool,
// since they wait on a dialog, the network or a lock, except a plugin call whose plugin never waits,
// which runs on the worker pool. The `window` argument of a task is looked up on the main thread
// before the task starts (window look-ups are main-thread only). A task that has not started when the
// program ends is rejected with kProgramEnding. The payload must be a JSON object, else the call is
// refused with the argument error for the key `args`. A command that shows a dialog (the download
// folder, the diagnostics export) has one open at a time: another call while it is open is refused
// with "`{command}` already has its dialog open". A call is answered with JSON or rejected with an
// error value: a body's error text as a JSON string, a plugin call's error as its {code, message}
// object, an argument error as the text "invalid args `{key}` for command `{command}`: {cause}".
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "platform/commands.h"
#include "platform/window.h"
#include "support/runtime.h"
#include "windows/window_state.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::commands {

enum class RunsOn { MainThread, WindowWork, Task };

// The error a plugin call rejects with; written as {"code", "message"}.
struct PluginCallError {
    std::string code;
    std::string message;
};

using CommandError = std::variant<std::string, PluginCallError>;
using CommandResult = std::expected<nlohmann::json, CommandError>;

// One call as a body reads it (defined with the table).
struct CallContext;
using CommandBody = CommandResult (*)(CallContext& call);

struct CommandEntry {
    std::string_view name;
    RunsOn runs_on;
    CommandBody body;
    // For a task: the pool of this call; null for the blocking pool.
    support::Pool (*task_pool)(const platform::CommandCall& call) = nullptr;
};

// The table in its fixed order.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup.
const CommandEntry* find_command(std::string_view name);

// The rejection of a task dropped unstarted at the end of the program.
inline constexpr std::string_view kProgramEnding = "the program is ending";

nlohmann::json error_to_json(const CommandError& error);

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
    // "size" or "position"; absent or null is none.
    std::expected<std::optional<window_state::WindowMemoryDimension>, std::string> optional_dimension(
        std::string_view key) const;

  private:
    // The member, nothing when absent or null, or the error of a payload without JSON values.
    std::expected<const nlohmann::json*, std::string> lookup(std::string_view key) const;
    std::string error(std::string_view key, std::string_view cause) const;

    std::string command_;
    const nlohmann::json& payload_;
    bool raw_payload_;
};

// The one command handler: the authority check for the calling window and page, then the table.
// Runs on the main thread; task commands return at once and reply from a worker.
void handle_command(app::App& app, platform::CommandCall call);

// Runs one admitted call by the table (no authority check); false when the name is not in the table.
// Main thread; a task command is handed to its pool and answers from there.
// Of the shell's built-in "plugin:" keys only the URL opener's open_url and the two window commands
// below are served here; any
// other is left unhandled, which the authority answers with "Command {key} not found".
bool invoke_handler(app::App& app, platform::CommandCall& call);

// "plugin:window|start_dragging": the move drag of the calling window, for the title area of an
// undecorated window. Answers null.
CommandResult window_start_dragging(platform::Window& window);
// "plugin:window|internal_toggle_maximize": maximizes the calling window when it is not maximized and
// restores it when it is; a window that may not be resized or maximized is left alone. Answers null.
CommandResult window_internal_toggle_maximize(platform::Webview& webview);

}  // namespace zephra_desktop::commands
