#pragma once
// The diagnostics export: the program's main settings and the native diagnostic log, redacted so that
// only API request summaries survive, written as a JSON file where the user chooses.
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <vector>

#include "network/diagnostics.h"
#include "support/json.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::diagnostics_export {

inline constexpr std::string_view kOmitted = "内容已省略";
inline constexpr std::string_view kSummaryPattern = "^(GET|POST) [a-zA-Z0-9_]+( HTTP [0-9]{3})?$";

// One record as exported: a "NativeNetwork" summary keeps its message; every other message is omitted
// and every other tag becomes "Web".
support::json::Json redact_diagnostic_entry(const diagnostics::NativeLogRecord& record);
// The redacted log, oldest first.
std::vector<support::json::Json> collect_native_logs_for_export(const diagnostics::NativeDiagnosticLog& log);

// The report: eight members copied from the settings object (null when missing) and `logs`.
support::json::Json build_diagnostics_report(const support::json::Json& settings,
                                             std::vector<support::json::Json> logs);
// Two-blank indentation, UTF-8 unescaped, no newline at the end.
std::string serialize_diagnostics_report(const support::json::Json& report);

// Replaces the file at `path` with `text`: written to a hidden sibling first, then renamed, so a failed
// write leaves an existing file untouched. The system's text on failure.
std::expected<void, std::string> write_report_file(const std::filesystem::path& path,
                                                   const std::string& text);

// The command body, on the blocking pool (it waits for the save dialog's answer and writes the file):
// true when written, false when the save dialog was cancelled. The wait for the answer gives up with
// "channel closed" when `stop` (or the application's own stop) is requested.
std::expected<bool, std::string> desktop_export_diagnostics(app::App& app, std::stop_token stop = {});

}  // namespace zephra_desktop::diagnostics_export
