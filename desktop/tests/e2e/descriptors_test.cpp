// What the web engine's children hold of the program: nothing. The program makes API calls, a request
// of the HTTP plugin, a download from an origin that never ends and a stream through its proxy from an
// upstream that never ends, and the player window's web process starts while all of it runs; or a file
// dialog is open, with GLib watching the mount table for it, and both windows' web processes start
// anew. Then every process below the program (network and web processes, bwrap, xdg-dbus-proxy) is
// compared with the program descriptor by descriptor: one open file in both (kcmp), not merely the
// same name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "support/descriptors.h"
#include "support/fake_origin.h"
#include "support/fake_upstream.h"
#include "support/http_server.h"

namespace zephra_desktop::e2e {
namespace {

using testing::Descriptor;
using testing::TempDir;

// What a child may share with the program: the standard streams (0 to 2), which the engine gives its
// children on purpose. Everything else the program holds, what the engine and GLib open for it
// included, is closed on exec.
bool given_on_purpose(const Descriptor& descriptor) {
    return descriptor.number <= 2;
}

const std::string kExportDialogTitle = "导出诊断信息";

struct Child {
    pid_t pid = -1;
    std::string name;
};

// The parent and name of a process, from /proc/<pid>/stat ("pid (name) state ppid ...").
std::optional<std::pair<pid_t, std::string>> parent_and_name(pid_t pid) {
    std::ifstream in(fs::path("/proc") / std::to_string(pid) / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
        return std::nullopt;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    long parent = 0;
    rest >> state >> parent;
    return std::pair{static_cast<pid_t>(parent), stat.substr(open + 1, close - open - 1)};
}

// Every process below `program`, however deep (bwrap runs the web processes two levels down).
std::vector<Child> descendants_of(pid_t program) {
    std::vector<Child> out;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        const auto self = parent_and_name(pid);
        if (!self)
            continue;
        pid_t at = self->first;
        for (int depth = 0; at > 1 && at != program && depth < 64; ++depth) {
            const auto up = parent_and_name(at);
            at = up ? up->first : 0;
        }
        if (at == program)
            out.push_back(Child{pid, self->second});
    }
    return out;
}

std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoul(url.substr(url.rfind(':') + 1)));
}

// Those of the program's descriptors, other than what it gives on purpose, that would pass to a child
// started from now on.
std::vector<Descriptor> inheritable(const std::vector<Descriptor>& mine) {
    std::vector<Descriptor> out;
    std::copy_if(mine.begin(), mine.end(), std::back_inserter(out),
                 [](const Descriptor& d) { return !d.close_on_exec && !given_on_purpose(d); });
    return out;
}

// Expects no child of the program to hold one of `mine`, the program's descriptors.
void expect_none_held_by(pid_t program, const std::vector<Descriptor>& mine,
                         const std::vector<Child>& children) {
    for (const Child& child : children) {
        const auto theirs = testing::descriptors_of(child.pid);
        std::vector<Descriptor> shared;
        for (const Descriptor& own : mine) {
            if (given_on_purpose(own))
                continue;
            if (std::any_of(theirs.begin(), theirs.end(), [&](const Descriptor& their) {
                    return testing::same_open_file(program, own, child.pid, their);
                }))
                shared.push_back(own);
        }
        EXPECT_TRUE(shared.empty()) << child.name << " (" << child.pid << ") holds the program's\n"
                                    << testing::describe(shared);
    }
}

class DescriptorsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    TempDir dir_{"velune-e2e-descriptors"};
    ProgramHome home_{dir_.path()};
};

TEST_F(DescriptorsTest, TheWebEnginesChildrenHoldNoneOfTheProgramsDescriptors) {
    testing::FakeOrigin origin("/slow.bin");
    origin.set_content(std::string(std::size_t{16} << 20, 'v'));
    origin.set_pacing(4096, 200ms);  // 800 s for the whole: it runs for as long as the test
    testing::FakeUpstream upstream;
    upstream.stalling("/live.ts", 1ull << 30, 64 * 1024);
    testing::HttpServer plain;
    plain.serve("/plain", 200, "plain");
    const fs::path web = web_fixture("descriptors", dir_.path());
    std::ofstream(web / "origins.json") << Json{
        {"download", origin.url()},
        {"stream", upstream.url("/live.ts")},
        {"plain", plain.url("/plain")},
        {"go", upstream.url("/go")}}.dump();
    DemoService service(dir_.path(), web);
    // A pipe the launcher leaves open, as a careless one does: the program inherits it.
    int launcher_pipe[2] = {-1, -1};
    ASSERT_EQ(::pipe2(launcher_pipe, 0), 0);
    Process program = start_program(home_, service.config_file(), "program");
    const std::string launchers =
        fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(launcher_pipe[0]));
    ::close(launcher_pipe[0]);
    ::close(launcher_pipe[1]);
    const auto log = [&] { return service.reports_text() + home_.program_log(); };

    const auto running = service.wait_report("transfers-running", kStartLimit + kStepLimit);
    ASSERT_TRUE(running) << log();
    for (const auto& api : (*running)["api"])
        EXPECT_TRUE(api.value("ok", false)) << running->dump();
    EXPECT_TRUE((*running)["http"].value("ok", false)) << running->dump();
    EXPECT_TRUE((*running)["progress"].value("ok", false)) << running->dump();
    ASSERT_TRUE((*running)["proxy"].value("ok", false)) << running->dump();
    EXPECT_EQ((*running)["stream"]["value"].value("status", 0), 200) << running->dump();

    // The page says it is up once it may: the player window's web process (with its bwrap and D-Bus
    // proxy) starts then, while everything above runs.
    std::set<pid_t> before;
    for (const Child& child : descendants_of(program.pid()))
        before.insert(child.pid);
    upstream.status("/go", 200, "go", {{"Access-Control-Allow-Origin", "*"}});
    ASSERT_TRUE(service.wait_report("loaded", kStepLimit, [](const Json& r) {
        return r.value("href", "").find("desktopWindow=player") != std::string::npos;
    })) << log();
    const auto children = descendants_of(program.pid());
    EXPECT_TRUE(std::any_of(children.begin(), children.end(), [&](const Child& child) {
        return child.name == "WebKitWebProces" && !before.contains(child.pid);
    })) << "no web process started while the transfers ran";

    // The program holds what the page set going: the download's connection, the proxy's listener, the
    // stream's connection to it and its connection upstream; and the launcher's pipe.
    const auto mine = testing::descriptors_of(program.pid());
    EXPECT_TRUE(
        std::any_of(mine.begin(), mine.end(), [&](const Descriptor& d) { return d.target == launchers; }))
        << "no launcher's pipe\n"
        << testing::describe(mine);
    const std::uint16_t proxy_port = port_of((*running)["proxy"]["value"].value("base", ""));
    const auto holds = [&](const std::function<bool(const testing::TcpEnds&)>& is) {
        return std::any_of(mine.begin(), mine.end(),
                           [&](const Descriptor& d) { return d.tcp && is(*d.tcp); });
    };
    EXPECT_TRUE(holds([&](const auto& tcp) { return tcp.remote_port == origin.server().port(); }))
        << "no download connection\n"
        << testing::describe(mine);
    EXPECT_TRUE(holds([&](const auto& tcp) { return tcp.listening && tcp.local_port == proxy_port; }))
        << "no proxy listener\n"
        << testing::describe(mine);
    EXPECT_TRUE(holds([&](const auto& tcp) { return !tcp.listening && tcp.local_port == proxy_port; }))
        << "no connection to the proxy\n"
        << testing::describe(mine);
    EXPECT_TRUE(holds([&](const auto& tcp) { return tcp.remote_port == upstream.server().port(); }))
        << "no connection upstream\n"
        << testing::describe(mine);
    EXPECT_EQ(upstream.open_stalls(), 1);

    // None of the program's own descriptors would pass to a child started from now on...
    EXPECT_TRUE(inheritable(mine).empty()) << "inheritable in the program:\n"
                                           << testing::describe(inheritable(mine));

    // ...and no child holds one.
    ASSERT_GE(children.size(), 4u);  // the network process, two web processes, bwrap, ...
    expect_none_held_by(program.pid(), mine, children);
    EXPECT_TRUE(program.running()) << log();
}

// A file dialog open (the export's: a file chooser, whose places have GLib watch the mount table,
// /proc/self/mountinfo, through a descriptor of its own), and both windows' web processes killed (as
// a crash) meanwhile: the processes that start anew hold none of the program's descriptors, the mount
// table's included.
TEST_F(DescriptorsTest, WebProcessesStartedWhileAFileDialogIsOpenHoldNoneOfTheProgramsDescriptors) {
    DemoService service(dir_.path(), web_fixture("dialogs", dir_.path()));
    Process program = start_program(home_, service.config_file(), "program");
    const auto log = [&] { return service.reports_text() + home_.program_log(); };
    const auto loaded_in = [&](const std::string& window) {
        const auto reports = service.reports();
        return std::count_if(reports.begin(), reports.end(), [&](const Json& r) {
            return r.is_object() && r.value("event", "") == "loaded" &&
                   (r.value("href", "").find("desktopWindow=player") != std::string::npos) ==
                       (window == "player");
        });
    };
    // Both pages run (a web process killed while the engine still starts it would end the program).
    ASSERT_TRUE(poll_until([&] { return loaded_in("main") >= 1 && loaded_in("player") >= 1; }, kStartLimit))
        << log();
    ASSERT_TRUE(desktop::wait_window(kExportDialogTitle, kStepLimit)) << log();
    const auto mount_table = [&] {
        const auto mine = testing::descriptors_of(program.pid());
        const auto found = std::find_if(mine.begin(), mine.end(),
                                        [](const Descriptor& d) { return d.target.ends_with("/mountinfo"); });
        return found == mine.end() ? std::nullopt : std::optional<Descriptor>(*found);
    };
    ASSERT_TRUE(poll_until([&] { return mount_table().has_value(); }, kStepLimit))
        << "GLib does not watch the mount table\n"
        << testing::describe(testing::descriptors_of(program.pid()));

    const auto watched_before = mount_table();
    std::set<pid_t> before;
    for (const Child& child : descendants_of(program.pid()))
        before.insert(child.pid);
    const auto killed = web_processes_of(program.pid());
    ASSERT_EQ(killed.size(), 2u) << "one web process for each window";
    for (const WebProcess& process : killed)
        ASSERT_EQ(::kill(process.pid, SIGKILL), 0);
    ASSERT_TRUE(poll_until([&] { return loaded_in("main") >= 2 && loaded_in("player") >= 2; }, kStartLimit))
        << "the pages were not loaded again\n"
        << log();
    ASSERT_TRUE(desktop::wait_window(kExportDialogTitle, kStepLimit)) << "the dialog closed\n" << log();

    const auto mine = testing::descriptors_of(program.pid());
    const auto watched = mount_table();
    ASSERT_TRUE(watched && watched_before) << testing::describe(mine);
    EXPECT_EQ(watched->number, watched_before->number) << "the mount table was not watched throughout";
    EXPECT_TRUE(watched->close_on_exec) << testing::describe({*watched});
    EXPECT_TRUE(inheritable(mine).empty()) << "inheritable in the program:\n"
                                           << testing::describe(inheritable(mine));
    const auto children = descendants_of(program.pid());
    const auto started = std::count_if(children.begin(), children.end(), [&](const Child& child) {
        return child.name == "WebKitWebProces" && !before.contains(child.pid);
    });
    EXPECT_EQ(started, 2) << "the web processes started anew";
    expect_none_held_by(program.pid(), mine, children);
    EXPECT_TRUE(program.running()) << log();
}

}  // namespace
}  // namespace zephra_desktop::e2e
