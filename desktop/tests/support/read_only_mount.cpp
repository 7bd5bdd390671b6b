/*
 * Forks a child that enters a mount namespace of its own, mounts an empty read-only tmpfs over the
 * folder, runs the body and writes its result into a pipe. The parent reads that pipe to end of
 * stream, then reaps the child.
 */
#include "support/read_only_mount.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zephra_desktop::testing {

std::string with_read_only_mount(const std::filesystem::path& at, const std::function<std::string()>& body) {
    int report[2] = {-1, -1};
    if (::pipe2(report, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        std::string text = "no mount namespace";
        // Making the whole tree private first keeps the tmpfs mount from propagating to the
        // parent's namespace.
        if (::unshare(CLONE_NEWNS) == 0 &&
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
            ::mount("velune-read-only", at.c_str(), "tmpfs", MS_RDONLY, "mode=0700") == 0) {
            text = body();
        }
        ::_exit(::write(report[1], text.data(), text.size()) == static_cast<ssize_t>(text.size()) ? 0 : 1);
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    // Reads until end of stream, which comes once the child has exited and its write end is
    // closed.
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(pid, nullptr, 0);
    return text;
}

}  // namespace zephra_desktop::testing
