/*
 * Reads a process's descriptors from /proc/<pid>/fd and fdinfo and joins each socket with its
 * ports from the TCP tables. opened_since diffs two snapshots, same_open_file compares descriptors
 * across processes with kcmp, and describe formats a list for failure messages.
 */
#include "support/descriptors.h"

#include <fcntl.h>
#include <linux/kcmp.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace zephra_desktop::testing {

namespace fs = std::filesystem;

std::map<std::string, TcpEnds> tcp_sockets(pid_t pid) {
    std::map<std::string, TcpEnds> out;
    // The tables write addresses as hex "ADDR:PORT"; the part after the last colon is parsed in
    // base 16, so "…:1F90" gives 8080.
    const auto port_of = [](const std::string& address) {
        const auto colon = address.rfind(':');
        return colon == std::string::npos
                   ? std::uint16_t{0}
                   : static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1), nullptr, 16));
    };
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(fs::path("/proc") / std::to_string(pid) / "net" / table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Rows with fewer than ten fields are skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                  timeout >> inode))
                continue;
            const bool listening = state == "0A";
            // The key has the form the fd links show, so descriptors_of can look sockets up by
            // their target.
            out["socket:[" + inode + "]"] =
                TcpEnds{port_of(local), listening ? std::uint16_t{0} : port_of(remote), listening};
        }
    }
    return out;
}

std::vector<Descriptor> descriptors_of(pid_t pid) {
    std::vector<Descriptor> out;
    const fs::path base = fs::path("/proc") / std::to_string(pid);
    std::error_code error;
    fs::directory_iterator entries(base / "fd", error);
    // A process that has gone leaves the fd folder unreadable, and the result is empty.
    if (error)
        return out;
    const auto tcp = tcp_sockets(pid);
    for (const auto& entry : entries) {
        Descriptor descriptor;
        descriptor.number = std::stoi(entry.path().filename().string());
        // `error` is reused here; a failed readlink means the descriptor was closed after listing.
        descriptor.target = fs::read_symlink(entry.path(), error).string();
        if (error)
            continue;  // closed meanwhile
        std::ifstream info(base / "fdinfo" / entry.path().filename());
        std::string name;
        std::string value;
        bool flags_read = false;
        while (info >> name >> value) {
            if (name == "flags:") {
                // The kernel writes the flags in octal, hence base 8.
                const unsigned long flags = std::stoul(value, nullptr, 8);
                descriptor.close_on_exec = (flags & O_CLOEXEC) != 0;
                descriptor.read_only = (flags & O_ACCMODE) == O_RDONLY;
                flags_read = true;
                break;
            }
        }
        // A descriptor whose fdinfo could not be read has closed meanwhile and is left out.
        if (!flags_read)
            continue;
        if (const auto it = tcp.find(descriptor.target); it != tcp.end())
            descriptor.tcp = it->second;
        out.push_back(std::move(descriptor));
    }
    // Directory order is not by number, so the list is sorted.
    std::sort(out.begin(), out.end(),
              [](const Descriptor& a, const Descriptor& b) { return a.number < b.number; });
    return out;
}

std::vector<Descriptor> own_descriptors() {
    return descriptors_of(::getpid());
}

std::vector<Descriptor> opened_since(const std::vector<Descriptor>& before,
                                     const std::vector<Descriptor>& now) {
    std::vector<Descriptor> out;
    for (const Descriptor& descriptor : now) {
        // Matching needs both number and target, so a number reused for another file counts as
        // newly opened.
        const bool held = std::any_of(before.begin(), before.end(), [&](const Descriptor& old) {
            return old.number == descriptor.number && old.target == descriptor.target;
        });
        if (!held)
            out.push_back(descriptor);
    }
    return out;
}

bool same_open_file(pid_t a, const Descriptor& a_fd, pid_t b, const Descriptor& b_fd) {
    // 0: the same; 1 or 2: an order between two others.
    const long order = ::syscall(SYS_kcmp, a, b, KCMP_FILE, a_fd.number, b_fd.number);
    if (order >= 0)
        return order == 0;
    // Only a missing or refused kcmp uses the fallback; any other error, such as a closed
    // descriptor, yields false.
    if (errno != ENOSYS && errno != EPERM)
        return false;  // closed meanwhile
    // Sockets and pipes are named by inode and so are unique. Two opens of one path give equal
    // targets without being one open file, so paths never match here.
    const bool unique_object = a_fd.target.starts_with("socket:") || a_fd.target.starts_with("pipe:");
    return unique_object && a_fd.target == b_fd.target;
}

std::string describe(const std::vector<Descriptor>& descriptors) {
    std::string out;
    for (const Descriptor& descriptor : descriptors) {
        out += std::to_string(descriptor.number) + " " + descriptor.target;
        if (descriptor.tcp) {
            out += descriptor.tcp->listening
                       ? " (tcp listening on " + std::to_string(descriptor.tcp->local_port) + ")"
                       : " (tcp " + std::to_string(descriptor.tcp->local_port) + " -> " +
                             std::to_string(descriptor.tcp->remote_port) + ")";
        }
        // Descriptors without close-on-exec are marked, since a child would inherit them.
        out += descriptor.close_on_exec ? "" : " [inheritable]";
        out += "\n";
    }
    return out;
}

}  // namespace zephra_desktop::testing
