// The diagnostics export of the assembled program: the page asks, the save dialog answers, the report
// (settings and the redacted log of the start's real API traffic) lands in a real file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/shell_fixture.h"

namespace zephra_desktop {
namespace {

namespace fs = std::filesystem;
using support::json::Json;
using testing::FakePlatform;
using testing::PackService;
using testing::ProgramRun;
using testing::ShellFixture;

std::uint64_t now_ms() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program that started from the service (so its log holds the start's API traffic).
class ShellExport : public ::testing::Test {
  protected:
    ShellExport() : service(testing::runnable_pack("4.0.0", "<h1>app</h1>")) {
        started_ms = now_ms();
        run.emplace(shell, shell.options_for(service.api));
    }

    bool started() {
        return run->wait_until([&] { return shell.platform.fake_webview("main") != nullptr; });
    }

    FakePlatform::CommandOutcome export_to(std::optional<platform::PickedLocation> location) {
        (void)run->on_main([&] { shell.platform.script_pick_answer(location); });
        return run->invoke("desktop_export_diagnostics", Json::object());
    }

    static platform::PickedLocation local_file(const fs::path& path) {
        return {"file://" + path.string(), path};
    }

    ShellFixture shell;
    PackService service;
    std::uint64_t started_ms = 0;
    std::optional<ProgramRun> run;
};

TEST_F(ShellExport, WritesTheRedactedReportOverTheChosenFile) {
    ASSERT_TRUE(started());
    auto logged =
        run->invoke("desktop_plugin_call", {{"plugin", "NativeNetwork"},
                                            {"method", "debugLog"},
                                            {"options", {{"message", "token=secret from the page"}}}});
    EXPECT_TRUE(logged.resolved) << logged.value.dump();

    // An older, longer report is replaced whole.
    const fs::path target = shell.dir / "exports" / "report.json";
    fs::create_directories(target.parent_path());
    std::ofstream(target) << std::string(4096, 'x');

    auto exported = export_to(local_file(target));
    EXPECT_TRUE(exported.resolved) << exported.value.dump();
    EXPECT_EQ(exported.value, Json(true));
    auto dialog = *run->on_main([&] { return shell.platform.picks.at(0).file; });
    EXPECT_EQ(dialog.title, "导出诊断信息");
    EXPECT_EQ(dialog.file_name, "com.velune.desktop-diagnostics.json");

    const std::string text = read_text(target);
    // The times are the system clock's at each record; everything else is fixed.
    auto report = Json::parse(text);
    ASSERT_EQ(report["logs"].size(), 3u) << text;
    std::vector<std::uint64_t> ts;
    for (const auto& record : report["logs"]) {
        ts.push_back(record["ts"].get<std::uint64_t>());
        EXPECT_GE(ts.back(), started_ms);
        EXPECT_LE(ts.back(), now_ms());
    }
    const std::string expected = fmt::format(R"({{
  "architecture": "x86_64",
  "logs": [
    {{
      "level": "info",
      "message": "GET app_config",
      "tag": "NativeNetwork",
      "ts": {}
    }},
    {{
      "level": "info",
      "message": "GET app_config HTTP 200",
      "tag": "NativeNetwork",
      "ts": {}
    }},
    {{
      "level": "debug",
      "message": "内容已省略",
      "tag": "Web",
      "ts": {}
    }}
  ],
  "pendingVersion": null,
  "platform": "windows",
  "resourceMode": "cached",
  "resourceVersion": "4.0.0",
  "sdkBuild": 1,
  "sdkVersion": "0.1.0",
  "version": "1.0.0"
}})",
                                             ts[0], ts[1], ts[2]);
    EXPECT_EQ(text, expected);
}

TEST_F(ShellExport, FailuresRejectWithTheirTextsAndWriteNothing) {
    ASSERT_TRUE(started());
    // A location the dialog gave without a local path.
    auto remote = export_to(platform::PickedLocation{"https://example.com/report.json", std::nullopt});
    EXPECT_FALSE(remote.resolved);
    EXPECT_EQ(remote.value, Json("URL is not a valid path"));

    // A folder where the file should be written: the system's error.
    const fs::path folder = shell.dir / "exports" / "taken.json";
    fs::create_directories(folder);
    auto blocked = export_to(local_file(folder));
    EXPECT_FALSE(blocked.resolved);
    EXPECT_EQ(blocked.value, Json("Is a directory (os error 21)"));
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_TRUE(fs::is_empty(folder));

    // Cancelled: false, and still nothing written anywhere.
    auto cancelled = export_to(std::nullopt);
    EXPECT_TRUE(cancelled.resolved);
    EXPECT_EQ(cancelled.value, Json(false));
    EXPECT_EQ(std::distance(fs::directory_iterator(shell.dir / "exports"), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zephra_desktop
