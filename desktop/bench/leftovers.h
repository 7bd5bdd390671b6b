#pragma once
// What a benchmark starts and makes is ended and removed on every way out, a crash or a kill
// included: a keeper process, forked before anything else, waits for the benchmark to go (its pipe
// closes once no process of the benchmark holds it), then ends the processes and removes the folders
// it was told of that are still there.
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

namespace zephra_desktop::bench {

class Leftovers {
  public:
    // Forks the keeper: first thing in main, before any thread starts.
    static void start() {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
            return;
        const pid_t keeper = ::fork();
        if (keeper < 0) {
            ::close(pipe_fds[0]);
            ::close(pipe_fds[1]);
            return;
        }
        if (keeper == 0) {
            ::close(pipe_fds[1]);
            keep(pipe_fds[0]);
        }
        ::close(pipe_fds[0]);
        fd() = pipe_fds[1];
    }
    static void folder(const std::filesystem::path& path) { tell(fmt::format("F {}\n", path.string())); }
    static void process(pid_t pid) { tell(fmt::format("P {}\n", pid)); }
    // The benchmark has ended and reaped it itself.
    static void ended(pid_t pid) { tell(fmt::format("E {}\n", pid)); }

  private:
    static int& fd() {
        static int write_end = -1;
        return write_end;
    }
    static void tell(const std::string& line) {
        if (fd() >= 0)
            (void)::write(fd(), line.data(), line.size());
    }
    [[noreturn]] static void keep(int read_end) {
        // A session of its own: what ends the benchmark's process group (a Ctrl-C, `timeout -s KILL`,
        // a kill of the group) does not reach the keeper, which outlives it to clean up after it.
        ::setsid();
        ::signal(SIGINT, SIG_IGN);
        ::signal(SIGTERM, SIG_IGN);
        ::signal(SIGHUP, SIG_IGN);
        std::set<std::string> folders;
        std::set<pid_t> processes;
        std::string text;
        char buffer[4096];
        ssize_t n = 0;
        while ((n = ::read(read_end, buffer, sizeof buffer)) != 0) {
            if (n < 0)
                continue;  // interrupted
            text.append(buffer, static_cast<std::size_t>(n));
            for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n')) {
                const std::string line = text.substr(0, end);
                text.erase(0, end + 1);
                if (line.size() < 3)
                    continue;
                const std::string value = line.substr(2);
                if (line[0] == 'F')
                    folders.insert(value);
                else if (line[0] == 'P')
                    processes.insert(static_cast<pid_t>(std::stol(value)));
                else if (line[0] == 'E')
                    processes.erase(static_cast<pid_t>(std::stol(value)));
            }
        }
        for (pid_t pid : processes)
            ::kill(pid, SIGTERM);
        for (int i = 0; i < 100 && !processes.empty(); ++i) {
            std::erase_if(processes, [](pid_t pid) { return ::kill(pid, 0) != 0; });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        for (pid_t pid : processes)
            ::kill(pid, SIGKILL);
        for (const std::string& folder : folders) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        ::_exit(0);
    }
};

}  // namespace zephra_desktop::bench
