#include "bridge/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <utility>

#include "bridge/bridge.h"
#include "downloads/chooser.h"
#include "downloads/directories.h"
#include "downloads/plugins.h"
#include "manifest/command_authority.h"
#include "media/local_proxy_plugin.h"
#include "network/network.h"
#include "network/state.h"
#include "packs/resource_update.h"
#include "plugins/dispatcher.h"
#include "shell/app.h"
#include "shell/boot.h"
#include "shell/diagnostics_export.h"
#include "shell/opener.h"
#include "support/json.h"
#include "windows/player.h"
#include "windows/preferences.h"
#include "windows/window_commands.h"
#include "windows/window_focus.h"

namespace zephra_desktop::commands {

namespace json = support::json;

namespace {

// The folders and files the media proxy works with: its image folder, the folders the page's files
// live in (the downloads module's exposed folders: every directory name's folder and the download
// folders) and the program's own state, which it never serves.
media::ProxyEnvironment proxy_environment(app::App& app) {
    const std::string ns(app.host_config().storage_namespace);
    media::ProxyEnvironment env;
    env.image_dir = [&app, ns]() -> std::expected<std::filesystem::path, std::string> {
        auto root = app.local_root();
        if (!root)
            return std::unexpected(root.error());
        return *root / ns / "images";
    };
    env.file_access.allowed_folders = [&app] {
        return downloads::exposed_folders(downloads::folders_of(app))
            .value_or(std::vector<std::filesystem::path>{});
    };
    env.file_access.private_paths = [&app, ns] {
        std::vector<std::filesystem::path> paths;
        if (auto root = app.data_root()) {
            paths.push_back(*root / ns / std::string(network::kNetworkStateFileName));
            paths.push_back(*root / ns / std::string(network::kNetworkStateTempName));
        }
        return paths;
    };
    return env;
}

}  // namespace

// One call as the bodies read it.
struct CallContext {
    app::App& app;
    const platform::CommandCall& call;
    ArgReader args;
    // A task's `window` argument, looked up on the main thread before the task started: the label, or
    // the refusal. Absent for a call running on the main thread, which looks its window up itself.
    std::optional<std::expected<std::string, std::string>> window_label;
    std::stop_token stop;
    // Set by a body that settles the reply itself, later (answer_later).
    bool answered_later = false;
};

namespace {

std::string window_refusal(const std::string& label) {
    return fmt::format("could not find the window of webview `{}`", label);
}

// The `window` argument: the calling web view must be the single web view of a window. Main thread.
std::expected<std::shared_ptr<platform::Window>, std::string> find_window(app::App& app,
                                                                          const std::string& label) {
    auto& platform = app.platform();
    auto webview = platform.webview(label);
    auto window = platform.window(label);
    if (!webview || !window || &webview->window() != window.get())
        return std::unexpected(window_refusal(label));
    return window;
}

std::expected<std::shared_ptr<platform::Window>, std::string> window_arg(CallContext& c) {
    return find_window(c.app, c.call.window_label);
}

// The `window` argument as a task reads it: the label the main thread found.
std::expected<std::string, std::string> window_label_arg(CallContext& c) {
    if (c.window_label)
        return *c.window_label;
    auto window = window_arg(c);
    if (!window)
        return std::unexpected(window.error());
    return (*window)->label();
}

// Commands that show a dialog show one at a time: while a call's dialog is open, another call of
// the same command is refused at once instead of stacking a second dialog on the first.
class OpenDialogs {
  public:
    class Held {
      public:
        Held(OpenDialogs& owner, std::pair<const app::App*, std::string_view> key)
            : owner_(owner), key_(key) {}
        ~Held() {
            std::lock_guard lock(owner_.mutex_);
            owner_.open_.erase(key_);
        }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;

      private:
        OpenDialogs& owner_;
        std::pair<const app::App*, std::string_view> key_;
    };

    static OpenDialogs& instance() {
        static OpenDialogs dialogs;
        return dialogs;
    }
    // Nothing while the command's dialog is already open in this application.
    std::optional<Held> open(const app::App& app, std::string_view command) {
        std::lock_guard lock(mutex_);
        if (!open_.emplace(&app, command).second)
            return std::nullopt;
        return std::optional<Held>(std::in_place, *this, std::pair{&app, command});
    }

  private:
    std::mutex mutex_;
    std::set<std::pair<const app::App*, std::string_view>> open_;
};

std::string dialog_already_open(std::string_view command) {
    return fmt::format("`{}` already has its dialog open", command);
}

#define TRY_ARG(name, expr) \
    auto name = (expr);     \
    if (!name)              \
        return std::unexpected(CommandError(std::move(name).error()));

// A window command's answer: its JSON value or its error text.
CommandResult answer(std::expected<nlohmann::json, std::string> body) {
    if (!body)
        return std::unexpected(CommandError(std::move(body).error()));
    return std::move(*body);
}

// For a window command that answers once the window has settled: the reply is settled by the
// function given here, not when the body returns.
std::function<void(std::expected<nlohmann::json, std::string>)> answer_later(CallContext& c) {
    c.answered_later = true;
    return [reply = c.call.reply](std::expected<nlohmann::json, std::string> body) {
        if (body)
            reply->resolve(*body);
        else
            reply->reject(error_to_json(CommandError(std::move(body).error())));
    };
}

// A plugin call waits only when its plugin may.
support::Pool plugin_call_pool(const platform::CommandCall& call) {
    if (!call.raw_payload && call.payload.is_object()) {
        auto plugin = call.payload.find("plugin");
        if (plugin != call.payload.end() && plugin->is_string())
            return shell_plugins::plugin_pool(plugin->get_ref<const std::string&>());
    }
    // The argument is refused before anything waits.
    return support::Pool::Worker;
}

constexpr auto kMain = RunsOn::MainThread;
constexpr auto kWindow = RunsOn::WindowWork;
constexpr auto kTask = RunsOn::Task;

constexpr std::array<CommandEntry, 21> kTable{{
    {"desktop_settings", kMain,
     [](CallContext& c) -> CommandResult {
         auto settings = app::desktop_settings(c.app);
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return *settings;
     }},
    {"desktop_plugin_call", kTask,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_label_arg(c));
         TRY_ARG(plugin, c.args.required_string("plugin"));
         TRY_ARG(method, c.args.required_string("method"));
         TRY_ARG(options, c.args.required_value("options"));
         auto& app = c.app;
         auto& state = app.desktop_state();
         shell_plugins::PluginServices services{
             app.platform(),
             app.platform(),
             app.platform(),
             *state.keep_awake,
             *state.launch_state,
             app.splash_environment(),
             state.playback_agent,
             state.network_context,
             app.network_app(),
             network::asset_bundle_preparation(app.resource_updater()),
             shell_plugins::start_keep_awake_thread,
             {},
             [&app](std::string_view name, std::string_view verb,
                    const nlohmann::json& given) -> std::expected<nlohmann::json, std::string> {
                 auto served = downloads::plugin_call(app, name, verb, given);
                 if (!served)
                     return std::unexpected(fmt::format("unsupported desktop plugin {}", name));
                 return std::move(*served);
             }};
         services.local_proxy = [&app](std::string_view name, const nlohmann::json& values) {
             return media::handle(*app.desktop_state().proxy_context, proxy_environment(app), name, values);
         };
         auto answer =
             shell_plugins::desktop_plugin_call(services, *window, *plugin, *method, *options, c.stop);
         if (!answer)
             return std::unexpected(CommandError(std::move(answer.error())));
         return std::move(*answer);
     },
     plugin_call_pool},
    {"desktop_runtime_info", kMain, [](CallContext&) -> CommandResult { return bridge::runtime_object(); }},
    {"desktop_player_ready", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(player::desktop_player_ready(c.app.player_context(), **window));
     }},
    {"desktop_player_active", kWindow,
     [](CallContext& c) -> CommandResult { return player::desktop_player_active(c.app.player_context()); }},
    {"desktop_export_diagnostics", kTask,
     [](CallContext& c) -> CommandResult {
         auto dialog = OpenDialogs::instance().open(c.app, c.call.command);
         if (!dialog)
             return std::unexpected(CommandError(dialog_already_open(c.call.command)));
         auto exported = diagnostics_export::desktop_export_diagnostics(c.app, c.stop);
         if (!exported)
             return std::unexpected(CommandError(exported.error()));
         return *exported;
     }},
    {"desktop_open_player_window", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(video_id, c.args.required_u64("videoId"));
         TRY_ARG(launch_mode, c.args.optional_string("launchMode"));
         TRY_ARG(play_from, c.args.optional_string("initialPlayFrom"));
         TRY_ARG(episode, c.args.optional_u64("initialEpisodeIndex"));
         return answer(player::desktop_open_player_window(c.app.player_context(), *video_id, *launch_mode,
                                                          *play_from, *episode));
     }},
    {"desktop_report_boot_failure", kMain,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(startup_only, c.args.optional_bool("startupOnly"));
         app::App& app = c.app;
         auto reported =
             boot::desktop_report_boot_failure(app.boot_guard(), (*window)->label(), *startup_only,
                                               [&app] { return app::post_recovery_dialog(app); });
         if (!reported)
             return std::unexpected(CommandError(reported.error()));
         return nullptr;
     }},
    {"desktop_control_main_window", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(action, c.args.required_string("action"));
         window_commands::desktop_control_main_window(c.app.player_context(), **window, *action,
                                                      answer_later(c));
         return nullptr;
     }},
    {"desktop_focus_player_window", kWindow,
     [](CallContext& c) -> CommandResult {
         return answer(window_commands::desktop_focus_player_window(c.app.player_context()));
     }},
    {"desktop_open_main_downloads", kWindow,
     [](CallContext& c) -> CommandResult {
         return answer(window_commands::desktop_open_main_downloads(c.app.player_context()));
     }},
    {"desktop_control_player_window", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(action, c.args.required_string("action"));
         window_commands::desktop_control_player_window(c.app.player_context(), **window, *action,
                                                        answer_later(c));
         return nullptr;
     }},
    {"desktop_prewarm_player_window", kWindow,
     [](CallContext& c) -> CommandResult {
         return answer(window_commands::desktop_prewarm_player_window(c.app.player_context()));
     }},
    {"desktop_return_to_main_window", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_return_to_main_window(c.app.player_context(), **window));
     }},
    {"desktop_set_player_fullscreen", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         TRY_ARG(fullscreen, c.args.required_bool("fullscreen"));
         window_commands::desktop_set_player_fullscreen(c.app.player_context(), **window, *fullscreen,
                                                        answer_later(c));
         return nullptr;
     }},
    {"desktop_confirm_resource_ready", kMain,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         auto confirmed = resource_update::desktop_confirm_resource_ready(
             c.app.resource_updater(), c.app.boot_guard(), (*window)->label());
         if (!confirmed)
             return std::unexpected(CommandError(confirmed.error()));
         return nullptr;
     }},
    {"desktop_player_fullscreen_state", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_player_fullscreen_state(**window));
     }},
    {"desktop_current_window_maximized", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return answer(window_commands::desktop_current_window_maximized(**window));
     }},
    {"desktop_toggle_player_fullscreen", kWindow,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         window_commands::desktop_toggle_player_fullscreen(c.app.player_context(), **window, answer_later(c));
         return nullptr;
     }},
    {"desktop_choose_download_directory", kTask,
     [](CallContext& c) -> CommandResult {
         auto dialog = OpenDialogs::instance().open(c.app, c.call.command);
         if (!dialog)
             return std::unexpected(CommandError(dialog_already_open(c.call.command)));
         auto settings = downloads::desktop_choose_download_directory(c.app);
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return std::move(*settings);
     }},
    {"desktop_set_remember_window_layout", kMain,
     [](CallContext& c) -> CommandResult {
         TRY_ARG(enabled, c.args.required_bool("enabled"));
         TRY_ARG(dimension, c.args.optional_dimension("dimension"));
         auto settings = window_state::desktop_set_remember_window_layout(
             c.app.platform(), c.app.layout_stores(), app::settings_sources(c.app), *enabled, *dimension);
         if (!settings)
             return std::unexpected(CommandError(settings.error()));
         return *settings;
     }},
}};

// The shell's built-in commands that this program serves itself, by command key; main thread.
constexpr std::array<std::pair<std::string_view, CommandBody>, 3> kBuiltins{{
    {"plugin:opener|open_url",
     [](CallContext& c) -> CommandResult {
         TRY_ARG(url, c.args.required_string("url"));
         TRY_ARG(with, c.args.optional_string("with"));
         auto opened = opener::open_url_command(c.app, *url, *with);
         if (!opened)
             return std::unexpected(CommandError(opened.error()));
         return nullptr;
     }},
    {"plugin:window|internal_toggle_maximize",
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         auto webview = c.app.platform().webview(c.call.window_label);
         return window_internal_toggle_maximize(*webview);
     }},
    {"plugin:window|start_dragging",
     [](CallContext& c) -> CommandResult {
         TRY_ARG(window, window_arg(c));
         return window_start_dragging(**window);
     }},
}};

#undef TRY_ARG

// The commands whose bodies read arguments from the payload; every other command takes none.
constexpr std::array<std::string_view, 8> kCommandsWithArguments{"desktop_plugin_call",
                                                                 "desktop_open_player_window",
                                                                 "desktop_report_boot_failure",
                                                                 "desktop_control_main_window",
                                                                 "desktop_control_player_window",
                                                                 "desktop_set_player_fullscreen",
                                                                 "desktop_set_remember_window_layout",
                                                                 "plugin:opener|open_url"};

// Reads the arguments, runs the body and settles the reply.
void run_call(app::App& app, const platform::CommandCall& call, CommandBody body,
              std::optional<std::expected<std::string, std::string>> window_label = std::nullopt,
              std::stop_token stop = {}) {
    CallContext c{app, call, ArgReader(call.command, call.payload, call.raw_payload), std::move(window_label),
                  std::move(stop)};
    const bool takes_arguments = std::find(kCommandsWithArguments.begin(), kCommandsWithArguments.end(),
                                           call.command) != kCommandsWithArguments.end();
    if (auto shape = c.args.check_shape(takes_arguments); !shape) {
        call.reply->reject(shape.error());
        return;
    }
    CommandResult result;
    try {
        result = body(c);
    } catch (const std::exception& e) {
        result = std::unexpected(CommandError(std::string(e.what())));
    }
    if (c.answered_later && result)
        return;
    if (result)
        call.reply->resolve(*result);
    else
        call.reply->reject(error_to_json(result.error()));
}

// What a task that never started answers.
CommandError dropped_error(const CommandEntry& row) {
    if (row.name == "desktop_plugin_call")
        return PluginCallError{"OPERATION_FAILED", std::string(kProgramEnding)};
    return std::string(kProgramEnding);
}

}  // namespace

std::span<const CommandEntry> command_table() {
    return kTable;
}

const CommandEntry* find_command(std::string_view name) {
    for (const auto& row : kTable) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

nlohmann::json error_to_json(const CommandError& error) {
    if (const auto* text = std::get_if<std::string>(&error))
        return *text;
    const auto& plugin = std::get<PluginCallError>(error);
    return nlohmann::json{{"code", plugin.code}, {"message", plugin.message}};
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

ArgReader::ArgReader(std::string_view command, const nlohmann::json& payload, bool raw_payload)
    : command_(command), payload_(payload), raw_payload_(raw_payload) {}

std::string ArgReader::error(std::string_view key, std::string_view cause) const {
    return invalid_args(key, command_, cause);
}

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

template <class T, class Read>
std::expected<std::optional<T>, std::string> read_optional(
    const std::expected<const nlohmann::json*, std::string>& found, Read read,
    const std::function<std::string(std::string)>& wrap) {
    if (!found)
        return std::unexpected(found.error());
    const nlohmann::json* value = *found;
    if (value == nullptr || value->is_null())
        return std::optional<T>{};
    auto read_value = read(json::from_json(*value));
    if (!read_value)
        return std::unexpected(wrap(read_value.error()));
    return std::optional<T>(std::move(*read_value));
}

template <class T, class Read>
std::expected<T, std::string> read_required(const std::expected<const nlohmann::json*, std::string>& found,
                                            Read read, const std::function<std::string(std::string)>& wrap,
                                            const std::string& missing) {
    if (!found)
        return std::unexpected(found.error());
    if (*found == nullptr)
        return std::unexpected(missing);
    // A null value of a required argument is a type error, named by the reader.
    auto read_value = read(json::from_json(**found));
    if (!read_value)
        return std::unexpected(wrap(read_value.error()));
    return std::move(*read_value);
}

}  // namespace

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

std::expected<nlohmann::json, std::string> ArgReader::required_value(std::string_view key) const {
    auto found = lookup(key);
    if (!found)
        return std::unexpected(found.error());
    if (*found == nullptr) {
        // Present with null is a value; only a missing key is refused.
        if (payload_.is_object() && payload_.contains(key))
            return nullptr;
        return std::unexpected(ARG_READER_MISSING(key));
    }
    return **found;
}

std::expected<std::optional<window_state::WindowMemoryDimension>, std::string> ArgReader::optional_dimension(
    std::string_view key) const {
    auto found = lookup(key);
    if (!found)
        return std::unexpected(found.error());
    if (*found == nullptr)
        return std::optional<window_state::WindowMemoryDimension>{};
    auto dimension = window_state::read_window_memory_dimension(**found);
    if (!dimension)
        return std::unexpected(error(key, dimension.error()));
    return *dimension;
}

#undef ARG_READER_WRAP
#undef ARG_READER_MISSING

CommandResult window_start_dragging(platform::Window& window) {
    if (auto started = window.start_dragging(); !started)
        return std::unexpected(CommandError(started.error()));
    return nullptr;
}

CommandResult window_internal_toggle_maximize(platform::Webview& webview) {
    platform::Window& window = webview.window();
    auto resizable = window.is_resizable();
    if (!resizable)
        return std::unexpected(CommandError(resizable.error()));
    auto maximizable = window.is_maximizable();
    if (!maximizable)
        return std::unexpected(CommandError(maximizable.error()));
    if (!*resizable || !*maximizable)
        return nullptr;
    // Answers once asked; as window work, the next command runs once the window has settled.
    auto maximized = window.is_maximized();
    if (!maximized)
        return std::unexpected(CommandError(maximized.error()));
    auto sent = window.send_system_command(*maximized ? platform::SystemCommand::Restore
                                                      : platform::SystemCommand::Maximize);
    if (!sent)
        return std::unexpected(CommandError(sent.error()));
    return nullptr;
}

bool invoke_handler(app::App& app, platform::CommandCall& call) {
    for (const auto& [key, body] : kBuiltins) {
        if (key == call.command) {
            if (key == "plugin:window|internal_toggle_maximize") {
                app.platform().queue_window_work(
                    [&app, call = std::move(call), body](platform::WindowSystem::WorkDone) {
                        run_call(app, call, body);
                    });
                return true;
            }
            run_call(app, call, body);
            return true;
        }
    }
    const CommandEntry* row = find_command(call.command);
    if (row == nullptr)
        return false;
    if (row->runs_on == RunsOn::MainThread) {
        run_call(app, call, row->body);
        return true;
    }
    if (row->runs_on == RunsOn::WindowWork) {
        // A body that waits for the window manager answers later; the next piece waits until then
        // and until the windows have settled.
        app.platform().queue_window_work(
            [&app, call = std::move(call), row](platform::WindowSystem::WorkDone) {
                run_call(app, call, row->body);
            });
        return true;
    }
    // Window look-ups belong to the main thread: the task gets the label found here.
    std::expected<std::string, std::string> window_label = std::unexpected(window_refusal(call.window_label));
    if (auto window = find_window(app, call.window_label))
        window_label = (*window)->label();
    const support::Pool pool = row->task_pool ? row->task_pool(call) : support::Pool::Blocking;
    auto reply = call.reply;
    // Nothing waits for the task. One that has not started when the program ends is rejected.
    (void)app.runtime().pool(pool).post(support::Job{
        [&app, row, call = std::move(call), window_label = std::move(window_label)](std::stop_token stop) {
            run_call(app, call, row->body, window_label, std::move(stop));
        },
        [reply, row] { reply->reject(error_to_json(dropped_error(*row))); }});
    return true;
}

void handle_command(app::App& app, platform::CommandCall call) {
    manifest::CommandCheck check(app.context().command_authority);
    const manifest::CallOrigin origin{call.window_label, call.page_url, call.top_frame};
    auto reply = call.reply;
    const std::string name = call.command;
    auto outcome = check.dispatch(name, origin, [&](std::string_view) { return invoke_handler(app, call); });
    if (!outcome)
        reply->reject(outcome.error());
}

}  // namespace zephra_desktop::commands
