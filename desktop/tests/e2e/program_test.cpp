// The real program in the real web engine against the demo service, each case on a display of its
// own (run_with_display.sh). Pages report what they see to the demo service, whose report file is
// how these tests watch them; dialogs are answered with the keyboard, as a person would.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <fstream>
#include <list>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include "harness.h"
#include "platform/splash_geometry.h"
#include "support/bounded_read.h"
#include "support/crypto.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/hand_off_flood.h"
#include "support/hex.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

// The colour block of the "paint" fixture.
constexpr std::uint8_t kBlockR = 0, kBlockG = 160, kBlockB = 96;

const std::string kMainPage = "zephra://localhost/index.html";
const std::string kRecoveryTitle = kProduct + "界面恢复";
const std::string kFirstRunTitle = kProduct + "启动未完成";

class ProgramTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    ProgramTest() : home_(dir_.path()) {}

    // Starts the demo service on a fixture (or the repository's demo pages).
    DemoService& serve(std::optional<std::string> fixture_name) {
        service_.emplace(dir_.path(), fixture_name
                                          ? std::optional<fs::path>(web_fixture(*fixture_name, dir_.path()))
                                          : std::nullopt);
        return *service_;
    }

    // A report of the main window's page (the player window loads the same page hidden, with a
    // query, and reports too): the demo pages name their window, the fixtures send their address and,
    // from a frame, the top document's.
    static bool from_main(const Json& report) {
        if (report.contains("window"))
            return report["window"] == "main";
        if (report.contains("top"))
            return report["top"] == kMainPage;
        return report.value("href", "") == kMainPage;
    }

    std::optional<Json> main_report(const std::string& event, std::chrono::milliseconds limit,
                                    const std::function<bool(const Json&)>& also = {}) const {
        return service_->wait_report(event, limit,
                                     [&](const Json& r) { return from_main(r) && (!also || also(r)); });
    }

    // How many reports of `event` the main window's page has sent.
    long main_reports(const std::string& event) const {
        const auto reports = service_->reports();
        return std::count_if(reports.begin(), reports.end(), [&](const Json& r) {
            return r.is_object() && r.value("event", "") == event && from_main(r);
        });
    }

    Process& start(const std::string& log_name = "program") {
        programs_.push_back(start_program(home_, service_->config_file(), log_name));
        return programs_.back();
    }

    // Waits for the main window to show the painted page with no trace of the launch splash.
    void expect_page_without_splash() {
        auto window = desktop::wait_window(kProduct, kStepLimit);
        ASSERT_TRUE(window) << home_.program_log();
        std::optional<Picture> last;
        const auto splash = platform::kSplashBackground;
        const bool shown = poll_until(
            [&] {
                last = desktop::screenshot(*window);
                if (!last || last->width == 0)
                    return false;
                const std::size_t all = static_cast<std::size_t>(last->width) * last->height;
                return last->count(splash.r, splash.g, splash.b) == 0 &&
                       last->count(kBlockR, kBlockG, kBlockB, 2) * 10 >= all * 9;
            },
            kStepLimit, 250ms);
        ASSERT_TRUE(last) << "no screenshot of the main window";
        EXPECT_TRUE(shown) << "block pixels: " << last->count(kBlockR, kBlockG, kBlockB, 2)
                           << ", splash pixels: " << last->count(splash.r, splash.g, splash.b) << " of "
                           << last->width << "x" << last->height;
    }

    TempDir dir_{"velune-e2e"};
    ProgramHome home_;
    std::optional<DemoService> service_;
    std::list<Process> programs_;  // stable: tests keep references
};

// The first start has no pack: it stages the service's pack, shows the page, and the page's
// confirmation records the pack as good.
TEST_F(ProgramTest, FirstStartStagesThePackShowsThePageAndRecordsItAsGood) {
    auto& service = serve(std::nullopt);
    auto& program = start();

    auto loaded = main_report("loaded", kStartLimit);
    ASSERT_TRUE(loaded) << home_.program_log() << service_->reports_text();
    EXPECT_EQ(loaded->value("href", ""), "zephra://localhost/index.html");
    EXPECT_EQ(loaded->value("runtimeFrozen", false), true) << loaded->dump();
    EXPECT_EQ(loaded->value("platform", false), true) << loaded->dump();
    ASSERT_TRUE(main_report("launchReady", kStepLimit)) << service_->reports_text();
    auto confirmed = main_report("confirmed", kStepLimit);
    ASSERT_TRUE(confirmed) << service_->reports_text();
    EXPECT_EQ(confirmed->value("ok", false), true) << confirmed->dump();

    const std::string sha = service.pack_sha256();
    auto state = home_.read_state();
    ASSERT_TRUE(state);
    ASSERT_TRUE((*state)["good"].is_object()) << state->dump();
    EXPECT_EQ((*state)["good"].value("sha256", ""), sha);
    EXPECT_TRUE((*state)["testing"].is_null()) << state->dump();
    EXPECT_TRUE((*state)["pending"].is_null()) << state->dump();
    EXPECT_TRUE((*state)["rejected"].is_null()) << state->dump();
    EXPECT_TRUE(fs::exists(home_.resources_dir() / sha / "resource.pak"));
    EXPECT_TRUE(program.running()) << home_.program_log();

    // The roots and the web view's storage are the owner's alone; so are the files holding keys.
    const auto mode = [](const fs::path& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
    };
    const fs::path local_root = home_.root() / "state" / "com.velune.desktop";
    for (const fs::path& folder :
         {home_.root() / "data" / "com.velune.desktop", local_root, local_root / "webview"})
        EXPECT_EQ(mode(folder), 0700) << folder;
    for (const fs::path& file :
         {home_.resources_dir() / "state.json", home_.resources_dir() / sha / "manifest.json",
          home_.resources_dir() / sha / "resource.pak"})
        EXPECT_EQ(mode(file), 0600) << file;
}

// The demo page downloads the demo episode: progress events reach the page while it streams, the
// completed event ends it, and the file is whole in the default download folder. The pages ran in
// WebKit's sandbox all along: each web process runs under bwrap and sees neither the download nor the
// pack's state.
TEST_F(ProgramTest, DemoEpisodeDownloadsWithProgressIntoTheDownloadFolder) {
    serve(std::nullopt);
    auto& program = start();
    auto completed = main_report("download-completed", kStartLimit + kStepLimit);
    ASSERT_TRUE(completed) << home_.program_log() << service_->reports_text();
    const auto& payload = (*completed)["payload"];
    // The origin serves the demo episode the build made (tools/demo/make-media.sh).
    auto episode = support::read_file(fs::path(VELUNE_E2E_DEMO_MEDIA) / "episode.mp4");
    ASSERT_TRUE(episode);
    const std::uint64_t kEpisodeSize = episode->size();
    EXPECT_EQ(payload, (Json{{"id", "demo-episode"},
                             {"progress", 100.0},
                             {"bytesDownloaded", kEpisodeSize},
                             {"bytesTotal", kEpisodeSize}}));
    auto progress = main_report("download-progress", kStepLimit);
    ASSERT_TRUE(progress) << service_->reports_text();
    EXPECT_GT((*progress)["payload"]["bytesDownloaded"].get<std::uint64_t>(), 0u);
    EXPECT_EQ((*progress)["payload"]["bytesTotal"], kEpisodeSize);
    EXPECT_FALSE(main_report("download-failed", std::chrono::milliseconds(0))) << service_->reports_text();
    const fs::path file =
        home_.root() / "data" / "com.velune.desktop" / "Velune" / "downloads" / "demo" / "episode.mp4";
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(fs::file_size(file), kEpisodeSize);
    // The bytes are the origin's.
    auto bytes = support::read_file(file);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(*bytes == *episode);

    // Both windows' pages have started their web processes.
    ASSERT_TRUE(service_->wait_report("loaded", kStepLimit, [](const Json& r) {
        return r.value("href", "").find("desktopWindow=player") != std::string::npos;
    })) << service_->reports_text();
    expect_web_processes_sandboxed(program.pid(), {file, home_.resources_dir() / "state.json"});
    EXPECT_EQ(criticals_of_the_program(home_.program_log()), std::vector<std::string>{})
        << home_.program_log();
    EXPECT_TRUE(program.running()) << home_.program_log();
}

// A pack recorded as good starts again without the service.
TEST_F(ProgramTest, SecondStartWithoutTheServiceRunsTheLocalPack) {
    auto& service = serve("paint");
    {
        auto& first = start("first");
        ASSERT_TRUE(main_report("confirmed", kStartLimit, [](const Json& r) { return r.value("ok", false); }))
            << home_.program_log("first") << service_->reports_text();
        first.stop();
    }
    const auto state_before = home_.read_state();
    ASSERT_TRUE(state_before && (*state_before)["good"].is_object());
    ASSERT_EQ(service.stop(), 0);

    auto& second = start("second");
    expect_page_without_splash();
    EXPECT_TRUE(second.running()) << home_.program_log("second");
    // The local pack ran as it was: nothing was staged or put under test.
    auto state_after = home_.read_state();
    ASSERT_TRUE(state_after);
    EXPECT_EQ((*state_after)["good"], (*state_before)["good"]);
    EXPECT_TRUE((*state_after)["testing"].is_null()) << state_after->dump();
    EXPECT_TRUE((*state_after)["pending"].is_null()) << state_after->dump();
}

// A page that throws while it starts brings up the recovery dialog; "恢复并重启" (the dialog's
// default button, Return) rejects the pack and restarts the program, which stays up and asks for the
// network again, since the service only has the rejected pack.
TEST_F(ProgramTest, ThrowingPageOffersRecoveryAndTheRestartedProgramStaysUp) {
    auto& service = serve("throwing");
    auto& first = start();
    ASSERT_TRUE(main_report("loaded", kStartLimit)) << home_.program_log() << service_->reports_text();

    auto dialog = desktop::wait_window(kRecoveryTitle, kStepLimit);
    ASSERT_TRUE(dialog) << home_.program_log();
    EXPECT_EQ(desktop::window_pid(*dialog), first.pid());
    desktop::press_keys(*dialog, {"Return"});

    // The first process ends with 0 and a new one takes over.
    EXPECT_EQ(first.wait_exit(kStepLimit), 0) << home_.program_log();
    auto state = home_.read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state).value("rejected", Json()), Json(service.pack_sha256())) << state->dump();
    EXPECT_TRUE((*state)["testing"].is_null()) << state->dump();
    EXPECT_TRUE((*state)["good"].is_null()) << state->dump();

    auto first_run = desktop::wait_window(kFirstRunTitle, kStartLimit);
    ASSERT_TRUE(first_run) << home_.program_log();
    auto restarted_pid = desktop::window_pid(*first_run);
    ASSERT_TRUE(restarted_pid);
    EXPECT_NE(*restarted_pid, first.pid());
    programs_.push_back(Process::adopt(*restarted_pid));
    auto& restarted = programs_.back();
    EXPECT_TRUE(restarted.running());
    EXPECT_TRUE(desktop::wait_window(kProduct, kStepLimit)) << "the restarted program has no main window";
    // It stays up while the dialog waits for an answer.
    EXPECT_FALSE(restarted.wait_exit(2s).has_value());

    // Closing the dialog (Escape) is "退出": the restarted program ends with 0.
    desktop::press_keys(*first_run, {"Escape"});
    EXPECT_EQ(restarted.wait_exit(kStepLimit), 0) << home_.program_log();
}

// A second start hands over to the running program, which shows its main window again, and ends
// with 0.
TEST_F(ProgramTest, SecondInstanceHandsOverToTheFirstAndEndsWithZero) {
    serve("paint");
    auto& first = start("first");
    ASSERT_TRUE(main_report("confirmed", kStartLimit))
        << home_.program_log("first") << service_->reports_text();
    auto main_window = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(main_window);

    // Closing the main window takes it off the screen (minimised: this display has no tray host).
    ASSERT_TRUE(desktop::close_with_keys(*main_window, kProduct, kStepLimit));
    ASSERT_TRUE(first.running()) << home_.program_log("first");

    auto& second = start("second");
    EXPECT_EQ(second.wait_exit(kStartLimit), 0) << home_.program_log("second");
    auto shown = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(shown) << "the first program did not show its main window again";
    EXPECT_EQ(desktop::window_pid(*shown), first.pid());
    EXPECT_TRUE(first.running()) << home_.program_log("first");
    // Only the first instance's page ever loaded.
    EXPECT_EQ(main_reports("loaded"), 1) << service_->reports_text();
}

// A same-user process that opens hand-off connections without pause, each with a partial message,
// blocks no real second start: three in a row hand over to the first and end with 0.
TEST_F(ProgramTest, AFloodOfPartialHandOffsBlocksNoSecondStart) {
    serve("paint");
    auto& first = start("first");
    ASSERT_TRUE(main_report("confirmed", kStartLimit))
        << home_.program_log("first") << service_->reports_text();
    const fs::path socket_path = testing::hand_off_socket_in(home_.root() / "runtime");
    ASSERT_FALSE(socket_path.empty());

    testing::HandOffFlood flood(socket_path);
    ASSERT_TRUE(poll_until([&] { return flood.opened() >= 200; }, kStepLimit, 10ms));
    for (int i = 1; i <= 3; ++i) {
        auto& second = start("second-" + std::to_string(i));
        EXPECT_EQ(second.wait_exit(kStartLimit), 0) << home_.program_log("second-" + std::to_string(i));
    }
    flood.stop();
    EXPECT_TRUE(first.running()) << home_.program_log("first");
}

// Something that is not a file at one of the program's own names ("state.json", the pack's
// "resource.pak" or "manifest.json") is invalid content like a damaged file: the program starts
// every time, with what it could not write logged and kept in memory or under a staging name.
TEST_F(ProgramTest, FoldersAtTheProgramsOwnFileNamesDoNotStopTheStart) {
    auto& service = serve("paint");
    const fs::path state_file = home_.resources_dir() / "state.json";
    const fs::path pack_folder = home_.resources_dir() / service.pack_sha256();
    auto run = [&](const std::string& name, long confirmations) {
        auto& program = start(name);
        ASSERT_TRUE(poll_until([&] { return main_reports("confirmed") == confirmations; }, kStartLimit))
            << name << "\n"
            << home_.program_log(name) << service_->reports_text();
        EXPECT_TRUE(desktop::visible_windows(kFirstRunTitle).empty()) << name;
        ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
        EXPECT_EQ(program.wait_exit(kStepLimit), 0) << home_.program_log(name);
    };
    auto make_folder = [](const fs::path& path) {
        fs::remove(path);
        fs::create_directories(path / "inside");
    };

    make_folder(state_file);
    run("state-folder", 1);
    EXPECT_NE(home_.program_log("state-folder").find("going on with the resource state in memory"),
              std::string::npos)
        << home_.program_log("state-folder");
    EXPECT_TRUE(fs::is_directory(state_file / "inside"));

    fs::remove_all(state_file);
    run("plain", 2);
    auto state = home_.read_state();
    ASSERT_TRUE(state);
    ASSERT_EQ((*state)["good"].value("sha256", ""), service.pack_sha256()) << state->dump();

    make_folder(pack_folder / "resource.pak");
    run("pack-folder", 3);
    make_folder(pack_folder / "manifest.json");
    run("manifest-folder", 4);
    EXPECT_NE(home_.program_log("manifest-folder").find("the checked file stays under its staging name"),
              std::string::npos)
        << home_.program_log("manifest-folder");
    state = home_.read_state();
    ASSERT_TRUE(state);
    EXPECT_EQ((*state)["good"].value("sha256", ""), service.pack_sha256()) << state->dump();
}

// Frame identity: the top document has the program's globals and its own channel is admitted; a
// child frame of the same origin has only the native channel, and what it posts is refused.
TEST_F(ProgramTest, ChildFrameFindsNoGlobalsAndItsCommandsAreRefused) {
    serve("frames");
    auto& program = start();

    auto top = main_report("loaded", kStartLimit);
    ASSERT_TRUE(top) << home_.program_log() << service_->reports_text();
    EXPECT_EQ(top->value("runtime", ""), "object");
    EXPECT_EQ(top->value("runtimeFrozen", false), true);
    EXPECT_EQ(top->value("runtimeWritable", Json(true)), Json(false));
    EXPECT_EQ(top->value("runtimeConfigurable", Json(true)), Json(false));
    EXPECT_EQ(top->value("runtimeReplaced", true), false);
    EXPECT_EQ(top->value("sdkBuild", 0), 1);
    EXPECT_EQ((*top)["platform"], "windows");
    EXPECT_EQ(top->value("shell", ""), "object");
    EXPECT_EQ(top->value("ipc", ""), "object");

    auto frame = main_report("frame", kStepLimit);
    ASSERT_TRUE(frame) << service_->reports_text();
    EXPECT_EQ(frame->value("href", ""), "zephra://localhost/frame.html");
    EXPECT_EQ(frame->value("runtime", ""), "undefined");
    EXPECT_TRUE((*frame)["platform"].is_null()) << frame->dump();
    EXPECT_EQ(frame->value("shell", ""), "undefined");
    EXPECT_EQ(frame->value("ipc", ""), "object");

    auto top_command = main_report("top-command", kStepLimit);
    ASSERT_TRUE(top_command) << service_->reports_text();
    EXPECT_EQ(top_command->value("ok", false), true) << top_command->dump();
    EXPECT_TRUE((*top_command)["answer"].is_object()) << top_command->dump();

    for (const std::string command : {"desktop_settings", "desktop_report_boot_failure"}) {
        auto refused = main_report("frame-command", kStepLimit,
                                   [&](const Json& r) { return r.value("command", "") == command; });
        ASSERT_TRUE(refused) << command << "\n" << service_->reports_text();
        EXPECT_EQ(refused->value("ok", true), false) << refused->dump();
        EXPECT_EQ((*refused)["answer"], Json("Command " + command + " not allowed by ACL"))
            << refused->dump();
    }
    // Had the frame's failure report been admitted, the start would have failed and the top
    // document's confirmation would have been refused.
    auto confirmed = main_report("confirmed", kStepLimit);
    ASSERT_TRUE(confirmed) << service_->reports_text();
    EXPECT_TRUE(desktop::visible_windows(kRecoveryTitle).empty());
    EXPECT_TRUE(program.running()) << home_.program_log();
}

// What a hostile page sends through the bridge: a lone surrogate is read as U+FFFD, a value too deep
// for the page's own JSON.stringify rejects with the documented text (not an Error), arguments that
// are no object are refused for commands without arguments, and a loop on a dialog command opens one
// dialog, the other calls being refused at once.
TEST_F(ProgramTest, AHostilePagesCallsAreAnsweredAsDocumented) {
    serve("calls");
    auto& program = start();

    auto surrogate = main_report("surrogate", kStartLimit);
    ASSERT_TRUE(surrogate) << home_.program_log() << service_->reports_text();
    EXPECT_EQ((*surrogate)["logged"].value("ok", false), true) << surrogate->dump();
    EXPECT_EQ((*surrogate)["message"], Json("a\xEF\xBF\xBD"
                                            "b"))
        << surrogate->dump();

    auto deep = main_report("deep", kStepLimit);
    ASSERT_TRUE(deep) << service_->reports_text();
    EXPECT_EQ(deep->value("ok", true), false) << deep->dump();
    EXPECT_EQ(deep->value("isError", true), false) << deep->dump();
    EXPECT_EQ((*deep)["value"], Json("command arguments are nested deeper than 128 levels")) << deep->dump();

    auto shapes = main_report("shapes", kStepLimit);
    ASSERT_TRUE(shapes) << service_->reports_text();
    ASSERT_EQ((*shapes)["shapes"].size(), 12u) << shapes->dump();
    for (const auto& shape : (*shapes)["shapes"]) {
        const std::string command = shape.value("command", "");
        EXPECT_EQ(shape.value("ok", true), false) << shape.dump();
        const std::string text = shape["value"].is_string() ? shape["value"].get<std::string>() : "";
        EXPECT_EQ(text.rfind("invalid args `args` for command `" + command + "`: command " + command +
                                 " expected its arguments as a JSON object, got ",
                             0),
                  0u)
            << shape.dump();
    }

    auto dialogs = main_report("dialogs", kStepLimit);
    ASSERT_TRUE(dialogs) << service_->reports_text();
    ASSERT_EQ((*dialogs)["refused"].size(), 4u) << dialogs->dump();
    for (const auto& refused : (*dialogs)["refused"]) {
        EXPECT_EQ(refused.value("ok", true), false) << refused.dump();
        EXPECT_EQ(refused["value"], Json("`desktop_choose_download_directory` already has its dialog open"))
            << refused.dump();
    }
    const std::string chooser = "选择视频下载位置";
    ASSERT_TRUE(desktop::wait_window(chooser, kStepLimit)) << home_.program_log();
    EXPECT_EQ(desktop::visible_windows(chooser).size(), 1u);
    EXPECT_TRUE(program.running()) << home_.program_log();
}

// A dialog whose X window another client destroys settles its call as a cancel does (the export
// answers false, the folder choice the settings object), and the command opens its dialog again on
// the next call instead of refusing it as still open. Each dialog is destroyed once it has appeared
// (the window manager made it the active window) and with the pointer off it, so that what is tried is
// the dialog's end; the X errors of requests still sent for a window that is gone have their own case
// in the platform's tests. The program has to survive them here too: on a busy machine some come.
TEST_F(ProgramTest, ADialogDestroyedFromOutsideSettlesAsACancelAndOpensAgain) {
    serve("dialogs");
    auto& program = start();
    const auto pointer = desktop::pointer_to_corner();
    ASSERT_TRUE(pointer);
    ASSERT_TRUE(main_report("launchReady", kStartLimit)) << home_.program_log() << service_->reports_text();

    const std::vector<std::pair<std::string, std::string>> dialogs = {
        {"desktop_export_diagnostics", "导出诊断信息"},
        {"desktop_choose_download_directory", "选择视频下载位置"},
    };
    for (const auto& [command, title] : dialogs) {
        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(command + ", call " + std::to_string(round));
            auto window = desktop::wait_window(title, kStepLimit);
            ASSERT_TRUE(window) << home_.program_log() << service_->reports_text();
            ASSERT_TRUE(desktop::wait_active(*window, kStepLimit));
            auto box = desktop::window_box(*window);
            ASSERT_TRUE(box);
            ASSERT_FALSE(pointer->first >= box->x && pointer->first < box->x + box->width &&
                         pointer->second >= box->y && pointer->second < box->y + box->height)
                << "the dialog lies under the pointer";
            ASSERT_TRUE(desktop::destroy_window(*window));
            auto settled = main_report("settled", kStepLimit, [&](const Json& r) {
                return r.value("command", "") == command && r.value("round", 0) == round;
            });
            ASSERT_TRUE(settled) << home_.program_log() << service_->reports_text();
            EXPECT_EQ(settled->value("ok", false), true) << settled->dump();
            if (command == "desktop_export_diagnostics") {
                EXPECT_EQ((*settled)["value"], Json(false)) << settled->dump();
            } else {
                EXPECT_EQ((*settled)["value"].value("bundleId", ""), "com.velune.desktop") << settled->dump();
            }
        }
    }
    EXPECT_EQ(home_.program_log().find("CRITICAL"), std::string::npos) << home_.program_log();
    EXPECT_TRUE(program.running()) << home_.program_log();
}

// Another client destroys the main window (X lets any client do so): the program keeps running, and
// the next start hands over to it, which builds the main window again with the interface loaded
// afresh, its bridge answering the page's commands. Then once more, with the tray's click.
TEST_F(ProgramTest, AMainWindowDestroyedFromOutsideIsBuiltAgainWhenNextShown) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr) << "the display wrapper starts a session bus";
    serve("paint");
    auto& first = start("first");
    ASSERT_TRUE(desktop::pointer_to_corner());
    ASSERT_TRUE(main_report("confirmed", kStartLimit, [](const Json& r) { return r.value("ok", false); }))
        << home_.program_log("first") << service_->reports_text();
    testing::FakeStatusNotifierWatcher watcher(bus, true);
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(testing::spin_until([&] { return !watcher.registrations().empty(); }, kStepLimit))
        << home_.program_log("first");
    const std::string item = watcher.registrations()[0].service;

    // Gone from the display, and the program still runs.
    auto destroy_main = [&] {
        auto window = desktop::wait_window(kProduct, kStepLimit);
        ASSERT_TRUE(window) << home_.program_log("first");
        ASSERT_TRUE(desktop::destroy_window(*window));
        ASSERT_TRUE(poll_until([&] { return !desktop::window_exists(*window); }, kStepLimit));
        ASSERT_TRUE(desktop::wait_window_gone(kProduct, kStepLimit));
        ASSERT_TRUE(first.running()) << home_.program_log("first");
    };
    // A main window shows again, the first program's, with the interface loaded for the `nth` time and
    // its command answered.
    auto expect_main_again = [&](long nth) {
        ASSERT_TRUE(poll_until(
            [&] {
                const auto reports = service_->reports();
                return std::count_if(reports.begin(), reports.end(), [](const Json& r) {
                           return r.is_object() && r.value("event", "") == "confirmed" && from_main(r) &&
                                  r.value("ok", false);
                       }) == nth;
            },
            kStartLimit))
            << home_.program_log("first") << service_->reports_text();
        EXPECT_EQ(main_reports("loaded"), nth) << service_->reports_text();
        auto shown = desktop::wait_window(kProduct, kStepLimit);
        ASSERT_TRUE(shown) << "no main window came back\n" << home_.program_log("first");
        EXPECT_EQ(desktop::window_pid(*shown), first.pid());
        expect_page_without_splash();
    };

    ASSERT_NO_FATAL_FAILURE(destroy_main());
    auto& second = start("second");
    EXPECT_EQ(second.wait_exit(kStartLimit), 0) << home_.program_log("second");
    ASSERT_NO_FATAL_FAILURE(expect_main_again(2));

    ASSERT_NO_FATAL_FAILURE(destroy_main());
    ASSERT_NE(watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                           g_variant_new("(ii)", 0, 0)),
              nullptr);
    ASSERT_NO_FATAL_FAILURE(expect_main_again(3));
    EXPECT_NE(
        home_.program_log("first").find("the main window was destroyed from outside; building it again"),
        std::string::npos)
        << home_.program_log("first");
    // Nothing of the gone window was used: GLib and GDK name any such use as a critical.
    EXPECT_EQ(home_.program_log("first").find("CRITICAL"), std::string::npos) << home_.program_log("first");
    EXPECT_TRUE(first.running()) << home_.program_log("first");
}

// Where a running program listens for later starts: the Unix socket named "velune-..." that one of its
// descriptors listens at (/proc/PID/net/unix), its address resolved through the program's descriptors
// when it was bound through its folder's ("/proc/self/fd/N/NAME").
std::optional<fs::path> single_instance_socket(pid_t pid) {
    const fs::path proc = fs::path("/proc") / std::to_string(pid);
    std::set<std::string> held;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(proc / "fd", error)) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.starts_with("socket:[") && target.ends_with("]"))
            held.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table(proc / "net" / "unix");
    std::string line;
    std::getline(table, line);  // Num RefCount Protocol Flags Type St Inode Path
    static const std::regex kThroughFolder(R"(^/proc/self/fd/(\d+)/([^/]+)$)");
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, path;
        fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> path;
        // 00010000: a listening socket.
        if (flags != "00010000" || !held.contains(inode) ||
            !fs::path(path).filename().string().starts_with("velune-"))
            continue;
        std::smatch through;
        if (!std::regex_match(path, through, kThroughFolder))
            return fs::path(path);
        const fs::path folder = fs::read_symlink(proc / "fd" / through[1].str(), error);
        if (error)
            return std::nullopt;
        return folder / through[2].str();
    }
    return std::nullopt;
}

// What the single-instance guard does about odd things before the log exists reaches the log file: a
// shared runtime folder (mode 1777) passed over for the private folder in /tmp, and a folder with files
// at the socket's name there, moved aside. No web process can see the folder where the program listens.
TEST_F(ProgramTest, TheSingleInstanceGuardsNotesReachTheLogFile) {
    serve("paint");
    const fs::path runtime = home_.root() / "runtime";
    ASSERT_EQ(::chmod(runtime.c_str(), 01777), 0);
    const fs::path data_root = home_.root() / "data" / "com.velune.desktop";
    const std::string key = fs::absolute(data_root).lexically_normal().string();
    const std::string socket_name =
        "velune-" + support::hex_lower(support::sha256(support::as_bytes(key))).substr(0, 32) + ".sock";
    const fs::path instance_dir = fs::path("/tmp") / ("velune-" + std::to_string(::geteuid()));
    if (::mkdir(instance_dir.c_str(), 0700) != 0) {
        ASSERT_EQ(errno, EEXIST);
    }
    fs::create_directories(instance_dir / socket_name / "inside");

    auto& program = start();
    ASSERT_TRUE(main_report("launchReady", kStartLimit)) << home_.program_log() << service_->reports_text();
    // No web process sees the socket the program listens at, nor its folder.
    const auto listening = single_instance_socket(program.pid());
    ASSERT_TRUE(listening) << "the program listens at no single-instance socket";
    expect_web_processes_sandboxed(program.pid(), {listening->parent_path(), *listening});
    ASSERT_EQ(::kill(program.pid(), SIGTERM), 0);
    EXPECT_EQ(program.wait_exit(kStepLimit), 0) << home_.program_log();

    std::string log;
    const fs::path log_dir = home_.root() / "state" / "com.velune.desktop" / "logs";
    for (const auto& entry : fs::directory_iterator(log_dir)) {
        auto text = support::read_file(entry.path());
        ASSERT_TRUE(text);
        log.append(text->begin(), text->end());
    }
    EXPECT_NE(log.find("[warning] single instance: not using XDG_RUNTIME_DIR " + runtime.string() +
                       ": it is open to other users (mode 1777); " + instance_dir.string() + " serves"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[warning] single instance: " + (instance_dir / socket_name).string() +
                       " was in the way; moved it aside to " + socket_name + ".invalid-"),
              std::string::npos)
        << log;
    bool kept = false;
    for (const auto& entry : fs::directory_iterator(instance_dir)) {
        if (entry.path().filename().string().starts_with(socket_name + ".invalid-")) {
            kept = fs::is_directory(entry.path() / "inside");
            fs::remove_all(entry.path());
        }
    }
    EXPECT_TRUE(kept);
    fs::remove(instance_dir / (socket_name.substr(0, socket_name.size() - 5) + ".lock"));
}

// The soft descriptor limit of a running process, as /proc says.
std::optional<std::string> soft_descriptor_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Max open files"))
            continue;
        std::istringstream fields(line.substr(std::string_view("Max open files").size()));
        std::string soft;
        fields >> soft;
        return soft;
    }
    return std::nullopt;
}

// Started with a low soft limit on descriptors, the program runs with the hard limit (at most 65,536).
TEST_F(ProgramTest, TheProgramRaisesItsSoftDescriptorLimitToTheHardOne) {
    serve("paint");
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max <= 512)
        GTEST_SKIP() << "the hard limit leaves nothing to raise";
    rlimit lowered = before;
    lowered.rlim_cur = 512;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    auto& program = start();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    ASSERT_TRUE(main_report("launchReady", kStartLimit)) << home_.program_log() << service_->reports_text();
    const std::string expected =
        std::to_string(before.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(before.rlim_max, 65536));
    EXPECT_EQ(soft_descriptor_limit(program.pid()), expected);
}

// The main window shows the page once it reported launchReady, and the splash is gone.
// A service whose keep-alive timer fires just as each next request comes, so that every request on a
// kept connection is reset unread, with the entry endpoint and both nodes on one address: each fresh
// start still gets the app configuration and shows the page.
TEST_F(ProgramTest, EveryFreshStartShowsThePageThoughTheServiceResetsKeptConnections) {
    service_.emplace(dir_.path(), std::nullopt, std::vector<std::string>{"--kept-connections", "reset"});
    for (long start = 1; start <= 5; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        const ProgramHome home(dir_.path() / ("fresh-" + std::to_string(start)));
        Process program = start_program(home, service_->config_file(), "program");
        const bool loaded = poll_until([&] { return main_reports("loaded") >= start; }, kStartLimit);
        ASSERT_TRUE(loaded) << home.program_log() << service_->reports_text();
        EXPECT_EQ(home.program_log().find("remote startup not ready"), std::string::npos)
            << home.program_log();
        EXPECT_TRUE(program.running()) << home.program_log();
        program.stop();
    }
}

TEST_F(ProgramTest, MainWindowShowsThePageWithTheSplashGone) {
    serve("paint");
    auto& program = start();
    ASSERT_TRUE(main_report("launchReady", kStartLimit)) << home_.program_log() << service_->reports_text();
    expect_page_without_splash();
    EXPECT_TRUE(program.running()) << home_.program_log();
}

// Quitting politely (SIGTERM, as the tray's "退出" does through the same exit path) before the page
// confirmed its start is not a failed start: the pack is not refused, and the next start runs the
// same pack under test again.
TEST_F(ProgramTest, APoliteQuitBeforeTheConfirmationLeavesThePackToBeTriedAgain) {
    auto& service = serve("unconfirmed");
    const std::string sha = service.pack_sha256();
    auto& first = start("first");
    ASSERT_TRUE(main_report("launchReady", kStartLimit))
        << home_.program_log("first") << service_->reports_text();
    auto under_test = home_.read_state();
    ASSERT_TRUE(under_test);
    ASSERT_EQ((*under_test)["testing"].value("sha256", ""), sha) << under_test->dump();

    ASSERT_EQ(::kill(first.pid(), SIGTERM), 0);
    EXPECT_EQ(first.wait_exit(kStepLimit), 0) << home_.program_log("first");
    auto after_quit = home_.read_state();
    ASSERT_TRUE(after_quit);
    EXPECT_TRUE((*after_quit)["rejected"].is_null()) << after_quit->dump();
    EXPECT_TRUE((*after_quit)["testing"].is_null()) << after_quit->dump();
    EXPECT_EQ((*after_quit)["pending"].value("sha256", ""), sha) << after_quit->dump();

    auto& second = start("second");
    ASSERT_TRUE(poll_until([&] { return main_reports("launchReady") == 2; }, kStartLimit))
        << home_.program_log("second") << service_->reports_text();
    auto again = home_.read_state();
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["testing"].value("sha256", ""), sha) << again->dump();
    EXPECT_TRUE((*again)["rejected"].is_null()) << again->dump();
    EXPECT_TRUE(desktop::visible_windows(kFirstRunTitle).empty());
    EXPECT_TRUE(second.running()) << home_.program_log("second");
}

// The tray on the session bus. With no tray host, closing the main window minimises it (a hidden
// window could not come back); a host that starts later gets the icon, its primary click brings the
// window back, and closing then hides the window to the tray.
TEST_F(ProgramTest, TrayHostStartingLaterGetsTheIconAndItsClickRestoresTheMainWindow) {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr) << "the display wrapper starts a session bus";
    serve("paint");
    auto& program = start();
    ASSERT_TRUE(main_report("confirmed", kStartLimit)) << home_.program_log() << service_->reports_text();
    auto main_window = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(main_window);
    const auto wm_state = [&] {
        return run_command({"timeout", "20", "xprop", "-id", *main_window, "WM_STATE"}).out;
    };

    ASSERT_TRUE(desktop::close_with_keys(*main_window, kProduct, kStepLimit));
    EXPECT_NE(wm_state().find("Iconic"), std::string::npos) << wm_state();
    ASSERT_TRUE(program.running()) << home_.program_log();

    testing::FakeStatusNotifierWatcher watcher(bus, true);
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(testing::spin_until([&] { return !watcher.registrations().empty(); }, kStepLimit))
        << home_.program_log();
    const std::string item = watcher.registrations()[0].service;
    const auto click = [&] {
        return watcher.call(item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                            g_variant_new("(ii)", 0, 0)) != nullptr;
    };
    ASSERT_TRUE(click());
    ASSERT_TRUE(desktop::wait_window(kProduct, kStepLimit)) << "the click did not bring the window back";

    // The icon is shown now: closing hides the window, and the click brings it back again.
    ASSERT_TRUE(desktop::close_with_keys(*main_window, kProduct, kStepLimit));
    EXPECT_EQ(wm_state().find("Iconic"), std::string::npos) << wm_state();
    ASSERT_TRUE(click());
    EXPECT_TRUE(desktop::wait_window(kProduct, kStepLimit)) << "the click did not bring the window back";
    EXPECT_TRUE(program.running()) << home_.program_log();
}

}  // namespace
}  // namespace zephra_desktop::e2e
