#pragma once
// Paths resolved beneath a folder open as a descriptor, never leading out of it.
#include <expected>
#include <string>
#include <string_view>

#include "support/unique_fd.h"

namespace zephra_desktop::support {

// Paths resolved beneath a folder. `relative` is a path of plain names joined by "/" (empty: the
// folder itself). Every symbolic link on the way, the last one included unless `flags` holds
// O_NOFOLLOW, is resolved by the kernel (openat2 with RESOLVE_BENEATH) and must stay inside
// `folder_fd`: a link that leads out, by ".." or by an absolute target outside the folder, fails
// with EXDEV. The kernel refuses absolute targets altogether, and where it lacks openat2 at all, a
// walk of one name at a time keeps the same rules: it opens each name with O_NOFOLLOW and follows
// links itself, an absolute target only when it names a path in the folder (as the folder's
// descriptor spells it). The error is an errno value.
std::expected<UniqueFd, int> open_beneath(int folder_fd, std::string_view relative, int flags,
                                          unsigned mode = 0);

// The folders of `relative` beneath `folder_fd`, created (0755) where missing, as open_beneath
// resolves them; gives the last one (O_PATH).
std::expected<UniqueFd, int> make_folders_beneath(int folder_fd, std::string_view relative);

// The text of an error of the functions above: EXDEV says that the path leads out of its folder.
std::string describe_beneath_error(int error_number);

// For tests: resolve by the walk even where openat2 exists.
void set_walk_beneath_for_testing(bool walk);

}  // namespace zephra_desktop::support
