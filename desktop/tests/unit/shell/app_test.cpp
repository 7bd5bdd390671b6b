#include "shell/app.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "support/log.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::app {
namespace {

namespace fs = std::filesystem;
using testing::ShellFixture;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

fs::path log_file(ShellFixture& shell) {
    return shell.dir / "local" / "com.velune.desktop" / std::string(kLogFolder) / std::string(kLogFileName);
}

// Writes `count` warnings, each in an interval of its own, so that the log counts none of them.
void write_filler_records(int count) {
    support::ManualClock clock;
    support::set_log_tally_clock(clock);
    for (int i = 0; i < count; ++i) {
        spdlog::default_logger()->warn("filler record number {}", i);
        clock.advance(support::kLogTallyInterval);
    }
    support::set_log_tally_clock(support::system_clock());
}

int build_and_run(ShellFixture& shell) {
    auto context = manifest::build_application_context();
    return build_and_run_app(shell.platform, std::move(*context), host::program_host_config(),
                             shell.options());
}

std::size_t index_of(const std::vector<std::string>& calls, std::string_view call) {
    return static_cast<std::size_t>(std::find(calls.begin(), calls.end(), call) - calls.begin());
}

TEST(AppTest, SecondStartHandsOverAndEndsWithZeroBeforeSetUp) {
    ShellFixture shell;
    shell.platform.other_instance_running = true;
    AppOptions options = shell.options();
    EXPECT_EQ(run(shell.platform, options), 0);
    // The guard is keyed by the data root; nothing of the set-up ran.
    EXPECT_EQ(shell.platform.instance_key, shell.dir / "roaming" / "com.velune.desktop");
    EXPECT_FALSE(shell.platform.tray);
    EXPECT_TRUE(shell.platform.windows().empty());
    EXPECT_FALSE(fs::exists(log_file(shell)));
}

// What the single-instance guard logs while the application is built, before the log exists, is kept:
// a first start writes it to its log once the log has started (the file and standard output), a start
// that hands over writes it to standard error before it ends.
TEST(AppTest, TheGuardsWarningsReachTheLogOnceItHasStarted) {
    const std::string moved =
        "single instance: /run/user/1000/velune-0.sock was in the way; moved it aside "
        "to velune-0.sock.invalid-1";
    const std::string passed =
        "single instance: not using XDG_RUNTIME_DIR /tmp: it is open to other users "
        "(mode 1777); /tmp/velune-1000 serves";
    {
        ShellFixture shell;
        shell.platform.instance_warnings = {passed, moved};
        shell.platform.failures.set("create_window", "no display");
        shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(build_and_run(shell), 1);
        const std::string out = ::testing::internal::GetCapturedStdout();
        const std::string log = read_text(log_file(shell));
        for (const std::string* written : {&log, &out}) {
            const auto first = written->find("[zephra_desktop] [warning] " + passed);
            const auto second = written->find("[zephra_desktop] [warning] " + moved);
            EXPECT_NE(first, std::string::npos) << *written;
            EXPECT_NE(second, std::string::npos) << *written;
            EXPECT_LT(first, second) << *written;
            EXPECT_LT(second, written->find("error encountered during setup hook")) << *written;
        }
    }
    {
        ShellFixture shell;
        shell.platform.other_instance_running = true;
        shell.platform.instance_warnings = {moved};
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(build_and_run(shell), 0);
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[zephra_desktop] [warning] " + moved), std::string::npos) << err;
        EXPECT_FALSE(fs::exists(log_file(shell)));
    }
}

TEST(AppTest, SetUpOrderAndFailureEndsWithDialogAndCodeOne) {
    ShellFixture shell;
    // The preferences file cannot be parsed: set-up goes on with the defaults and logs why.
    fs::create_directories(shell.dir / "roaming" / "com.velune.desktop");
    std::ofstream(shell.dir / "roaming" / "com.velune.desktop" / "desktop-preferences.json") << "{broken";
    // The main window cannot be created: the program never goes on without one.
    shell.platform.failures.set("create_window", "no display");
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
    EXPECT_EQ(build_and_run(shell), 1);

    auto calls = shell.platform.calls();
    // The guard acts before the loop runs; the tray comes before the failure dialog.
    EXPECT_LT(index_of(calls, "enable_link_handler"), index_of(calls, "acquire_single_instance"));
    EXPECT_LT(index_of(calls, "acquire_single_instance"), index_of(calls, "register_scheme zephra"));
    EXPECT_LT(index_of(calls, "register_scheme zephra"), index_of(calls, "create_tray zephra-main"));
    EXPECT_LT(index_of(calls, "create_tray zephra-main"), index_of(calls, "create_window main"));
    EXPECT_LT(index_of(calls, "create_window main"), index_of(calls, "show_message Quillo"));
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    const auto& dialog = shell.platform.messages[0].dialog;
    EXPECT_EQ(dialog.title, "Quillo");
    EXPECT_EQ(dialog.kind, platform::MessageKind::Error);
    EXPECT_EQ(dialog.message, "no display");

    // The log started after the tray: the preferences error and the set-up error are in its file.
    const std::string log = read_text(log_file(shell));
    EXPECT_NE(log.find("invalid desktop preferences"), std::string::npos) << log;
    EXPECT_NE(log.find("error encountered during setup hook: " + dialog.message), std::string::npos) << log;
    EXPECT_NE(log.find("[zephra_desktop]"), std::string::npos) << log;
    EXPECT_NE(log.find("[warning]"), std::string::npos) << log;
}

// A start that cannot run (its descriptor limit is too small): the first start's log starts and says
// why, a dialog titled with the product name tells the user what to do, and the program ends with code
// 1 once it is closed. Nothing else is set up: no tray, no window, no page.
TEST(AppTest, AStartThatCannotRunSaysWhyInTheLogAndADialogAndEndsWithCodeOne) {
    ShellFixture shell;
    const std::string reason =
        "the descriptor limit 32 is too small to run: the program needs at least 217 (ulimit -n)";
    AppOptions options = shell.options();
    options.start_refusal = reason;
    // Closed, as with the window's close button: it ends the program all the same.
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Closed, ""});
    auto context = manifest::build_application_context();
    EXPECT_EQ(build_and_run_app(shell.platform, std::move(*context), host::program_host_config(), options),
              1);

    ASSERT_EQ(shell.platform.messages.size(), 1u);
    const auto& dialog = shell.platform.messages[0].dialog;
    EXPECT_EQ(dialog.title, "Quillo");
    EXPECT_EQ(dialog.kind, platform::MessageKind::Error);
    EXPECT_EQ(dialog.message, std::string(kStartRefusedExplanation) + "\n\n" + reason);
    EXPECT_EQ(dialog.ok_label, "退出");
    const auto calls = shell.platform.calls();
    EXPECT_LT(index_of(calls, "acquire_single_instance"), index_of(calls, "show_message Quillo"));
    EXPECT_FALSE(shell.platform.tray);
    EXPECT_TRUE(shell.platform.windows().empty());
    const std::string log = read_text(log_file(shell));
    EXPECT_NE(log.find("[zephra_desktop] [error] " + reason), std::string::npos) << log;
}

TEST(AppTest, TrayFailureStopsSetUpBeforeTheLog) {
    ShellFixture shell;
    shell.platform.failures.set("create_tray", "no notification area");
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Closed, ""});
    EXPECT_EQ(build_and_run(shell), 1);
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_EQ(shell.platform.messages[0].dialog.message, "no notification area");
    EXPECT_EQ(shell.platform.messages[0].dialog.title, "Quillo");
    EXPECT_FALSE(fs::exists(log_file(shell)));
}

TEST(AppTest, LogFolderThatCannotBeMadeFailsSetUp) {
    ShellFixture shell;
    // A file where the log folder should be.
    fs::create_directories(shell.dir / "local" / "com.velune.desktop");
    std::ofstream(shell.dir / "local" / "com.velune.desktop" / "logs") << "x";
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
    EXPECT_EQ(build_and_run(shell), 1);
    ASSERT_EQ(shell.platform.messages.size(), 1u);
    EXPECT_TRUE(shell.platform.messages[0].dialog.message.starts_with("failed to create log directory"))
        << shell.platform.messages[0].dialog.message;
}

TEST(AppTest, BuildFailuresEndWithCode101) {
    ShellFixture shell;
    shell.platform.failures.set("acquire_single_instance", "guard refused");
    EXPECT_EQ(build_and_run(shell), 101);
    EXPECT_FALSE(shell.platform.tray);
    ShellFixture no_folders;
    no_folders.platform.roaming_dir.reset();
    EXPECT_EQ(build_and_run(no_folders), 101);
}

// A context build that throws ends the program with one line on standard error and code 101 instead
// of taking the process down from the context thread; a failed build ends the same way.
TEST(AppTest, AContextThatCannotBeBuiltEndsWithOneLineAndCode101) {
    struct Case {
        std::function<std::expected<manifest::ApplicationContext, std::string>()> build;
        std::string line;
    };
    const Case cases[] = {
        {[]() -> std::expected<manifest::ApplicationContext, std::string> {
             throw std::runtime_error("icon table damaged");
         },
         "the generated application context failed during creation: icon table damaged\n"},
        {[]() -> std::expected<manifest::ApplicationContext, std::string> { throw 42; },
         "the generated application context failed during creation: unknown exception\n"},
        {[]() -> std::expected<manifest::ApplicationContext, std::string> {
             return std::unexpected(std::string("bad pattern"));
         },
         "the generated application context failed during creation: bad pattern\n"},
    };
    for (const Case& c : cases) {
        ShellFixture shell;
        AppOptions options = shell.options();
        options.build_context = c.build;
        ::testing::internal::CaptureStderr();
        const int code = run(shell.platform, options);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
        EXPECT_EQ(code, 101);
        // Nothing else ran.
        EXPECT_FALSE(shell.platform.instance_key);
        EXPECT_TRUE(shell.platform.windows().empty());
    }
    // The thread's own result reaches the caller.
    auto built = build_context_on_thread(manifest::build_application_context);
    ASSERT_TRUE(built.has_value());
    EXPECT_EQ(built->product_name(), "Quillo");
}

TEST(AppTest, ExitThroughTheLoopSavesTheLayouts) {
    ShellFixture shell;
    shell.platform.failures.set("create_window", "no display");
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
    EXPECT_EQ(build_and_run(shell), 1);
    // The preferences file is written by the layout save at exit.
    EXPECT_TRUE(fs::exists(shell.dir / "roaming" / "com.velune.desktop" / "desktop-preferences.json"));
}

TEST(AppTest, LogWritesWarningsOnlyAndRotatesAtItsLimit) {
    testing::TempDir dir;
    ASSERT_TRUE(start_program_log(dir.path()));
    support::logger("zephra_desktop::startup")->info("quiet info");
    support::logger("zephra_desktop::startup")->warn("loud warning");
    const fs::path file = dir / "logs" / std::string(kLogFileName);
    std::string text = read_text(file);
    EXPECT_EQ(text.find("quiet info"), std::string::npos);
    EXPECT_NE(text.find("[zephra_desktop::startup] [warning] loud warning"), std::string::npos) << text;
    write_filler_records(2000);
    EXPECT_LE(fs::file_size(file), kLogFileLimit);
    EXPECT_TRUE(fs::exists(dir / "logs" / "velune_desktop.1.log"));
    // Before the log starts, records go nowhere.
    silence_program_log();
    spdlog::default_logger()->error("discarded record");
    spdlog::drop_all();
    EXPECT_EQ(read_text(file).find("discarded record"), std::string::npos);
}

// The log is its owner's alone, and a link planted at its name or at the earlier file's name is
// replaced, never followed: the link's target keeps its content.
TEST(AppTest, TheLogFileIsPrivateAndNeverWrittenThroughALink) {
    testing::TempDir dir;
    testing::TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    std::ofstream(victim) << "precious";
    fs::create_directories(dir / "logs");
    const fs::path file = dir / "logs" / std::string(kLogFileName);
    fs::create_symlink(victim, file);
    fs::create_symlink(victim, dir / "logs" / "velune_desktop.1.log");

    ASSERT_TRUE(start_program_log(dir.path()));
    support::logger("zephra_desktop::startup")->warn("a warning");
    write_filler_records(2000);
    spdlog::drop_all();
    silence_program_log();

    EXPECT_EQ(read_text(victim), "precious");
    struct stat info {};
    ASSERT_EQ(::lstat(file.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_EQ(::lstat((dir / "logs" / "velune_desktop.1.log").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode)) << "the earlier file replaced the link";
}

// Set-up makes both roots private before anything is written there, and says so in the log when a
// root was open to others.
TEST(AppTest, SetUpMakesTheRootsPrivate) {
    ShellFixture shell;
    const fs::path data_root = shell.dir / "roaming" / "com.velune.desktop";
    const fs::path local_root = shell.dir / "local" / "com.velune.desktop";
    fs::create_directories(data_root);
    ::chmod(data_root.c_str(), 0755);
    shell.platform.failures.set("create_window", "no display");
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
    EXPECT_EQ(build_and_run(shell), 1);
    struct stat info {};
    ASSERT_EQ(::stat(data_root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(local_root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_NE(read_text(log_file(shell))
                  .find(data_root.string() + " was open to other users; its mode is now 0700"),
              std::string::npos)
        << read_text(log_file(shell));
}

// The service configuration is looked for while the application is built, before the log exists: a
// file beside the executable that others could have written is refused, and the refusal reaches the
// log once it has started.
TEST(AppTest, ARefusedServiceConfigurationIsLoggedOnceTheLogHasStarted) {
    ShellFixture shell;
    const fs::path config = shell.platform.executable.parent_path() / "service-config.json";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << R"({"timeSlotMs": 2})";
    ASSERT_EQ(::chmod(config.c_str(), 0666), 0);
    AppOptions options = shell.options();
    options.service_config.reset();  // the deployment's file, as the program looks for it
    shell.platform.failures.set("create_window", "no display");
    shell.platform.script_message_answer({platform::MessageAnswer::Kind::Ok, ""});
    auto context = manifest::build_application_context();
    EXPECT_EQ(build_and_run_app(shell.platform, std::move(*context), host::program_host_config(), options),
              1);
    EXPECT_NE(read_text(log_file(shell))
                  .find("[zephra_desktop::network] [warning] refused service configuration " +
                        config.string() + ": writable by group or others (mode 0666)"),
              std::string::npos)
        << read_text(log_file(shell));
}

// A restart that cannot start the new process ends with code 1 and an error record, on both paths.
TEST(AppTest, RestartPaths) {
    struct Case {
        bool loop_ended_first;
        bool relaunch_fails;
        int expected_code;
    };
    for (const Case& c :
         {Case{false, false, 0}, Case{false, true, 1}, Case{true, false, 0}, Case{true, true, 1}}) {
        ShellFixture shell;
        auto& app = shell.make_app();
        ASSERT_TRUE(start_program_log(shell.dir / "local"));
        if (c.relaunch_fails)
            shell.platform.failures.set("relaunch", "exec failed");
        int code = -1;
        if (!c.loop_ended_first) {
            app.request_restart();
            EXPECT_EQ(shell.platform.exit_code, 0);
            EXPECT_EQ(shell.platform.relaunch_count, 0);  // not before the loop has ended
            app.on_loop_exit();
            code = app.finish(0);
            EXPECT_FALSE(shell.terminated);
        } else {
            app.on_loop_exit();
            app.request_restart();
            ASSERT_TRUE(shell.terminated);
            code = *shell.terminated;
        }
        EXPECT_EQ(code, c.expected_code) << c.loop_ended_first << c.relaunch_fails;
        EXPECT_EQ(shell.platform.relaunch_count, c.relaunch_fails ? 0 : 1);
        const std::string log = read_text(shell.dir / "local" / "logs" / std::string(kLogFileName));
        EXPECT_EQ(log.find("failed to restart the application: exec failed") != std::string::npos,
                  c.relaunch_fails)
            << log;
        spdlog::drop_all();
    }
}

TEST(AppTest, PlainExitKeepsTheLoopsCodeWithoutRestart) {
    ShellFixture shell;
    auto& app = shell.make_app();
    app.exit(0);
    app.on_loop_exit();
    EXPECT_EQ(app.finish(0), 0);
    EXPECT_EQ(shell.platform.relaunch_count, 0);
}

// A window's event on the fake platform takes the application's path, through the handler the
// program installs (ShellFixture installs it as build_and_run_app does), and has its effect.
TEST(AppTest, AWindowsEventReachesTheApplicationsHandler) {
    using Kind = platform::WindowEvent::Kind;
    struct Case {
        const char* what;
        const char* window;
        platform::WindowEvent event;
        bool tray_icon;
        bool keeps_open;
        std::function<void(ShellFixture&)> expect;
    };
    const Case cases[] = {
        {"the main window gaining focus hands its page the keyboard",
         "main",
         {.kind = Kind::Focused, .focused = true},
         true,
         false,
         [](ShellFixture& shell) { EXPECT_EQ(shell.platform.fake_webview("main")->focus_count, 1); }},
        {"closing the main window with a tray icon hides it",
         "main",
         {.kind = Kind::CloseRequested},
         true,
         true,
         [](ShellFixture& shell) {
             EXPECT_FALSE(shell.platform.fake_window("main")->visible);
             EXPECT_FALSE(shell.platform.fake_window("main")->minimized);
         }},
        {"closing the main window without a tray icon minimizes it",
         "main",
         {.kind = Kind::CloseRequested},
         false,
         true,
         [](ShellFixture& shell) {
             EXPECT_TRUE(shell.platform.fake_window("main")->visible);
             EXPECT_TRUE(shell.platform.fake_window("main")->minimized);
         }},
        {"closing the player hides it and tells the pages",
         "player",
         {.kind = Kind::CloseRequested},
         true,
         true,
         [](ShellFixture& shell) {
             EXPECT_FALSE(shell.platform.fake_window("player")->visible);
             EXPECT_EQ(shell.platform.emitted_names(),
                       (std::vector<std::string>{"desktop-player-hide", "desktop-player-active-changed"}));
         }},
        {"the player's page that comes back asks for its request again",
         "player",
         {.kind = Kind::PageLost},
         true,
         false,
         [](ShellFixture& shell) { EXPECT_FALSE(shell.app->desktop_state().player_state->ready); }},
        {"the main page that comes back leaves the player's readiness",
         "main",
         {.kind = Kind::PageLost},
         true,
         false,
         [](ShellFixture& shell) { EXPECT_TRUE(shell.app->desktop_state().player_state->ready); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ShellFixture shell;
        shell.platform.tray_icon_visible = c.tray_icon;
        shell.make_app();
        for (const char* label : {"main", "player"}) {
            shell.open_window(label);
            shell.platform.fake_window(label)->visible = true;
        }
        shell.platform.fake_window("main")->focused = true;
        shell.app->desktop_state().player_state->ready = true;

        EXPECT_EQ(shell.platform.fire(c.window, c.event), c.keeps_open);
        c.expect(shell);
    }
}

TEST(AppTest, DesktopStateSharesItsHandles) {
    auto state = new_desktop_state(network::ServiceConfig{}, {});
    EXPECT_EQ(state.network_context.native_log, state.native_log);
    EXPECT_EQ(state.network_context.playback_agent, state.playback_agent);
    EXPECT_EQ(user_agent::playback_user_agent(*state.playback_agent), user_agent::kDefaultPlaybackUserAgent);
}

// The player page that a lost web process takes with it had asked for its request; the page that
// comes back has not, so an open request made meanwhile finds the player not ready. The main page's
// loss leaves the player's state alone.
TEST(AppTest, APlayerPageLostWithItsWebProcessIsNoLongerReady) {
    ShellFixture shell;
    auto& app = shell.make_app();
    shell.open_window("main");
    auto prewarmed = shell.platform.invoke("main", "desktop_prewarm_player_window", nlohmann::json::object());
    ASSERT_TRUE(shell.settled(prewarmed) && prewarmed->resolved) << prewarmed->value.dump();
    auto ready = shell.platform.invoke("player", "desktop_player_ready", nlohmann::json::object(),
                                       "zephra://localhost/index.html?desktopWindow=player");
    ASSERT_TRUE(shell.settled(ready) && ready->resolved) << ready->value.dump();
    auto is_ready = [&app] {
        auto& state = *app.desktop_state().player_state;
        std::lock_guard lock(state.mutex);
        return state.ready;
    };
    ASSERT_TRUE(is_ready());

    ASSERT_TRUE(shell.platform.fake_window("player"));
    (void)shell.platform.fire("main", platform::WindowEvent{platform::WindowEvent::Kind::PageLost});
    EXPECT_TRUE(is_ready());
    (void)shell.platform.fire("player", platform::WindowEvent{platform::WindowEvent::Kind::PageLost});
    EXPECT_FALSE(is_ready());
}

}  // namespace
}  // namespace zephra_desktop::app
