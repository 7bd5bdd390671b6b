#pragma once
// A file's text written and read back, and its mode, for the tests of the file helpers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "support/bounded_read.h"

namespace zephra_desktop::testing {

inline void put(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
}

inline std::string text_of(const std::filesystem::path& path) {
    auto bytes = support::read_file(path);
    EXPECT_TRUE(bytes.has_value()) << path;
    return bytes ? std::string(support::as_text(*bytes)) : std::string();
}

// The permission bits of `path` itself, a link included.
inline mode_t mode_of(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

}  // namespace zephra_desktop::testing
