/*
 * Counts this process's descriptors by kind, read from /proc/self/fd. TCP sockets come from
 * tcp_sockets; the inodes of unix sockets come from /proc/net/unix. Each link target is classed by
 * the first rule that matches: /dev/null, below the folder, a connection to the port, a unix
 * socket end, else other.
 */
#include "support/descriptor_census.h"

#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/descriptors.h"

namespace zephra_desktop::testing {

namespace {

// The socket inodes of a /proc/net table whose column `inode_column` (counted from 0) is the inode,
// kept when `keep` says so of the line's fields.
template <class Keep>
std::set<std::string> socket_inodes(const char* table, std::size_t inode_column, Keep keep) {
    std::set<std::string> inodes;
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the titles
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> columns;
        for (std::string field; fields >> field;)
            columns.push_back(field);
        // Rows with too few fields are skipped rather than read out of range.
        if (columns.size() > inode_column && keep(columns))
            inodes.insert(columns[inode_column]);
    }
    return inodes;
}

}  // namespace

DescriptorCensus take_descriptor_census(const std::optional<std::filesystem::path>& folder,
                                        std::optional<std::uint16_t> port) {
    // This side's ends of the connections whose peer is `port`.
    std::set<std::string> connections;
    for (const auto& [socket, ends] : tcp_sockets(::getpid())) {
        if (port && !ends.listening && ends.remote_port == *port)
            connections.insert(socket.substr(8, socket.size() - 9));
    }
    const std::set<std::string> unix_sockets =
        socket_inodes("/proc/net/unix", 6, [](const auto&) { return true; });
    // The slash added to both sides makes the folder itself count, while a sibling such as
    // "/tmp/ab" does not match "/tmp/a".
    const std::string below = folder ? folder->string() + "/" : std::string();

    DescriptorCensus census;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unread;
        const std::string target = std::filesystem::read_symlink(entry.path(), unread).string();
        // The listing's own descriptor is none of the program's.
        if (unread || (target.starts_with("/proc/") && target.ends_with("/fd")))
            continue;
        ++census.total;
        if (target == "/dev/null") {
            ++census.null_device;
        } else if (folder && (target + "/").starts_with(below)) {
            ++census.below;
        } else if (target.starts_with("socket:[")) {
            const std::string inode = target.substr(8, target.size() - 9);
            // A TCP socket to another peer matches neither set and falls to `other`.
            if (connections.count(inode))
                ++census.connections;
            else if (unix_sockets.count(inode))
                ++census.pair_ends;
            else
                ++census.other;
        } else {
            ++census.other;
        }
    }
    return census;
}

}  // namespace zephra_desktop::testing
