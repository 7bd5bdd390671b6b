#pragma once
// A child process that sees a read-only file system where a folder was.
#include <filesystem>
#include <functional>
#include <string>

namespace zephra_desktop::testing {

// Runs `body` in a child process with a mount namespace of its own, where an empty read-only file
// system is mounted at `at`; gives what the body returned, or why it could not run ("no pipe", "no
// mount namespace"). Root only. The child is a copy of a process that may have threads: the body
// should make system calls and little else, and log nothing.
std::string with_read_only_mount(const std::filesystem::path& at, const std::function<std::string()>& body);

}  // namespace zephra_desktop::testing
