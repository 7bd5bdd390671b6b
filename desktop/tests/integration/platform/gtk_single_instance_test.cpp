// One running program per data root on the GTK platform: a second start hands over its arguments, and
// a released guard lets the next start be first. The second starts are this program in a helper role.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "integration/platform/gtk_fixture.h"
#include "platform/gtk/single_instance.h"

namespace zephra_desktop::platform::gtk {
namespace {

std::string self_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

// Starts this test program in one of its helper roles and gives its exit code.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), self_path());
    return run_program(args);
}

constexpr int kHandedOver = 10;
constexpr int kFirst = 11;

TEST_F(GtkPlatformTest, SecondStartWithTheSameDataRootHandsOverAndOthersDoNot) {
    const auto root = temp_ / "data-root";
    std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> handed;
    auto acquired = platform_->acquire_single_instance(
        root,
        [&](std::vector<std::string> args, std::filesystem::path cwd) { handed.emplace_back(args, cwd); });
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_TRUE(*acquired);

    EXPECT_EQ(run_helper({"--acquire-child", root.string(), "--flag", "value with space"}), kHandedOver);
    ASSERT_TRUE(spin_until([&] { return !handed.empty(); }));
    EXPECT_EQ(handed.front().first, (std::vector<std::string>{"--flag", "value with space"}));
    EXPECT_EQ(handed.front().second, std::filesystem::current_path());

    EXPECT_EQ(run_helper({"--acquire-child", (temp_ / "other-root").string()}), kFirst)
        << "another data root is another program";
    EXPECT_EQ(handed.size(), 1u);
}

TEST_F(GtkPlatformTest, ReleasedGuardLetsTheNextStartBeFirst) {
    const auto root = temp_ / "data-root";
    SingleInstanceGuard guard;
    auto acquired = guard.acquire(root, {}, "/", [](auto, auto) {});
    ASSERT_TRUE(acquired && *acquired);
    guard.release();
    EXPECT_EQ(run_helper({"--acquire-child", root.string()}), kFirst);
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
