// The program started with a descriptor limit it cannot run with (soft and hard alike, so raising it
// cannot help) says so at once, names the limit and what it needs, and ends with an error: on
// standard error always, and with a display in its log and a dialog too, before any web process
// starts. At the least limit it names, it starts and its page answers.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "support/bounded_read.h"
#include "support/descriptor_limit.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

std::string too_small(std::uint64_t limit) {
    return "the descriptor limit " + std::to_string(limit) +
           " is too small to run: the program needs at least " +
           std::to_string(support::least_descriptor_limit()) + " (ulimit -n)";
}

class DescriptorLimitTest : public ::testing::Test {
  protected:
    DescriptorLimitTest() : home_(dir_.path()), service_(dir_.path(), web_fixture("crash", dir_.path())) {}

    // The program under `prlimit`, with soft and hard limit `limit`.
    Process start_limited(std::uint64_t limit, const std::string& log_name,
                          const std::vector<std::string>& unset = {}) {
        const std::string both = std::to_string(limit) + ":" + std::to_string(limit);
        return Process({"/usr/bin/prlimit", "--nofile=" + both, program_path().string()},
                       home_.environment(service_.config_file()), home_.root() / (log_name + ".out"),
                       home_.root() / (log_name + ".err"), unset);
    }

    std::string read(const fs::path& path) const {
        auto bytes = support::read_file(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
    }

    // The program's log file.
    std::string log_file() const {
        return read(home_.root() / "state" / "com.velune.desktop" / "logs" / "velune_desktop.log");
    }

    TempDir dir_{"velune-e2e-limit"};
    ProgramHome home_;
    DemoService service_;
};

// With a display: the text on standard error and in the log, a dialog titled with the product name and
// no web process while it is up; closing it ends the program with 1. Without a display: the text on
// standard error, and the program ends with 1 at once.
TEST_F(DescriptorLimitTest, ALimitTooSmallToRunIsNamedAndTheProgramEndsWithAnError) {
    auto program = start_limited(32, "shown");
    auto dialog = desktop::wait_window(kProduct, kStartLimit);
    ASSERT_TRUE(dialog) << home_.program_log("shown");
    EXPECT_EQ(desktop::window_pid(*dialog), program.pid());
    EXPECT_EQ(read(home_.root() / "shown.err").find(too_small(32)), 0u) << home_.program_log("shown");
    EXPECT_NE(log_file().find("[error] " + too_small(32)), std::string::npos) << log_file();
    EXPECT_TRUE(web_processes_of(program.pid()).empty()) << "the web engine started";
    desktop::press_keys(*dialog, {"Return"});
    EXPECT_EQ(program.wait_exit(kStepLimit), 1) << home_.program_log("shown");
    EXPECT_TRUE(service_.reports().empty()) << service_.reports_text();

    auto headless = start_limited(32, "headless", {"DISPLAY", "WAYLAND_DISPLAY"});
    EXPECT_EQ(headless.wait_exit(kStepLimit), 1) << home_.program_log("headless");
    EXPECT_EQ(read(home_.root() / "headless.err").find(too_small(32)), 0u) << home_.program_log("headless");
}

// The least limit the program names is enough: it starts there and its main page confirms the start.
TEST_F(DescriptorLimitTest, AtTheLeastLimitItNamesTheProgramStartsAndItsPageAnswers) {
    auto program = start_limited(support::least_descriptor_limit(), "least");
    auto confirmed = service_.wait_report("confirmed", kStartLimit);
    ASSERT_TRUE(confirmed) << home_.program_log("least") << service_.reports_text();
    EXPECT_EQ(confirmed->value("ok", false), true) << confirmed->dump();
    EXPECT_TRUE(program.running()) << home_.program_log("least");
    EXPECT_EQ(home_.program_log("least").find("too small to run"), std::string::npos)
        << home_.program_log("least");
}

}  // namespace
}  // namespace zephra_desktop::e2e
