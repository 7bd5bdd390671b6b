#pragma once
// The process's limit on open descriptors (RLIMIT_NOFILE). The usual desktop soft limit (1024) is
// far below the hard one, and servers and browsers raise it at start, as the program does: a
// loopback server with many clients must not leave the rest of the program without descriptors.
// Nothing here calls select(), which cannot take descriptors past 1023.
//
// The descriptors the media proxy leaves to the rest of the program are accounted too, in parts
// (descriptor_parts): downloads, file calls and what the HTTP clients keep between requests each take
// theirs from an account of their own, and the rest is a reserve that is never handed out, for what
// cannot wait or be refused (state files, the log, API requests, the single-instance socket, the web
// engine's connections).
#include <sys/resource.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::support {

// Enough for every connection the program serves; a hard limit far above it (or none) is not taken.
inline constexpr rlim_t kDescriptorLimitCap = 65536;

// The soft limit to ask for, given the current soft and hard ones (RLIM_INFINITY: none): the hard
// limit, at most kDescriptorLimitCap, and never below the current soft limit.
rlim_t raised_descriptor_limit(rlim_t soft, rlim_t hard);

// Raises the process's soft limit to raised_descriptor_limit(); the soft limit in force after. Call
// it first thing in main, before any thread starts, so that every thread and child sees one limit.
std::expected<rlim_t, std::string> raise_descriptor_limit();

// The process's soft limit now; unlimited is the largest std::size_t.
std::size_t descriptor_limit();

// ---- the account of the rest of the program ----------------------------------------------------------

inline constexpr std::string_view kDescriptorLogTarget = "zephra_desktop::support";

// What the media proxy's share leaves of `limit` to the rest of the program: a quarter, never fewer
// than 256, and the proxy keeps at least 16 (the proxy's own rule, seen from this side).
std::uint64_t descriptors_beside_proxy(std::uint64_t limit);

// How what the proxy leaves is divided. Half of it is handed out to downloads and file calls: a
// quarter of that half is the file calls' own, which downloads never take, so a page's file calls
// answer however many downloads run; the rest is the downloads'. Three sixteenths are what the HTTP
// clients may keep between requests (four clients' worth at a limit of 1024). What is left is the
// reserve.
struct DescriptorParts {
    std::size_t downloads = 0;
    std::size_t file_calls = 0;
    std::size_t kept_by_clients = 0;
    std::size_t reserve = 0;
};
DescriptorParts descriptor_parts(std::uint64_t limit);

// What the program needs of each part to run at all: one download run (8 descriptors), one file call
// (4), what the three long-lived HTTP clients keep (3 x 12), and a reserve for what the program holds
// while it starts and runs with both windows: the web engine's connections and shared memory, GTK,
// D-Bus, the log, the single-instance socket. Measured with both pages shown: 43 open at rest, and the
// start fails below 48 (the web engine aborts on "Failed to create memfd: Too many open files"); the
// reserve holds a third more.
inline constexpr DescriptorParts kLeastDescriptorParts{8, 4, 36, 64};

// Whether each of `parts` holds at least what kLeastDescriptorParts gives it.
bool holds_least_parts(const DescriptorParts& parts);

// The smallest limit whose parts each hold at least what kLeastDescriptorParts gives them.
std::uint64_t least_descriptor_limit();

// Why the program cannot run with `limit` descriptors, or nothing when it can: "the descriptor limit
// 32 is too small to run: the program needs at least N (ulimit -n)".
std::optional<std::string> descriptor_limit_shortage(std::uint64_t limit);

class DescriptorAccount;

// Descriptors taken from an account, given back when the lease ends.
class DescriptorLease {
  public:
    DescriptorLease() = default;
    ~DescriptorLease();
    DescriptorLease(DescriptorLease&& other) noexcept;
    DescriptorLease& operator=(DescriptorLease&& other) noexcept;
    DescriptorLease(const DescriptorLease&) = delete;
    DescriptorLease& operator=(const DescriptorLease&) = delete;
    std::size_t count() const { return count_; }

  private:
    friend class DescriptorAccount;
    DescriptorLease(DescriptorAccount* account, std::size_t count) : account_(account), count_(count) {}
    DescriptorAccount* account_ = nullptr;
    std::size_t count_ = 0;
};

// A counting budget of descriptors, named by what it is kept for ("downloads"). A take is served
// when what it asks is free and refused otherwise; one that can wait keeps its own turn (the
// downloader's queue) and hears of each give back through listen(). An ask above the capacity asks
// for all of it. The first time an ask cannot be served is logged (a warning), once per account,
// unless the account is made `silent` (its shortage is no news: the start is refused for it).
class DescriptorAccount {
  public:
    DescriptorAccount(std::size_t capacity, std::string what, bool silent = false);
    DescriptorAccount(const DescriptorAccount&) = delete;
    DescriptorAccount& operator=(const DescriptorAccount&) = delete;

    std::size_t held() const;

    // `count` now, or none when fewer are free (logged as a shortage unless `quiet`: the caller has
    // somewhere else to ask, and reports its own shortage when that fails too).
    std::optional<DescriptorLease> try_take(std::size_t count, bool quiet = false);

    // The cause of a refusal: that every descriptor of the account is in use.
    std::string shortage() const;
    // Logs the first shortage of the account.
    void report_shortage();

    // How many gives back so far: a change says that descriptors came free.
    std::uint64_t given_back() const;
    // `listener` is called after each give back, on the thread that gave back, with no lock of the
    // account held; it must not call the account. Until unlisten() returns.
    std::uint64_t listen(std::function<void()> listener);
    void unlisten(std::uint64_t id);

  private:
    friend class DescriptorLease;
    void give_back(std::size_t count);
    void report_shortage_locked();

    const std::size_t capacity_;
    const std::string what_;
    mutable std::mutex mutex_;
    std::size_t held_ = 0;
    std::uint64_t given_back_ = 0;
    bool reported_ = false;
    std::mutex listeners_mutex_;  // held while listeners are called
    std::map<std::uint64_t, std::function<void()>> listeners_;
    std::uint64_t next_listener_ = 0;
};

// The accounts of the parts handed out.
struct ProgramDescriptors {
    explicit ProgramDescriptors(const DescriptorParts& parts);
    DescriptorAccount downloads;
    DescriptorAccount file_calls;
    DescriptorAccount kept_by_clients;
};

// The program's accounts, made on first use from the soft limit in force then (main raises it before
// anything uses them).
ProgramDescriptors& program_descriptors();

}  // namespace zephra_desktop::support
