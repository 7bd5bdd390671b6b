#pragma once
// The entries of a folder open as a descriptor: read one by one, or removed with all below them.
#include <expected>
#include <functional>
#include <string>

namespace zephra_desktop::support {

// Reads the folder open at `fd`, which it takes over and closes: `visit(folder_fd, name)` for every
// entry but "." and "..", until `visit` returns false. The errno when the folder cannot be read.
std::expected<void, int> for_each_entry(
    int fd, const std::function<bool(int folder_fd, const std::string& name)>& visit);

// Removes the entry `name` of the folder `folder_fd` and, when it is a folder, everything below it.
// Links are removed, never followed. At most two descriptors are open at a time, however deep.
std::expected<void, int> remove_tree_at(int folder_fd, const std::string& name);

}  // namespace zephra_desktop::support
