/*
 * Checks that describe_os_error gives the system message for an errno value followed by "(os error
 * N)" with its number.
 */
#include "support/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace zephra_desktop::support {
namespace {

TEST(OsError, DescribesOsErrorsWithTheirNumber) {
    EXPECT_EQ(describe_os_error(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(describe_os_error(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace zephra_desktop::support
