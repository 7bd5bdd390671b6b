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

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <nlohmann/json.hpp>
#include <string_view>

#include "support/crypto.h"
#include "support/expected.h"
#include "support/hex.h"
#include "support/log.h"
#include "support/unique_fd.h"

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

// The socket's address, always through the folder's descriptor: the socket is made and reached in the
// folder that was checked, whatever becomes of its path, and the address stays short.
Result<sockaddr_un> socket_address(int dir_fd, const std::string& name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string text = fmt::format("/proc/self/fd/{}/{}", dir_fd, name);
    if (text.size() >= sizeof address.sun_path)
        return std::unexpected("single-instance socket path is too long");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    return address;
}

// Hands the start to the running process; true once it acknowledged. Only a listener of this user is
// handed anything: the arguments and the working directory are this user's.
Result<void> hand_over(int dir_fd, const std::string& socket_name, const std::vector<std::string>& args,
                       const std::filesystem::path& cwd, std::chrono::milliseconds limit) {
    VELUNE_ASSIGN_OR_RETURN(auto address, socket_address(dir_fd, socket_name));
    const nlohmann::json message = {{"args", args}, {"cwd", cwd.string()}};
    const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The first process may hold the lock but not listen yet, or close a connection it has no room
    // for while others crowd it: try again until the deadline. The connection is made without
    // blocking, since a full queue of pending connections would otherwise hold connect() itself.
    const auto deadline = Clock::now() + limit;
    bool reached = false;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return std::unexpected(errno_text("single-instance socket"));
        int error = 0;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            reached = true;
            ucred peer{};
            socklen_t peer_size = sizeof peer;
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0) {
                std::string failed = errno_text("single-instance socket");
                ::close(fd);
                return std::unexpected(failed);
            }
            if (peer.uid != ::geteuid()) {
                ::close(fd);
                return std::unexpected(fmt::format(
                    "single-instance socket: the running instance belongs to another user (uid {}); "
                    "the start was not handed over",
                    peer.uid));
            }
            char ack = 0;
            bool ok = write_all(fd, text.data(), text.size(), deadline) && ::shutdown(fd, SHUT_WR) == 0 &&
                      wait_for(fd, POLLIN, deadline) && ::recv(fd, &ack, 1, MSG_DONTWAIT) == 1 && ack == '1';
            ::close(fd);
            if (ok)
                return {};
        } else {
            error = errno;
            ::close(fd);
        }
        if (Clock::now() >= deadline) {
            if (reached)
                return std::unexpected("the running instance did not take over the start");
            errno = error;
            return std::unexpected(errno_text("cannot reach the running instance"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(reached ? 5 : 20));
    }
}

// The folder of the lock and the socket, open (O_PATH): $XDG_RUNTIME_DIR when it is private to this
// user, else the fallback folder in /tmp. Not in the user's cache, data or configuration folders:
// WebKit binds the cache folder read-write into every web process's sandbox, and there a page's
// script could listen at the socket's name and be handed the next start. Each web process has a
// /tmp of its own.
Result<std::pair<std::filesystem::path, support::UniqueFd>> open_instance_folder() {
    const std::filesystem::path fallback =
        std::filesystem::path(kFallbackParent) / fmt::format("velune-{}", ::geteuid());
    auto pass_over = [&fallback](std::string_view runtime, std::string_view why) {
        support::logger()->warn("single instance: not using XDG_RUNTIME_DIR {}: {}; {} serves", runtime, why,
                                fallback.string());
    };
    // The variable no longer holds the folder settle_runtime_dir() passed over, and what took its
    // place is no place for the socket: the cache folder is bound into every web process's sandbox.
    if (const auto& passed = passed_over_runtime()) {
        support::logger()->warn("{}", passed->describe());
        pass_over(passed->path, passed->why);
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime == '/') {
        support::UniqueFd fd;
        std::string why = why_runtime_unusable(runtime, fd);
        if (why.empty())
            return std::pair(std::filesystem::path(runtime), std::move(fd));
        pass_over(runtime, why);
    }
    return open_private_folder(kFallbackParent);
}

// Moves what stands at `name` in the folder aside to "{name}.invalid-{ms}", where it is kept, and says
// so. Nothing to do when the name has gone meanwhile.
Result<void> move_aside(int dir_fd, const std::filesystem::path& dir, const std::string& name) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string aside = fmt::format("{}.invalid-{}", name, ms);
    if (::renameat(dir_fd, name.c_str(), dir_fd, aside.c_str()) != 0) {
        if (errno == ENOENT)
            return {};
        return std::unexpected(
            errno_text(fmt::format("cannot move {} aside", (dir / name).string()).c_str()));
    }
    support::logger()->warn("single instance: {} was in the way; moved it aside to {}", (dir / name).string(),
                            aside);
    return {};
}

// Opens the lock file, made (0600) when missing. Something else at its name (a folder, a link, a
// socket) is moved aside first, under the folder's own lock, so that two starts doing so at once
// never move away a lock file that one of them has just made.
Result<support::UniqueFd> open_lock_file(int dir_fd, const std::filesystem::path& dir,
                                         const std::string& name) {
    constexpr int kFlags = O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    auto open_file = [&]() -> Result<support::UniqueFd> {
        support::UniqueFd fd(::openat(dir_fd, name.c_str(), kFlags, 0600));
        struct stat info {};
        if (fd && ::fstat(fd.get(), &info) == 0 && !S_ISREG(info.st_mode))
            return support::UniqueFd();
        if (!fd && errno != EISDIR && errno != ELOOP && errno != ENXIO)
            return std::unexpected(
                errno_text(fmt::format("single-instance lock in {}", dir.string()).c_str()));
        return fd;
    };
    auto opened = open_file();
    if (!opened || *opened)
        return opened;
    support::UniqueFd folder(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder || ::flock(folder.get(), LOCK_EX) != 0)
        return std::unexpected(errno_text("single-instance folder"));
    struct stat info {};
    if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        VELUNE_RETURN_IF_ERROR(move_aside(dir_fd, dir, name));
    }
    opened = open_file();
    if (opened && !*opened)
        return std::unexpected(fmt::format("single-instance lock: {} is not a file", (dir / name).string()));
    return opened;
}

}  // namespace

Result<std::filesystem::path> single_instance_dir() {
    VELUNE_ASSIGN_OR_RETURN(auto folder, open_instance_folder());
    return folder.first;
}

Result<std::filesystem::path> fallback_instance_dir(const std::filesystem::path& parent) {
    VELUNE_ASSIGN_OR_RETURN(auto folder, open_private_folder(parent));
    return folder.first;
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
    VELUNE_ASSIGN_OR_RETURN(auto folder, open_instance_folder());
    auto& [dir, dir_fd] = folder;
    const std::string key_text = std::filesystem::absolute(key).lexically_normal().string();
    const auto digest = support::sha256(support::as_bytes(key_text));
    const std::string name = "velune-" + support::hex_lower(digest).substr(0, 32);
    const std::string socket_name = name + ".sock";

    VELUNE_ASSIGN_OR_RETURN(auto lock_file, open_lock_file(dir_fd.get(), dir, name + ".lock"));
    if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK)
            return std::unexpected(
                errno_text(fmt::format("single-instance lock in {}", dir.string()).c_str()));
        VELUNE_RETURN_IF_ERROR(hand_over(dir_fd.get(), socket_name, args, cwd, limit_));
        return false;
    }

    // Holding the lock: a socket file left by a process that died is ours to replace, and a folder in
    // its place, which no unlink removes, is moved aside.
    struct stat info {};
    if (::fstatat(dir_fd.get(), socket_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(info.st_mode)) {
            VELUNE_RETURN_IF_ERROR(move_aside(dir_fd.get(), dir, socket_name));
        } else {
            ::unlinkat(dir_fd.get(), socket_name.c_str(), 0);
        }
    }
    VELUNE_ASSIGN_OR_RETURN(auto address, socket_address(dir_fd.get(), socket_name));
    support::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener ||
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 || ::pipe2(wake_pipe_, O_CLOEXEC) != 0) {
        return std::unexpected(errno_text("single-instance socket"));
    }
    // The folder is private already; a socket left with the umask's mode is only worth a line.
    if (::fchmodat(dir_fd.get(), socket_name.c_str(), 0600, 0) != 0)
        support::logger()->warn("{}", errno_text("single-instance socket: chmod"));
    lock_fd_ = lock_file.release();
    dir_fd_ = dir_fd.release();
    listen_fd_ = listener.release();
    socket_name_ = socket_name;
    deliver_ = std::move(deliver);
    server_ = std::thread([this] { serve(); });
    return true;
}

// One connection of the listener: its bytes so far and the time it has left.
struct SingleInstanceGuard::Connection {
    int fd = -1;
    Clock::time_point deadline;
    std::string text;
};

void SingleInstanceGuard::serve() {
    std::deque<Connection> open;  // oldest first
    auto close_at = [&open](std::size_t i) {
        ::close(open[i].fd);
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
    };
    std::vector<pollfd> fds;
    for (;;) {
        // Connections past their deadline go first; the poll waits at most until the next one's.
        const auto now = Clock::now();
        for (std::size_t i = open.size(); i-- > 0;) {
            if (open[i].deadline <= now)
                close_at(i);
        }
        int timeout = -1;
        if (!open.empty()) {
            auto next = std::min_element(open.begin(), open.end(), [](const auto& a, const auto& b) {
                            return a.deadline < b.deadline;
                        })->deadline;
            timeout = std::max(1, remaining_ms(next));
        }
        fds.assign({{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}});
        for (const auto& connection : open)
            fds.push_back({connection.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), timeout) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents != 0)
            break;
        // Reads what arrived; a connection whose peer has finished its message is served and closed.
        std::vector<bool> done(open.size(), false);
        for (std::size_t i = 0; i < open.size(); ++i) {
            if (fds[i + 2].revents != 0)
                done[i] = read_some(open[i]);
        }
        for (std::size_t i = open.size(); i-- > 0;) {
            if (done[i])
                close_at(i);
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        // Every waiting connection is taken at once. When the table is full the oldest gives way: a
        // real start sends its whole message as it connects and is served in the same round, so
        // clients that hold connections open with partial messages cannot keep it out.
        for (;;) {
            int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR)
                    continue;
                break;
            }
            ucred peer{};
            socklen_t peer_size = sizeof peer;
            if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &peer_size) != 0 ||
                peer.uid != ::geteuid()) {
                ::close(client);
                continue;
            }
            if (open.size() >= static_cast<std::size_t>(kMaxConnections))
                close_at(0);
            open.push_back(Connection{client, Clock::now() + limit_, {}});
            if (read_some(open.back()))
                close_at(open.size() - 1);
        }
    }
    for (std::size_t i = open.size(); i-- > 0;)
        close_at(i);
}

// Reads what the connection has ready. True when it is finished with: its message was complete and
// served, or it failed, grew too large or ended early.
bool SingleInstanceGuard::read_some(Connection& connection) {
    char buffer[4096];
    for (;;) {
        ssize_t n = ::recv(connection.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK;
        if (n == 0)
            break;
        connection.text.append(buffer, static_cast<std::size_t>(n));
        if (connection.text.size() > kMessageLimit)
            return true;
    }
    auto message = nlohmann::json::parse(connection.text, nullptr, false);
    if (message.is_object() && message.contains("args") && message["args"].is_array() &&
        message.contains("cwd") && message["cwd"].is_string()) {
        std::vector<std::string> args;
        for (const auto& arg : message["args"]) {
            if (arg.is_string())
                args.push_back(arg.get<std::string>());
        }
        deliver_(std::move(args), std::filesystem::path(message["cwd"].get<std::string>()));
        // One byte into an empty socket buffer: never blocks.
        write_all(connection.fd, "1", 1, Clock::now() + std::chrono::milliseconds(100), wake_pipe_[0]);
    } else {
        support::logger()->warn("single instance: ignored a malformed hand-over message");
    }
    return true;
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
    ::unlinkat(dir_fd_, socket_name_.c_str(), 0);
    ::close(listen_fd_);
    ::close(wake_pipe_[0]);
    ::close(wake_pipe_[1]);
    ::close(lock_fd_);
    ::close(dir_fd_);
    listen_fd_ = lock_fd_ = dir_fd_ = -1;
    wake_pipe_[0] = wake_pipe_[1] = -1;
}

}  // namespace zephra_desktop::platform::gtk
