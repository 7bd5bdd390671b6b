/*
 * Tests the diagnostics export: redaction of single native log records, their collection in log
 * order, the exact text of the report built from settings and logs, the export command's save
 * dialog and the file write. Per the table, a NativeNetwork message of a strict request shape is
 * kept, other records keep timestamp and level but get kOmitted as message, and a tag other than
 * exactly NativeNetwork is exported as Web. ExportCommandTest runs the command through a shell
 * fixture whose fake platform records each dialog request and lets the test script or drop its
 * answer.
 */
#include "shell/diagnostics_export.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>

#include <fstream>
#include <sstream>

#include "support/shell_fixture.h"

namespace zephra_desktop::diagnostics_export {
namespace {

using support::json::Json;

// Fields go in the order ts, level, tag, message; the defaults give an info record at a fixed
// timestamp.
diagnostics::NativeLogRecord record(std::string tag, std::string message, std::string level = "info",
                                    std::uint64_t ts = 1700000000000) {
    return {ts, std::move(level), std::move(tag), std::move(message)};
}

TEST(DiagnosticsExportTest, RedactionTable) {
    struct Case {
        std::string tag;
        std::string message;
        std::string exported_tag;
        std::string exported_message;
    };
    const std::string omitted(kOmitted);
    // Kept rows are GET or POST, one space, a name of letters, digits and underscores, optionally
    // followed by " HTTP " and a three-digit status; a two- or four-digit status, PUT, lower case,
    // an inner or trailing space, a hyphen, a newline or an empty message all lose the message.
    const Case cases[] = {
        {"NativeNetwork", "GET app_config", "NativeNetwork", "GET app_config"},
        {"NativeNetwork", "POST user_login_2 HTTP 200", "NativeNetwork", "POST user_login_2 HTTP 200"},
        {"NativeNetwork", "GET app_config HTTP 50", "NativeNetwork", omitted},
        {"NativeNetwork", "GET app_config HTTP 5000", "NativeNetwork", omitted},
        {"NativeNetwork", "PUT app_config", "NativeNetwork", omitted},
        {"NativeNetwork", "get app_config", "NativeNetwork", omitted},
        {"NativeNetwork", "GET app config", "NativeNetwork", omitted},
        {"NativeNetwork", "GET app_config ", "NativeNetwork", omitted},
        {"NativeNetwork", "GET app-config", "NativeNetwork", omitted},
        {"NativeNetwork", "GET token=secret\nGET x", "NativeNetwork", omitted},
        {"NativeNetwork", "", "NativeNetwork", omitted},
        {"Web", "GET app_config", "Web", omitted},
        {"Player", "GET app_config", "Web", omitted},
        {"nativenetwork", "GET app_config", "Web", omitted},
    };
    for (const Case& c : cases) {
        // Every row is written with level "warn" and ts 42 so the expected object can check that
        // both pass through unchanged.
        Json out = redact_diagnostic_entry(record(c.tag, c.message, "warn", 42));
        EXPECT_EQ(
            out,
            (Json{{"ts", 42}, {"level", "warn"}, {"tag", c.exported_tag}, {"message", c.exported_message}}))
            << c.tag << " " << c.message;
    }
}

TEST(DiagnosticsExportTest, CollectsInLogOrder) {
    // The clock callback fixes every appended record's timestamp at 7.
    diagnostics::NativeDiagnosticLog log([] { return std::uint64_t{7}; });
    diagnostics::diagnostic_log_append(log, "info", "NativeNetwork", "GET app_config");
    diagnostics::diagnostic_log_append(log, "debug", "Web", "page said hello");
    auto logs = collect_native_logs_for_export(log);
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0]["message"], "GET app_config");
    // The Web record's message is omitted while its level is kept.
    EXPECT_EQ(logs[1]["message"], std::string(kOmitted));
    EXPECT_EQ(logs[1]["level"], "debug");
    // An empty log exports an empty list.
    EXPECT_TRUE(collect_native_logs_for_export(diagnostics::NativeDiagnosticLog{}).empty());
}

// The whole file, byte for byte.
TEST(DiagnosticsExportTest, GoldenReport) {
    // bundleId is in the settings but not in the expected text, while pendingVersion is absent
    // here and written as null: the report takes a fixed set of keys from settings rather than
    // copying the object.
    const Json settings{{"architecture", "x86_64"},   {"bundleId", "com.velune.desktop"},
                        {"platform", "windows"},      {"resourceMode", "remote"},
                        {"resourceVersion", "2.4.0"}, {"sdkBuild", 1},
                        {"sdkVersion", "1.0.0"},      {"version", "1.0.0"}};
    std::vector<Json> logs{
        redact_diagnostic_entry(record("NativeNetwork", "GET app_config HTTP 200", "info", 1)),
        redact_diagnostic_entry(record("Web", "hello", "debug", 2))};
    // Keys are sorted at every level, including inside each log entry, with two-space indentation
    // and no trailing newline.
    const std::string expected = R"({
  "architecture": "x86_64",
  "logs": [
    {
      "level": "info",
      "message": "GET app_config HTTP 200",
      "tag": "NativeNetwork",
      "ts": 1
    },
    {
      "level": "debug",
      "message": "内容已省略",
      "tag": "Web",
      "ts": 2
    }
  ],
  "pendingVersion": null,
  "platform": "windows",
  "resourceMode": "remote",
  "resourceVersion": "2.4.0",
  "sdkBuild": 1,
  "sdkVersion": "1.0.0",
  "version": "1.0.0"
})";
    EXPECT_EQ(serialize_diagnostics_report(build_diagnostics_report(settings, logs)), expected);
    // An empty log is an empty array; a settings object without members gives nulls.
    EXPECT_EQ(serialize_diagnostics_report(build_diagnostics_report(Json::object(), {})), R"({
  "architecture": null,
  "logs": [],
  "pendingVersion": null,
  "platform": null,
  "resourceMode": null,
  "resourceVersion": null,
  "sdkBuild": null,
  "sdkVersion": null,
  "version": null
})");
}

// Each test starts with an app and an open main window, so commands can be invoked on "main".
class ExportCommandTest : public ::testing::Test {
  protected:
    ExportCommandTest() {
        shell.make_app();
        shell.open_window("main");
    }
    // Invokes the command with an empty argument object and waits through shell.settled before
    // returning the outcome.
    testing::FakePlatform::CommandOutcome export_diagnostics() {
        auto outcome = shell.platform.invoke("main", "desktop_export_diagnostics", Json::object());
        EXPECT_TRUE(shell.settled(outcome));
        return *outcome;
    }
    testing::ShellFixture shell;
};

TEST_F(ExportCommandTest, SaveDialogAndItsOutcomes) {
    // Cancelled: false, nothing written.
    shell.platform.script_pick_answer(std::nullopt);
    auto cancelled = export_diagnostics();
    EXPECT_TRUE(cancelled.resolved);
    EXPECT_EQ(cancelled.value, Json(false));
    // Exactly one pick was recorded: a save dialog with a fixed title, a suggested name ending in
    // -diagnostics.json, one JSON filter, and neither parent window nor start folder.
    ASSERT_EQ(shell.platform.picks.size(), 1u);
    const auto& dialog = shell.platform.picks[0].file;
    EXPECT_TRUE(shell.platform.picks[0].save);
    EXPECT_EQ(dialog.title, "导出诊断信息");
    EXPECT_EQ(dialog.file_name, "com.velune.desktop-diagnostics.json");
    ASSERT_EQ(dialog.filters.size(), 1u);
    EXPECT_EQ(dialog.filters[0].name, "JSON");
    EXPECT_EQ(dialog.filters[0].extensions, std::vector<std::string>{"json"});
    EXPECT_FALSE(dialog.parent);
    EXPECT_FALSE(dialog.start);
}

TEST_F(ExportCommandTest, DroppedDialogAnswerIsAClosedChannel) {
    auto outcome = shell.platform.invoke("main", "desktop_export_diagnostics", Json::object());
    // Polls up to 500 times at 10 ms, about five seconds, running posted tasks on each pass until
    // the dialog request shows up.
    for (int i = 0; i < 500 && shell.platform.picks.empty(); ++i) {
        shell.platform.run_posted();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(shell.platform.picks.size(), 1u);
    // Dropping the answer callback without calling it has to settle the command with the error
    // "channel closed" rather than leave it waiting.
    shell.platform.picks[0].on_answer = nullptr;
    ASSERT_TRUE(shell.settled(outcome));
    EXPECT_EQ(outcome->value, Json("channel closed"));
}

// The report is written beside the chosen file and renamed over it: a write that fails (here: the
// process may not write past a few bytes) leaves the user's file whole.
TEST(DiagnosticsExportTest, AFailedWriteKeepsTheChosenFile) {
    testing::TempDir dir;
    const auto chosen = dir / "report.json";
    std::ofstream(chosen, std::ios::binary) << "the user's own file";
    ::chmod(chosen.c_str(), 0640);

    // RLIMIT_FSIZE lowered to 8 bytes makes the 100-byte write fail; SIGXFSZ is ignored first
    // because its default action ends the process instead of failing the write.
    struct rlimit previous {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    small.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit and handler are restored right after this one call, before any assert can leave
    // the test early with them still set.
    auto failed = write_report_file(chosen, std::string(100, 'x'));
    ::setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(failed.has_value());
    // The error text is the OS message for the failed write followed by its error code.
    EXPECT_EQ(failed.error(), "File too large (os error 27)");
    std::ifstream in(chosen, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the user's own file");
    // The temporary file is a hidden ".pending" sibling of the chosen name and is removed once the
    // write fails.
    EXPECT_FALSE(std::filesystem::exists(dir / ".report.json.pending"));

    // A successful write replaces the content and, as the mode check shows, keeps the chosen
    // file's 0640.
    ASSERT_TRUE(write_report_file(chosen, "{}").has_value());
    std::ifstream again(chosen, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "{}");
    struct stat info {};
    ASSERT_EQ(::stat(chosen.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u) << "an existing file keeps its permissions";
}

}  // namespace
}  // namespace zephra_desktop::diagnostics_export
