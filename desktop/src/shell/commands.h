#pragma once
// The desktop command table: the twenty-one commands the pages may call and the shell's built-in
// "plugin:" keys it serves itself, each a row the bridge's dispatcher routes by (bridge/commands.h
// says where each kind runs and how calls are answered).
//
// Five commands run at once on the main thread; the thirteen window commands run as window work; three
// run as tasks: on the blocking pool, since they wait on a dialog, the network or a lock, except a
// plugin call whose plugin never waits, which runs on the worker pool.
#include <span>
#include <string_view>

#include "bridge/commands.h"
#include "platform/commands.h"
#include "platform/window.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::commands {

// One row of the table: the bridge's row with a body over the application.
struct CommandEntry {
    std::string_view name;
    RunsOn runs_on;
    CommandResult (*body)(app::App& app, CallContext& call);
    // For a task: the pool of this call; null for the blocking pool.
    support::Pool (*task_pool)(const platform::CommandCall& call) = nullptr;
    bool takes_arguments = false;
    bool shows_dialog = false;
    bool plugin_errors = false;
};

// The table in its fixed order.
std::span<const CommandEntry> command_table();
// Exact, case-sensitive lookup.
const CommandEntry* find_command(std::string_view name);

// The dispatcher's rows for `app`: the table, then the built-in keys.
std::vector<CommandRow> command_rows(app::App& app);

// The one command handler: the authority check for the calling window and page, then the table.
// Runs on the main thread; task commands return at once and reply from a worker.
void handle_command(app::App& app, platform::CommandCall call);

// Runs one admitted call by the table (no authority check); false when the name is not in the table.
// Main thread; a task command is handed to its pool and answers from there.
// Of the shell's built-in "plugin:" keys only the URL opener's open_url and the two window commands
// below are served here; any other is left unhandled, which the authority answers with
// "Command {key} not found".
bool invoke_handler(app::App& app, platform::CommandCall& call);

// "plugin:window|start_dragging": the move drag of the calling window, for the title area of an
// undecorated window. Answers null.
CommandResult window_start_dragging(platform::Window& window);
// "plugin:window|internal_toggle_maximize": maximizes the calling window when it is not maximized and
// restores it when it is; a window that may not be resized or maximized is left alone. Answers null.
CommandResult window_internal_toggle_maximize(platform::Webview& webview);

}  // namespace zephra_desktop::commands
