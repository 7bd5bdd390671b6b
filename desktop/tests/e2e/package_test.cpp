// The Debian package that scripts/package made ($VELUNE_PACKAGE_FILE), unpacked into a folder of its
// own (dpkg-deb -x) and started as its desktop entry says, on a display of its own against the demo
// service: the program finds its web-process extension and its icon relative to its executable, so
// its page has the bridge and reaches ready; the windows carry the entry's class; a second start hands
// over to the first. The same again after the unpacked tree was moved elsewhere. The program runs
// with the checkout and the build trees out of its reach, so that a build path compiled into it finds
// nothing there.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

const std::string kAppId = VELUNE_APP_ID;

// The keys of the desktop entry's one group.
std::map<std::string, std::string> read_desktop_entry(const fs::path& file) {
    std::map<std::string, std::string> keys;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        const auto equals = line.find('=');
        if (equals != std::string::npos && !line.starts_with("#"))
            keys[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return keys;
}

bool from_main(const Json& report) {
    return report.value("window", "") == "main";
}

// Whether `path` is `folder` or lies below it (both canonical).
bool within(const fs::path& path, const fs::path& folder) {
    return std::mismatch(folder.begin(), folder.end(), path.begin(), path.end()).first == folder.end();
}

// The folders the program must not reach: the checkout (where scripts/package builds) and this build,
// unless it lies in the checkout.
std::vector<fs::path> build_trees() {
    const fs::path source = fs::weakly_canonical(VELUNE_E2E_SOURCE_DIR);
    const fs::path build = fs::weakly_canonical(VELUNE_E2E_BUILD_DIR);
    if (within(build, source))
        return {source};
    return {source, build};
}

// `argv` run in a mount namespace of its own where each of `hidden` is an empty folder. As root the
// namespace is made directly; otherwise in a user namespace, left again for one that maps the user
// to itself, so that the program runs as its user (the session bus checks that).
std::vector<std::string> out_of_reach(const std::vector<fs::path>& hidden,
                                      const std::vector<std::string>& argv) {
    const std::string mounts =
        "while [ \"$1\" != -- ]; do mount -t tmpfs -o mode=0755,size=64k velune-hidden \"$1\" || exit 125; "
        "shift; done; shift; ";
    const bool root = ::geteuid() == 0;
    const std::string run = root ? "exec \"$@\""
                                 : "exec unshare --map-user=" + std::to_string(::getuid()) +
                                       " --map-group=" + std::to_string(::getgid()) + " -- \"$@\"";
    std::vector<std::string> wrapped = {"/usr/bin/unshare"};
    if (!root)
        wrapped.push_back("--map-root-user");
    for (const char* arg : {"--mount", "--propagation", "private", "--", "/bin/sh", "-c"})
        wrapped.push_back(arg);
    wrapped.push_back(mounts + run);
    wrapped.push_back("sh");
    for (const auto& folder : hidden)
        wrapped.push_back(folder.string());
    wrapped.push_back("--");
    wrapped.insert(wrapped.end(), argv.begin(), argv.end());
    return wrapped;
}

// Starts the program of the unpacked tree under `usr` as the desktop entry's Exec names it, with
// nothing pointing it at its extension, and checks what a person would see.
void run_unpacked(const fs::path& usr, const fs::path& work) {
    const auto entry = read_desktop_entry(usr / "share/applications" / (kAppId + ".desktop"));
    ASSERT_TRUE(entry.contains("Exec") && entry.contains("StartupWMClass"));
    const fs::path program = usr / "bin" / entry.at("Exec").substr(0, entry.at("Exec").find(' '));
    ASSERT_TRUE(fs::exists(program)) << program;

    fs::create_directories(work);
    DemoService service(work, std::nullopt);
    ProgramHome home(work / "home");
    auto env = home.environment(service.config_file());
    env["VELUNE_WEB_EXTENSION_DIR"] = "";  // empty counts as unset
    const auto hidden = build_trees();
    for (const auto& tree : hidden) {
        ASSERT_FALSE(within(fs::weakly_canonical(work), tree))
            << "the test's folder " << work << " lies in " << tree << ", which the program must not reach";
    }
    auto start = [&](const std::string& log_name) {
        return Process(out_of_reach(hidden, {program.string()}), env, home.root() / (log_name + ".out"),
                       home.root() / (log_name + ".err"));
    };
    Process first = start("program");

    auto loaded = service.wait_report("loaded", kStartLimit, from_main);
    ASSERT_TRUE(loaded) << home.program_log() << service.reports_text();
    EXPECT_EQ(loaded->value("href", ""), "zephra://localhost/index.html");
    // The page calls the program through the bridge to report ready: without the extension it
    // reports ok false with "no bridge object".
    auto ready = service.wait_report("launchReady", kStepLimit, from_main);
    ASSERT_TRUE(ready) << home.program_log() << service.reports_text();
    EXPECT_EQ(ready->value("ok", false), true) << ready->dump();

    auto window = desktop::wait_window(kProduct, kStepLimit);
    ASSERT_TRUE(window) << home.program_log();
    const std::string wm_class = entry.at("StartupWMClass");
    EXPECT_EQ(run_command({"timeout", "20", "xprop", "-id", *window, "WM_CLASS"}).out,
              "WM_CLASS(STRING) = \"" + wm_class + "\", \"" + wm_class + "\"\n");
    // The window icon, read from the installed icon theme (nothing lies beside the executable).
    EXPECT_NE(run_command({"timeout", "20", "xprop", "-id", *window, "_NET_WM_ICON"}).out.find("128 x 128"),
              std::string::npos);

    // Starting it again, as the menu entry does, hands over to the running program.
    Process second = start("second");
    EXPECT_EQ(second.wait_exit(kStartLimit), 0) << home.program_log("second");
    EXPECT_TRUE(first.running()) << home.program_log();
    long loads = 0;
    for (const Json& report : service.reports())
        loads += report.is_object() && report.value("event", "") == "loaded" && from_main(report);
    EXPECT_EQ(loads, 1) << service.reports_text();
    first.stop();
}

TEST(Package, TheUnpackedProgramShowsItsPageWithTheBridgeWhereverItsTreeLies) {
    adopt_orphans();
    const char* package = std::getenv("VELUNE_PACKAGE_FILE");
    ASSERT_TRUE(package != nullptr && fs::exists(package))
        << "no package: run scripts/package and give its last line as VELUNE_PACKAGE_FILE";
    TempDir dir("velune-package");
    const fs::path root = dir / "unpacked";
    ASSERT_EQ(run_command({"dpkg-deb", "-x", package, root.string()}).exit_code, 0);

    run_unpacked(root / "usr", dir / "first-run");
    if (HasFatalFailure())
        return;

    const fs::path moved = dir / "elsewhere" / "tree";
    fs::create_directories(moved.parent_path());
    fs::rename(root, moved);
    ASSERT_FALSE(fs::exists(root));
    run_unpacked(moved / "usr", dir / "second-run");
}

}  // namespace
}  // namespace zephra_desktop::e2e
