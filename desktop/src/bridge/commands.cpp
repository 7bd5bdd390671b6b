/*
 * Routes each command call a page makes to the handler of its row and settles the call's reply.
 * handle asks the authority first, then invoke finds the row by name and refuses a dialog command
 * whose dialog is already open. Otherwise it does one of three things: runs a CallRunner at once,
 * queues it as window work behind a per-page count capped at kWaitingWindowWorkLimit, or posts it
 * to the pool the row's route picks together with a fallback that rejects the call if the job
 * never starts. CallRunner checks the payload's shape, runs the handler, releases the dialog claim
 * and resolves or rejects the reply unless the handler answers later. ArgReader turns payload
 * members into typed values, and each of its failures is already the full argument error for its
 * key.
 */
#include "bridge/commands.h"

#include <fmt/format.h>

#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include "support/expected.h"
#include "support/json.h"

namespace zephra_desktop::commands {

namespace json = support::json;

// A text error becomes a plain JSON string; a PluginCallError becomes an object, e.g.
// {"code":"OPERATION_FAILED","message":"the program is ending"} for a plugin task dropped
// unstarted.
nlohmann::json error_to_json(const CommandError& error) {
    if (const auto* text = std::get_if<std::string>(&error))
        return *text;
    const auto& plugin = std::get<PluginCallError>(error);
    return nlohmann::json{{"code", plugin.code}, {"message", plugin.message}};
}

std::string unsupported_plugin(std::string_view plugin) {
    return fmt::format("unsupported desktop plugin {}", plugin);
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string window_work_refused(std::string_view command) {
    return fmt::format("`{}` refused: {} window commands of this window are already waiting", command,
                       kWaitingWindowWorkLimit);
}

// The payload is held by reference, so the JSON must outlive the reader; in CallRunner it is the
// payload of the call the runner itself owns.
ArgReader::ArgReader(std::string_view command, const nlohmann::json& payload, bool raw_payload)
    : command_(command), payload_(payload), raw_payload_(raw_payload) {}

std::string ArgReader::error(std::string_view key, std::string_view cause) const {
    return invalid_args(key, command_, cause);
}

// With a bytes payload, a command that takes arguments passes here and then fails at its first
// read, because lookup refuses every key; one without arguments is refused now under the key
// `args`. A JSON payload passes only as an object, so an array or null is refused whatever the
// command takes.
std::expected<void, std::string> ArgReader::check_shape(bool takes_arguments) const {
    if (raw_payload_) {
        // A command with arguments names the first one it reads (lookup).
        if (takes_arguments)
            return {};
        return std::unexpected(error(
            "args",
            fmt::format("command {} expected its arguments as a JSON object but the IPC call used a bytes "
                        "payload",
                        command_)));
    }
    if (payload_.is_object())
        return {};
    return std::unexpected(
        error("args", fmt::format("command {} expected its arguments as a JSON object, got {}", command_,
                                  payload_.type_name())));
}

// Three outcomes: an error for a bytes payload, a null pointer for a non-object payload or a
// missing key, or else a pointer to the member, which may itself be JSON null.
std::expected<const nlohmann::json*, std::string> ArgReader::lookup(std::string_view key) const {
    if (raw_payload_) {
        return std::unexpected(error(
            key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                             command_, key)));
    }
    if (!payload_.is_object())
        return nullptr;
    auto it = payload_.find(key);
    if (it == payload_.end())
        return nullptr;
    return &*it;
}

namespace {

// Absent and JSON null both give an empty optional; any other value goes through the reader, and
// the reader's failure text is wrapped into the argument error of the key.
template <class T, class Read>
std::expected<std::optional<T>, std::string> read_optional(
    const std::expected<const nlohmann::json*, std::string>& found, Read read,
    const std::function<std::string(std::string)>& wrap) {
    VELUNE_RETURN_IF_ERROR(found);
    const nlohmann::json* value = *found;
    if (value == nullptr || value->is_null())
        return std::optional<T>{};
    auto read_value = read(json::from_json(*value));
    if (!read_value)
        return std::unexpected(wrap(read_value.error()));
    return std::optional<T>(std::move(*read_value));
}

// Unlike read_optional, a missing key is an error carrying the caller's text, e.g. "invalid args
// `id` for command `x`: command x missing required key id".
template <class T, class Read>
std::expected<T, std::string> read_required(const std::expected<const nlohmann::json*, std::string>& found,
                                            Read read, const std::function<std::string(std::string)>& wrap,
                                            const std::string& missing) {
    VELUNE_RETURN_IF_ERROR(found);
    if (*found == nullptr)
        return std::unexpected(missing);
    // A null value of a required argument is a type error, named by the reader.
    auto read_value = read(json::from_json(**found));
    if (!read_value)
        return std::unexpected(wrap(read_value.error()));
    return std::move(*read_value);
}

}  // namespace

// Both macros expand only inside ArgReader members, where error, command_ and this are in scope;
// the wrapper is called before the member returns, so the captured key view stays valid.
#define ARG_READER_WRAP(key) [this, key](std::string cause) { return error(key, cause); }
#define ARG_READER_MISSING(key) error(key, fmt::format("command {} missing required key {}", command_, key))

std::expected<std::uint64_t, std::string> ArgReader::required_u64(std::string_view key) const {
    return read_required<std::uint64_t>(lookup(key), json::read_u64, ARG_READER_WRAP(key),
                                        ARG_READER_MISSING(key));
}

std::expected<std::optional<std::uint64_t>, std::string> ArgReader::optional_u64(std::string_view key) const {
    return read_optional<std::uint64_t>(lookup(key), json::read_u64, ARG_READER_WRAP(key));
}

std::expected<std::string, std::string> ArgReader::required_string(std::string_view key) const {
    return read_required<std::string>(lookup(key), json::read_string, ARG_READER_WRAP(key),
                                      ARG_READER_MISSING(key));
}

std::expected<std::optional<std::string>, std::string> ArgReader::optional_string(
    std::string_view key) const {
    return read_optional<std::string>(lookup(key), json::read_string, ARG_READER_WRAP(key));
}

std::expected<bool, std::string> ArgReader::required_bool(std::string_view key) const {
    return read_required<bool>(lookup(key), json::read_bool, ARG_READER_WRAP(key), ARG_READER_MISSING(key));
}

std::expected<std::optional<bool>, std::string> ArgReader::optional_bool(std::string_view key) const {
    return read_optional<bool>(lookup(key), json::read_bool, ARG_READER_WRAP(key));
}

// The member is returned as a copy of its JSON value, so it stays usable after the payload is
// gone.
std::expected<nlohmann::json, std::string> ArgReader::required_value(std::string_view key) const {
    VELUNE_ASSIGN_OR_RETURN(auto found, lookup(key));
    if (found == nullptr) {
        // Present with null is a value; only a missing key is refused.
        if (payload_.is_object() && payload_.contains(key))
            return nullptr;
        return std::unexpected(ARG_READER_MISSING(key));
    }
    return *found;
}

// Passes lookup's result through unchanged: a present null arrives as a pointer to it, and a bytes
// payload still gives the lookup error.
std::expected<const nlohmann::json*, std::string> ArgReader::optional_member(std::string_view key) const {
    return lookup(key);
}

#undef ARG_READER_WRAP
#undef ARG_READER_MISSING

namespace {

std::string window_refusal(const std::string& label) {
    return fmt::format("could not find the window of webview `{}`", label);
}

// The calling web view and its window: the web view must be the single web view of a window.
struct Caller {
    std::shared_ptr<platform::Webview> webview;
    std::shared_ptr<platform::Window> window;
};

// Both look-ups use the same label. The web view's window must be the very window object that the
// label names, compared by address; a mismatch or a missing half is refused with the same text.
std::expected<Caller, std::string> find_caller(platform::Platform& platform, const std::string& label) {
    auto webview = platform.webview(label);
    auto window = platform.window(label);
    if (!webview || !window || &webview->window() != window.get())
        return std::unexpected(window_refusal(label));
    return Caller{std::move(webview), std::move(window)};
}

std::string dialog_already_open(std::string_view command) {
    return fmt::format("`{}` already has its dialog open", command);
}

// What a task that never started answers.
CommandError dropped_error(const CommandRow& row) {
    // Rows flagged plugin_errors reject a dropped task with code OPERATION_FAILED; all other rows
    // reject with the plain text kProgramEnding.
    if (row.plugin_errors)
        return PluginCallError{"OPERATION_FAILED", std::string(kProgramEnding)};
    return std::string(kProgramEnding);
}

}  // namespace

// Runs find_caller now, which needs the platform's look-ups; a task reads window_label_arg
// instead.
std::expected<std::shared_ptr<platform::Window>, std::string> window_arg(CallContext& c) {
    VELUNE_ASSIGN_OR_RETURN(auto caller, find_caller(c.platform, c.call.window_label));
    return std::move(caller.window);
}

std::expected<std::shared_ptr<platform::Webview>, std::string> webview_arg(CallContext& c) {
    VELUNE_ASSIGN_OR_RETURN(auto caller, find_caller(c.platform, c.call.window_label));
    return std::move(caller.webview);
}

std::string command_not_found(std::string_view key) {
    return fmt::format("Command {} not found", key);
}

// A task gets the label or the refusal that invoke found before posting it; a main-thread call has
// neither and looks its window up here.
std::expected<std::string, std::string> window_label_arg(CallContext& c) {
    if (c.window_label)
        return *c.window_label;
    VELUNE_ASSIGN_OR_RETURN(auto window, window_arg(c));
    return window->label();
}

// A text error is passed on as the CommandError's string alternative; a value becomes the JSON
// result.
CommandResult answer(std::expected<nlohmann::json, std::string> body) {
    VELUNE_RETURN_IF_ERROR(body);
    return std::move(*body);
}

// Marks the call so that CallRunner leaves a successful result alone. The returned function holds
// its own copy of the reply handle, so it can settle the reply after the call context is gone; an
// error passed to it rejects with the text as a JSON string.
std::function<void(std::expected<nlohmann::json, std::string>)> answer_later(CallContext& c) {
    c.answered_later = true;
    return [reply = c.call.reply](std::expected<nlohmann::json, std::string> body) {
        if (body)
            reply->resolve(*body);
        else
            reply->reject(error_to_json(CommandError(std::move(body).error())));
    };
}

// Counts, per page label, the window commands that are queued but not yet started; a label's entry
// is erased when its count returns to zero.
struct CommandDispatcher::WaitingWindowWork {
    std::mutex mutex;
    std::map<std::string, std::size_t> waiting;  // by the calling page's label

    // One waiting command of a page: counted until it starts or is dropped unstarted.
    class Slot {
      public:
        Slot(std::shared_ptr<WaitingWindowWork> owner, std::string label)
            : owner_(std::move(owner)), label_(std::move(label)) {}
        ~Slot() { release(); }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        // std::exchange empties owner_ first, so the explicit release when the piece starts and
        // the later destructor decrement only once.
        void release() {
            if (auto owner = std::exchange(owner_, nullptr)) {
                std::lock_guard lock(owner->mutex);
                if (auto it = owner->waiting.find(label_); it != owner->waiting.end() && --it->second == 0)
                    owner->waiting.erase(it);
            }
        }

      private:
        std::shared_ptr<WaitingWindowWork> owner_;
        std::string label_;
    };

    // Nothing when the page has as many waiting as it may.
    static std::shared_ptr<Slot> claim(const std::shared_ptr<WaitingWindowWork>& self,
                                       const std::string& label) {
        {
            // Checking and incrementing under one lock keeps concurrent claims from passing the
            // limit together: with 8 waiting, the ninth sees a count of 8 and gets nothing. A
            // label not yet counted is inserted at zero by operator[].
            std::lock_guard lock(self->mutex);
            auto& count = self->waiting[label];
            if (count >= kWaitingWindowWorkLimit)
                return nullptr;
            ++count;
        }
        return std::make_shared<Slot>(self, label);
    }
};

CommandDispatcher::CommandDispatcher(platform::Platform& platform, support::Runtime& runtime,
                                     const support::ProgramFacts& facts,
                                     const manifest::CommandAuthority& authority,
                                     std::vector<CommandRow> rows)
    : platform_(platform),
      runtime_(runtime),
      facts_(facts),
      check_(authority),
      rows_(std::move(rows)),
      waiting_window_work_(std::make_shared<WaitingWindowWork>()) {}

// A linear scan in row order, so with duplicate names the first row wins and the later rows are
// never reached.
const CommandRow* find_command(std::span<const CommandRow> rows, std::string_view name) {
    for (const auto& row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

const CommandRow* CommandDispatcher::find(std::string_view name) const {
    return find_command(rows_, name);
}

// One call run by its row: reads the arguments, runs the handler and settles the reply. It is the body
// of a task and of a piece of window work, and what a main-thread command runs at once.
class CommandDispatcher::CallRunner {
  public:
    // window_label and plugin are given only for tasks; main-thread and window-work runs leave
    // them empty, so their handlers look the window up themselves.
    CallRunner(CommandDispatcher& dispatcher, const CommandRow& row, platform::CommandCall call,
               std::optional<std::expected<std::string, std::string>> window_label = std::nullopt,
               const PluginRow* plugin = nullptr)
        : dispatcher_(&dispatcher),
          row_(&row),
          call_(std::move(call)),
          window_label_(std::move(window_label)),
          plugin_(plugin) {}

    // As a task the pool supplies the stop token; otherwise it is a default token, which never
    // reports a stop.
    void operator()(std::stop_token stop = {}) {
        const CommandRow& row = *row_;
        // The context refers to call_, which this runner owns, so the references in it and in the
        // ArgReader last for the whole handler run.
        CallContext c{.platform = dispatcher_->platform_,
                      .facts = dispatcher_->facts_,
                      .call = call_,
                      .args = ArgReader(call_.command, call_.payload, call_.raw_payload),
                      .window_label = std::move(window_label_),
                      .plugin = plugin_,
                      .stop = std::move(stop)};
        // A wrongly shaped payload is rejected with the argument error before the handler runs.
        if (auto shape = c.args.check_shape(row.takes_arguments); !shape) {
            call_.reply->reject(shape.error());
            return;
        }
        CommandResult result;
        // Only exceptions derived from std::exception are turned into text errors; any other kind
        // propagates out of the runner.
        try {
            result = row.handler(c);
        } catch (const std::exception& e) {
            result = std::unexpected(CommandError(std::string(e.what())));
        }
        // The dialog claim is released once the handler returns, whether it succeeded or failed,
        // and before the reply is settled; a call arriving after this point can open the dialog
        // again.
        if (row.shows_dialog)
            dispatcher_->release_dialog(row);
        // A handler that answers later keeps the reply only on success; an error it returns still
        // rejects the call here.
        if (c.answered_later && result)
            return;
        if (result)
            call_.reply->resolve(*result);
        else
            call_.reply->reject(error_to_json(result.error()));
    }

  private:
    CommandDispatcher* dispatcher_;
    const CommandRow* row_;
    platform::CommandCall call_;
    std::optional<std::expected<std::string, std::string>> window_label_;
    const PluginRow* plugin_;
};

// Commands that show a dialog show one at a time: while a call's dialog is open, another call of the
// same command is refused at once instead of stacking a second dialog on the first. The dialog is
// claimed as the call arrives, so of calls made one after the other the first gets it, whichever
// thread runs first. False when the call has been refused.
bool CommandDispatcher::claim_dialog(const platform::CommandCall& call, const CommandRow& row) {
    // Arguments of the wrong shape are refused as such, dialog or not.
    if (auto shape = ArgReader(call.command, call.payload, call.raw_payload).check_shape(row.takes_arguments);
        !shape) {
        call.reply->reject(shape.error());
        return false;
    }
    std::lock_guard lock(dialogs_mutex_);
    // insert fails for a name already present, so a second call of the same command is rejected
    // while the first call's handler runs; different dialog commands may be open together.
    if (!open_dialogs_.insert(row.name).second) {
        call.reply->reject(error_to_json(CommandError(dialog_already_open(call.command))));
        return false;
    }
    return true;
}

void CommandDispatcher::release_dialog(const CommandRow& row) {
    std::lock_guard lock(dialogs_mutex_);
    open_dialogs_.erase(row.name);
}

// Returns true whenever a row exists, including when the call was refused, because the reply is
// then already settled; a false return leaves the reply to the caller.
bool CommandDispatcher::invoke(platform::CommandCall& call) {
    const CommandRow* row = find(call.command);
    if (row == nullptr)
        return false;
    if (row->shows_dialog && !claim_dialog(call, *row))
        return true;
    // Runs synchronously: the reply is settled before invoke returns unless the handler answers
    // later.
    if (row->runs_on == RunsOn::MainThread) {
        CallRunner(*this, *row, std::move(call))();
        return true;
    }
    if (row->runs_on == RunsOn::WindowWork) {
        // The slot is claimed as the call arrives, under the calling page's label, and counts this
        // call until its piece starts.
        auto slot = WaitingWindowWork::claim(waiting_window_work_, call.window_label);
        if (!slot) {
            call.reply->reject(error_to_json(CommandError(window_work_refused(call.command))));
            return true;
        }
        // A handler that waits for the window manager answers later; the next piece waits until the
        // windows have settled.
        platform_.queue_window_work(
            [run = CallRunner(*this, *row, std::move(call)), slot](platform::WindowSystem::WorkDone) mutable {
                // Releasing before running lets the page queue another command while this one
                // runs; if the piece is dropped unstarted, destroying the lambda frees the slot
                // instead.
                slot->release();
                run();
            },
            platform::WindowSystem::WorkOrder::Arrival);
        return true;
    }
    // Window look-ups belong to the main thread: the task gets the label found here.
    std::expected<std::string, std::string> window_label = std::unexpected(window_refusal(call.window_label));
    if (auto caller = find_caller(platform_, call.window_label))
        window_label = caller->window->label();
    // A row without a route uses the TaskRoute defaults: the blocking pool and no plugin row.
    const TaskRoute route = row->task_route ? row->task_route(call) : TaskRoute{};
    // The reply handle is copied before the call is moved into the runner, so the drop function
    // can still reject the call.
    auto reply = call.reply;
    // Nothing waits for the task. One that has not started when the program ends is rejected.
    (void)runtime_.pool(route.pool)
        .post(support::Job{CallRunner(*this, *row, std::move(call), std::move(window_label), route.plugin),
                           [this, reply, row] {
                               // Runs in place of the runner when the task is dropped unstarted,
                               // so it releases the dialog claim that the runner would have
                               // released.
                               if (row->shows_dialog)
                                   release_dialog(*row);
                               reply->reject(error_to_json(dropped_error(*row)));
                           }});
    return true;
}

void CommandDispatcher::handle(platform::CommandCall call) {
    // The authority sees the calling label, the page URL and whether the call came from the top
    // frame. A refused call never reaches the rows, so an unknown command that is also not
    // admitted gets the authority's error, not command_not_found.
    const manifest::CallOrigin origin{call.window_label, call.page_url, call.top_frame};
    if (auto admitted = check_.admit(call.command, origin); !admitted) {
        call.reply->reject(admitted.error());
        return;
    }
    // invoke moves from call only on paths that return true, so the command name is still intact
    // when it returns false.
    if (!invoke(call))
        call.reply->reject(command_not_found(call.command));
}

}  // namespace zephra_desktop::commands
