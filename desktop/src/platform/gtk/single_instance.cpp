#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/core.h>
#include <spdlog/spdlog.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/crypto.h"
#include "support/hex.h"
#include "support/log.h"

namespace zephra_desktop::platform::gtk {
namespace {
// The program's own log target: the backend serves the shell.
constexpr auto kHandOverLimit = std::chrono::seconds(5);
constexpr std::size_t kMessageLimit = 1 << 20;

std::string errno_text(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

bool set_timeouts(int fd) {
    timeval limit{};
    limit.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kHandOverLimit).count();
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0 &&
           setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0;
}

bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer shuts its side down; false on error, time-out or an oversized message.
bool read_all(int fd, std::string& out) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
        if (out.size() > kMessageLimit)
            return false;
    }
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("single-instance socket path is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Hands the start to the running process; true once it acknowledged.
Result<void> hand_over(const std::filesystem::path& socket_path, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd) {
    auto address = socket_address(socket_path);
    if (!address)
        return std::unexpected(address.error());
    const nlohmann::json message = {{"args", args}, {"cwd", cwd.string()}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first process may hold the lock but not listen yet: retry for a while.
    const auto deadline = std::chrono::steady_clock::now() + kHandOverLimit;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(errno_text("single-instance socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            set_timeouts(fd);
            char ack = 0;
            bool ok = write_all(fd, text.data(), text.size()) && ::shutdown(fd, SHUT_WR) == 0 &&
                      ::recv(fd, &ack, 1, 0) == 1 && ack == '1';
            ::close(fd);
            if (ok)
                return {};
            return std::unexpected("the running instance did not take over the start");
        }
        int error = errno;
        ::close(fd);
        if (std::chrono::steady_clock::now() >= deadline) {
            errno = error;
            return std::unexpected(errno_text("cannot reach the running instance"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        return std::filesystem::path(runtime);
    }
    const char* tmp = std::getenv("TMPDIR");
    std::filesystem::path base = tmp != nullptr && *tmp == '/' ? tmp : "/tmp";
    std::filesystem::path dir = base / fmt::format("velune-{}", ::getuid());
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("single-instance folder"));
    // Someone else's folder, a link or an open folder would let others take over or block the key.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return std::unexpected(errno_text("single-instance folder"));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 0077) != 0) {
        return std::unexpected(
            fmt::format("single-instance folder {} is not private to this user", dir.string()));
    }
    return dir;
}

SingleInstanceGuard::~SingleInstanceGuard() {
    release();
}

Result<bool> SingleInstanceGuard::acquire(const std::filesystem::path& key,
                                          const std::vector<std::string>& args,
                                          const std::filesystem::path& cwd, Deliver deliver) {
    std::lock_guard lock(mutex_);
    if (lock_fd_ >= 0)
        return std::unexpected("single-instance guard is already held");
    auto dir = single_instance_dir();
    if (!dir)
        return std::unexpected(dir.error());
    const std::string key_text = std::filesystem::absolute(key).lexically_normal().string();
    const auto digest = support::sha256(support::as_bytes(key_text));
    const std::string name = "velune-" + support::hex_lower(digest).substr(0, 32);
    const auto lock_path = *dir / (name + ".lock");
    socket_path_ = *dir / (name + ".sock");

    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(errno_text("single-instance lock"));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            errno = error;
            return std::unexpected(errno_text("single-instance lock"));
        }
        auto handed = hand_over(socket_path_, args, cwd);
        if (!handed)
            return std::unexpected(handed.error());
        return false;
    }

    // Holding the lock: a socket file left by a process that died is ours to replace.
    ::unlink(socket_path_.c_str());
    auto address = socket_address(socket_path_);
    int listener = address ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (!address || listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener, 8) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        std::string error = address ? errno_text("single-instance socket") : address.error();
        if (listener >= 0)
            ::close(listener);
        ::close(fd);
        return std::unexpected(error);
    }
    ::chmod(socket_path_.c_str(), 0600);
    lock_fd_ = fd;
    listen_fd_ = listener;
    deliver_ = std::move(deliver);
    server_ = std::thread([this] { serve(); });
    return true;
}

void SingleInstanceGuard::serve() {
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        ucred peer{};
        socklen_t peer_size = sizeof peer;
        std::string text;
        bool ok = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
                  peer.uid == ::getuid() && set_timeouts(client) && read_all(client, text);
        if (ok) {
            auto message = nlohmann::json::parse(text, nullptr, false);
            std::vector<std::string> args;
            std::string cwd;
            if (message.is_object() && message.contains("args") && message["args"].is_array() &&
                message.contains("cwd") && message["cwd"].is_string()) {
                for (const auto& arg : message["args"]) {
                    if (arg.is_string())
                        args.push_back(arg.get<std::string>());
                }
                cwd = message["cwd"].get<std::string>();
                deliver_(std::move(args), std::filesystem::path(cwd));
                write_all(client, "1", 1);
            } else {
                support::logger()->warn("single instance: ignored a malformed hand-over message");
            }
        }
        ::close(client);
    }
}

void SingleInstanceGuard::release() {
    std::lock_guard lock(mutex_);
    if (lock_fd_ < 0)
        return;
    if (wake_pipe_[1] >= 0) {
        char byte = 0;
        [[maybe_unused]] auto written = ::write(wake_pipe_[1], &byte, 1);
    }
    if (server_.joinable())
        server_.join();
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    ::close(lock_fd_);
    listen_fd_ = lock_fd_ = -1;
    wake_pipe_[0] = wake_pipe_[1] = -1;
}

}  // namespace zephra_desktop::platform::gtk
