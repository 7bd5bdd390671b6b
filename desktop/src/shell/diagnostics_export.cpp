/*
 * Exports diagnostics. It asks the main thread for a save location and waits on a one-shot channel
 * for the answer, honouring both the task's and the application's stop. The report is built from
 * eight settings members and the redacted native log, then written through a temporary sibling
 * over the chosen path. Redaction keeps a message only for a "NativeNetwork" record whose whole
 * message matches kSummaryPattern, and every other tag is reported as "Web".
 */
#include "shell/diagnostics_export.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <regex>

#include "shell/app.h"
#include "support/atomic_file.h"
#include "support/expected.h"

namespace zephra_desktop::diagnostics_export {

namespace {

using support::json::Json;

// Missing members become null in the report.
constexpr std::string_view kCopiedMembers[] = {"architecture", "pendingVersion",  "platform",
                                               "resourceMode", "resourceVersion", "sdkBuild",
                                               "sdkVersion",   "version"};

bool is_summary(const std::regex& pattern, const diagnostics::NativeLogRecord& record) {
    // regex_match needs the whole message to match: "GET songs HTTP 200" is kept, "GET songs?id=1"
    // is omitted because '?' is outside the name's character class.
    return record.tag == "NativeNetwork" && std::regex_match(record.message, pattern);
}

Json redact(const std::regex& pattern, const diagnostics::NativeLogRecord& record) {
    // A NativeNetwork record whose message is not a summary keeps its tag but loses its message.
    const bool network = record.tag == "NativeNetwork";
    return Json{{"ts", record.ts},
                {"level", record.level},
                {"tag", network ? "NativeNetwork" : "Web"},
                {"message", is_summary(pattern, record) ? record.message : std::string(kOmitted)}};
}

}  // namespace

std::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                   const std::string& text) {
    // Written beside the chosen file and renamed over it, so a failed write leaves the user's file
    // as it was. An existing file keeps its permissions.
    auto mode = std::filesystem::perms(0644);
    struct stat info {};
    // A stat failure or a path that is not a regular file keeps 0644; masking with 0777 drops the
    // file type and the setuid, setgid and sticky bits.
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        mode = std::filesystem::perms(info.st_mode & 0777);
    // For example "report.json" gets ".report.json.pending" in the same folder.
    const std::string temp_name = "." + path.filename().string() + ".pending";
    return support::write_file_atomically(path, temp_name, support::as_bytes(text), mode);
}

Json redact_diagnostic_entry(const diagnostics::NativeLogRecord& record) {
    // Compiles the pattern on each call; collect_native_logs_for_export compiles it once for the
    // whole log.
    return redact(std::regex(std::string(kSummaryPattern)), record);
}

std::vector<Json> collect_native_logs_for_export(const diagnostics::NativeDiagnosticLog& log) {
    const std::regex pattern{std::string(kSummaryPattern)};
    std::vector<Json> out;
    for (const auto& record : diagnostics::diagnostic_log_snapshot(log))
        out.push_back(redact(pattern, record));
    return out;
}

Json build_diagnostics_report(const Json& settings, std::vector<Json> logs) {
    Json report = Json::object();
    for (auto key : kCopiedMembers) {
        // A settings value that is not an object gives null for all eight members.
        auto it = settings.is_object() ? settings.find(key) : settings.end();
        report[std::string(key)] = (settings.is_object() && it != settings.end()) ? *it : Json(nullptr);
    }
    report["logs"] = Json(std::move(logs));
    if (report["logs"].is_null())
        report["logs"] = Json::array();
    return report;
}

std::string serialize_diagnostics_report(const Json& report) {
    // Indent 2, non-ASCII kept as UTF-8, and invalid UTF-8 replaced rather than making dump throw.
    return report.dump(2, ' ', false, Json::error_handler_t::replace);
}

std::expected<bool, std::string> desktop_export_diagnostics(app::App& app, std::stop_token stop) {
    platform::SaveDialog dialog;
    dialog.title = "导出诊断信息";
    dialog.file_name = app.bundle_id() + "-diagnostics.json";
    dialog.filters = {{"JSON", {"json"}}};
    auto [sender, receiver] = support::make_oneshot<std::optional<platform::PickedLocation>>();
    // The sender is boxed so the copyable callbacks can share it; resetting this function's share
    // below leaves the callbacks as its only holders.
    auto box = std::make_shared<support::Sender<std::optional<platform::PickedLocation>>>(std::move(sender));
    (void)app.platform().run_on_main([&app, dialog, box] {
        app.platform().save_file(dialog, [box](std::optional<platform::PickedLocation> picked) {
            (void)box->send(std::move(picked));
        });
    });
    box.reset();
    // Either end of the program ends the wait: the task's own stop or the application's.
    std::stop_source either;
    // Declared after `either`, so both callbacks are unregistered before the source they stop is
    // destroyed.
    std::stop_callback on_task(stop, [&] { either.request_stop(); });
    std::stop_callback on_app(app.stop_token(), [&] { either.request_stop(); });
    auto picked = receiver.recv(either.get_token());
    // recv yields nothing when stopped or when no sender remains.
    if (!picked)
        return std::unexpected(std::string("channel closed"));
    // A cancelled dialog is not an error: the command answers false.
    if (!*picked)
        return false;

    // Settings are read after the user chose, so the report reflects the moment of saving.
    VELUNE_ASSIGN_OR_RETURN(auto settings, app::desktop_settings(app));
    auto report =
        build_diagnostics_report(settings, collect_native_logs_for_export(*app.desktop_state().native_log));
    // A picked location without a filesystem path is rejected before anything is written.
    if (!(*picked)->path)
        return std::unexpected(std::string("URL is not a valid path"));
    const std::filesystem::path path = *(*picked)->path;
    const std::string text = serialize_diagnostics_report(report);

    // Already on the blocking pool: the file is written here.
    VELUNE_RETURN_IF_ERROR(write_report_file(path, text));
    return true;
}

}  // namespace zephra_desktop::diagnostics_export
