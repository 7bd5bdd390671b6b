#pragma once
// nginx as the reference server of a benchmark: a master and one worker in processes of their own,
// started from a configuration written for the run and ended with the object.
#include <fmt/format.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "leftovers.h"
#include "loopback.h"

namespace zephra_desktop::bench {

// A number field of /proc/{pid}/status ("VmRSS:", "Threads:"); pid 0 is this process.
inline std::uint64_t status_number(pid_t pid, std::string_view field) {
    std::ifstream status(pid == 0 ? std::string("/proc/self/status") : fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field))
            return std::stoull(line.substr(field.size()));
    }
    return 0;
}

inline std::uint64_t rss_kib(pid_t pid) {
    return status_number(pid, "VmRSS:");
}

class Nginx {
  public:
    // `http_block` goes inside the http block of a configuration that already turns off the access
    // log, turns on sendfile and keeps connections for a million requests; "{}" in it is the port
    // chosen, and literal braces are doubled.
    Nginx(const std::filesystem::path& dir, std::string_view http_block) : port(free_port()) {
        std::filesystem::create_directories(dir / "logs");
        std::ofstream(dir / "nginx.conf")
            << fmt::format(R"(
user root;
daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/logs/error.log error;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  client_body_temp_path {0}/body;
  proxy_temp_path {0}/proxy;
  fastcgi_temp_path {0}/fastcgi;
  uwsgi_temp_path {0}/uwsgi;
  scgi_temp_path {0}/scgi;
{1}
}}
)",
                           dir.string(), fmt::format(fmt::runtime(http_block), port));
        pid_ = ::fork();
        if (pid_ == 0) {
            const std::string conf = (dir / "nginx.conf").string();
            const std::string prefix = dir.string() + "/";
            ::execlp("nginx", "nginx", "-c", conf.c_str(), "-p", prefix.c_str(), "-e",
                     (dir / "logs" / "stderr.log").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (pid_ > 0)
            Leftovers::process(pid_);
        for (int i = 0; i < 200 && !accepts(port); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            Leftovers::ended(pid_);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    bool running() const { return accepts(port); }
    std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}/{}", port, path); }
    // The resident memory of the master and its worker, in KiB.
    std::uint64_t rss() const {
        std::uint64_t total = rss_kib(pid_);
        std::ifstream children(fmt::format("/proc/{}/task/{}/children", pid_, pid_));
        pid_t child = 0;
        while (children >> child)
            total += rss_kib(child);
        return total;
    }

    const std::uint16_t port;

  private:
    pid_t pid_ = -1;
};

}  // namespace zephra_desktop::bench
