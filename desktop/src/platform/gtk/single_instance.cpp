#include "platform/gtk/single_instance.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <poll.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "support/crypto.h"
#include "support/hex.h"
#include "support/log.h"

namespace zephra_desktop::platform::gtk {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kMessageLimit = 1 << 20;

std::string errno_text(const char* what) {
    return fmt::format("{}: {}", what, std::strerror(errno));
}

// Milliseconds left until `deadline`, at least 0.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` is ready for `events`, the deadline passes, or `wake` (if any) becomes readable.
bool wait_for(int fd, short events, Clock::time_point deadline, int wake = -1) {
    for (;;) {
        const int left = remaining_ms(deadline);
        if (left == 0)
            return false;
        pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        int ready = ::poll(fds, wake >= 0 ? 2 : 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        if (wake >= 0 && fds[1].revents != 0)
            return false;
        return fds[0].revents != 0;
    }
}

bool write_all(int fd, const char* data, std::size_t size, Clock::time_point deadline, int wake = -1) {
    while (size > 0) {
        ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_for(fd, POLLOUT, deadline, wake))
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads until the peer shuts its side down; false on error, the deadline, a wake-up or an oversized
// message. The deadline covers the whole message, however slowly it trickles in.
bool read_all(int fd, std::string& out, Clock::time_point deadline, int wake = -1) {
    char buffer[4096];
    for (;;) {
        if (!wait_for(fd, POLLIN, deadline, wake))
            return false;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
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

// The socket's address: its full path when that fits, else the path through the folder's descriptor,
// which is short whatever the folder's own path.
Result<sockaddr_un> socket_address(const std::filesystem::path& path, int dir_fd) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string text = path.string();
    if (text.size() >= sizeof address.sun_path)
        text = fmt::format("/proc/self/fd/{}/{}", dir_fd, path.filename().string());
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("single-instance socket path is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Hands the start to the running process; true once it acknowledged.
Result<void> hand_over(const std::filesystem::path& socket_path, int dir_fd,
                       const std::vector<std::string>& args, const std::filesystem::path& cwd,
                       std::chrono::milliseconds limit) {
    auto address = socket_address(socket_path, dir_fd);
    if (!address)
        return std::unexpected(address.error());
    const nlohmann::json message = {{"args", args}, {"cwd", cwd.string()}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first process may hold the lock but not listen yet: retry for a while.
    const auto deadline = Clock::now() + limit;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return std::unexpected(errno_text("single-instance socket"));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
            char ack = 0;
            bool ok = write_all(fd, text.data(), text.size(), deadline) && ::shutdown(fd, SHUT_WR) == 0 &&
                      wait_for(fd, POLLIN, deadline) && ::recv(fd, &ack, 1, MSG_DONTWAIT) == 1 && ack == '1';
            ::close(fd);
            if (ok)
                return {};
            return std::unexpected("the running instance did not take over the start");
        }
        int error = errno;
        ::close(fd);
        if (Clock::now() >= deadline) {
            errno = error;
            return std::unexpected(errno_text("cannot reach the running instance"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// The user's cache folder: $XDG_CACHE_HOME when absolute, else ~/.cache.
Result<std::filesystem::path> cache_home() {
    if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/')
        return std::filesystem::path(cache);
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/')
        return std::filesystem::path(home) / ".cache";
    return std::unexpected(std::string("single-instance folder: neither XDG_RUNTIME_DIR nor HOME is set"));
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        return std::filesystem::path(runtime);
    }
    auto cache = cache_home();
    if (!cache)
        return std::unexpected(cache.error());
    std::error_code ignored;
    std::filesystem::create_directories(*cache, ignored);
    const std::filesystem::path dir = *cache / "velune-instance";
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(errno_text("single-instance folder"));
    // A link, someone else's folder or an open one would let others take over or block the key.
    struct stat info {};
    if (::lstat(dir.c_str(), &info) != 0)
        return std::unexpected(errno_text("single-instance folder"));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
        return std::unexpected(
            fmt::format("single-instance folder {} is not private to this user", dir.string()));
    }
    if ((info.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return std::unexpected(errno_text("single-instance folder"));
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

    int dir_fd = ::open(dir->c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return std::unexpected(errno_text("single-instance folder"));
    int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::string error = errno_text("single-instance lock");
        ::close(dir_fd);
        return std::unexpected(error);
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        ::close(fd);
        if (error != EWOULDBLOCK) {
            ::close(dir_fd);
            errno = error;
            return std::unexpected(errno_text("single-instance lock"));
        }
        auto handed = hand_over(socket_path_, dir_fd, args, cwd, limit_);
        ::close(dir_fd);
        if (!handed)
            return std::unexpected(handed.error());
        return false;
    }

    // Holding the lock: a socket file left by a process that died is ours to replace.
    ::unlink(socket_path_.c_str());
    auto address = socket_address(socket_path_, dir_fd);
    int listener = address ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
    if (!address || listener < 0 ||
        ::bind(listener, reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener, 8) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        std::string error = address ? errno_text("single-instance socket") : address.error();
        if (listener >= 0)
            ::close(listener);
        ::close(fd);
        ::close(dir_fd);
        return std::unexpected(error);
    }
    ::chmod(socket_path_.c_str(), 0600);
    lock_fd_ = fd;
    dir_fd_ = dir_fd;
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
        {
            std::lock_guard lock(connections_mutex_);
            if (connections_ >= kMaxConnections) {
                ::close(client);
                continue;
            }
            ++connections_;
        }
        try {
            std::thread([this, client] { serve_connection(client); }).detach();
        } catch (const std::system_error&) {
            ::close(client);
            std::lock_guard lock(connections_mutex_);
            --connections_;
        }
    }
}

void SingleInstanceGuard::serve_connection(int client) {
    const auto deadline = Clock::now() + limit_;
    ucred peer{};
    socklen_t peer_size = sizeof peer;
    std::string text;
    bool ok = ::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) == 0 &&
              peer.uid == ::getuid() && read_all(client, text, deadline, wake_pipe_[0]);
    if (ok) {
        auto message = nlohmann::json::parse(text, nullptr, false);
        if (message.is_object() && message.contains("args") && message["args"].is_array() &&
            message.contains("cwd") && message["cwd"].is_string()) {
            std::vector<std::string> args;
            for (const auto& arg : message["args"]) {
                if (arg.is_string())
                    args.push_back(arg.get<std::string>());
            }
            deliver_(std::move(args), std::filesystem::path(message["cwd"].get<std::string>()));
            write_all(client, "1", 1, deadline, wake_pipe_[0]);
        } else {
            support::logger()->warn("single instance: ignored a malformed hand-over message");
        }
    }
    ::close(client);
    std::lock_guard lock(connections_mutex_);
    --connections_;
    connections_done_.notify_all();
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
    {
        // Connections see the wake-up and end; none may outlive the state they use.
        std::unique_lock connections(connections_mutex_);
        connections_done_.wait(connections, [this] { return connections_ == 0; });
    }
    ::unlink(socket_path_.c_str());
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    ::close(lock_fd_);
    ::close(dir_fd_);
    listen_fd_ = lock_fd_ = dir_fd_ = -1;
    wake_pipe_[0] = wake_pipe_[1] = -1;
}

}  // namespace zephra_desktop::platform::gtk
