/*
 * Tests ensure_private_folder. It returns false when it created the folder and its missing parents
 * as 0700, true when it narrowed an existing folder to 0700, false when the folder was already
 * private, and an OS error message when the path is not a directory.
 */
#include "support/private_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"
#include "unit/support/file_helpers.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::put;
using testing::TempDir;

TEST(PrivateFolder, PrivateFoldersAreCreatedAndTightened) {
    TempDir dir;
    // With umask 0022 a plain mkdir would give 0755, so the 0700 results show that the function
    // sets the mode itself, on the parents too.
    const mode_t previous = ::umask(0022);
    const fs::path fresh = dir / "a" / "b" / "root";
    auto created = ensure_private_folder(fresh);
    ASSERT_TRUE(created.has_value()) << created.error();
    EXPECT_FALSE(*created);
    EXPECT_EQ(mode_of(fresh), 0700u);
    EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u) << "missing parents are private too";

    const fs::path open = dir / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    auto tightened = ensure_private_folder(open);
    ASSERT_TRUE(tightened.has_value());
    EXPECT_TRUE(*tightened);
    EXPECT_EQ(mode_of(open), 0700u);
    EXPECT_FALSE(ensure_private_folder(open).value()) << "already private";
    ::umask(previous);

    put(dir / "file", "x");
    EXPECT_EQ(ensure_private_folder(dir / "file").error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zephra_desktop::support
