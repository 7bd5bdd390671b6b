/*
 * Fits the program's use of descriptors to RLIMIT_NOFILE: the soft limit is raised toward the hard
 * one up to a cap, and the share beside the proxy is split into downloads, file calls, descriptors
 * kept by the HTTP clients and a reserve. A DescriptorAccount counts what is taken from one part
 * under a mutex and hands out leases that give their count back when destroyed, then call every
 * listener. program_descriptors reads the limit once, at its first call, so a raise has to come
 * before it.
 */
#include "support/descriptor_limit.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <utility>

#include "support/log.h"
#include "support/os_error.h"

namespace zephra_desktop::support {

// An unlimited soft limit stays; otherwise it goes up to the hard limit, or to the cap when the
// hard limit is unlimited or above it, and it is never lowered.
rlim_t raised_descriptor_limit(rlim_t soft, rlim_t hard) {
    if (soft == RLIM_INFINITY)
        return soft;
    const rlim_t wanted = hard == RLIM_INFINITY || hard > kDescriptorLimitCap ? kDescriptorLimitCap : hard;
    return wanted > soft ? wanted : soft;
}

std::expected<rlim_t, std::string> raise_descriptor_limit() {
    rlimit limits{};
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return std::unexpected("failed to read the descriptor limit: " + describe_os_error(errno));
    const rlim_t wanted = raised_descriptor_limit(limits.rlim_cur, limits.rlim_max);
    // Already where it should be, so setrlimit is not called; only the soft limit changes, and the
    // hard one is passed back as read.
    if (wanted == limits.rlim_cur)
        return wanted;
    const rlim_t before = limits.rlim_cur;
    limits.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &limits) != 0)
        return std::unexpected("failed to raise the descriptor limit from " + std::to_string(before) + ": " +
                               describe_os_error(errno));
    return wanted;
}

std::size_t descriptor_limit() {
    rlimit limits{};
    // It cannot fail for this resource; the usual default stands in all the same.
    if (::getrlimit(RLIMIT_NOFILE, &limits) != 0)
        return 1024;
    static_assert(sizeof(rlim_t) <= sizeof(std::size_t));
    if (limits.rlim_cur == RLIM_INFINITY)
        return std::numeric_limits<std::size_t>::max();
    return static_cast<std::size_t>(limits.rlim_cur);
}

std::uint64_t descriptors_beside_proxy(std::uint64_t limit) {
    constexpr std::uint64_t kLeastKept = 256;
    constexpr std::uint64_t kLeastProxy = 16;
    // A quarter of the limit, at least 256, leaving 16 or more for the rest: 4096 gives 1024, 1024
    // gives 256, 200 gives 184 and 10 gives 0.
    const std::uint64_t kept = std::max(limit / 4, kLeastKept);
    return limit > kept + kLeastProxy ? kept : (limit > kLeastProxy ? limit - kLeastProxy : 0);
}

DescriptorParts descriptor_parts(std::uint64_t limit) {
    const auto size = [](std::uint64_t n) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::size_t>::max()));
    };
    const std::uint64_t beside = descriptors_beside_proxy(limit);
    // With 1024 beside the proxy: 512 are handed out, of which 128 go to file calls and 384 to
    // downloads, 192 are kept by clients and 320 are in reserve; the parts never add up past the
    // whole.
    const std::uint64_t handed_out = beside / 2;
    const std::uint64_t file_calls = handed_out / 4;
    const std::uint64_t kept = beside * 3 / 16;
    return DescriptorParts{size(handed_out - file_calls), size(file_calls), size(kept),
                           size(beside - handed_out - kept)};
}

bool holds_least_parts(const DescriptorParts& parts) {
    return parts.downloads >= kLeastDescriptorParts.downloads &&
           parts.file_calls >= kLeastDescriptorParts.file_calls &&
           parts.kept_by_clients >= kLeastDescriptorParts.kept_by_clients &&
           parts.reserve >= kLeastDescriptorParts.reserve;
}

std::uint64_t least_descriptor_limit() {
    // The parts grow with the limit: the first that holds enough is the least.
    std::uint64_t limit = 1;
    // Stops at the cap even when no limit below it holds enough.
    while (limit < kDescriptorLimitCap && !holds_least_parts(descriptor_parts(limit)))
        ++limit;
    return limit;
}

std::optional<std::string> descriptor_limit_shortage(std::uint64_t limit) {
    // Searched once and kept for every later call.
    static const std::uint64_t least = least_descriptor_limit();
    if (limit >= least)
        return std::nullopt;
    return "the descriptor limit " + std::to_string(limit) +
           " is too small to run: the program needs at least " + std::to_string(least) + " (ulimit -n)";
}

DescriptorLease::~DescriptorLease() {
    if (account_)
        account_->give_back(count_);
}

DescriptorLease::DescriptorLease(DescriptorLease&& other) noexcept
    : account_(std::exchange(other.account_, nullptr)), count_(std::exchange(other.count_, 0)) {}

DescriptorLease& DescriptorLease::operator=(DescriptorLease&& other) noexcept {
    if (this != &other) {
        // The lease held before is returned first, or its count would stay held.
        if (account_)
            account_->give_back(count_);
        account_ = std::exchange(other.account_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

DescriptorAccount::DescriptorAccount(std::size_t capacity, std::string what, bool silent)
    : capacity_(capacity), what_(std::move(what)), reported_(silent) {}

std::size_t DescriptorAccount::held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::optional<DescriptorLease> DescriptorAccount::try_take(std::size_t count, bool quiet) {
    // A request larger than the whole part is cut down to it, so it succeeds once nothing is held
    // instead of never: with capacity 384, a request of 500 takes 384.
    count = std::min(count, capacity_);
    std::lock_guard lock(mutex_);
    if (count > capacity_ - held_) {
        if (!quiet)
            report_shortage_locked();
        return std::nullopt;
    }
    held_ += count;
    return DescriptorLease(this, count);
}

std::string DescriptorAccount::shortage() const {
    return "all " + std::to_string(capacity_) + " descriptors the program keeps for " + what_ + " are in use";
}

std::uint64_t DescriptorAccount::given_back() const {
    std::lock_guard lock(mutex_);
    return given_back_;
}

std::uint64_t DescriptorAccount::listen(std::function<void()> listener) {
    std::lock_guard lock(listeners_mutex_);
    const auto id = next_listener_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

void DescriptorAccount::unlisten(std::uint64_t id) {
    std::lock_guard lock(listeners_mutex_);
    listeners_.erase(id);
}

void DescriptorAccount::give_back(std::size_t count) {
    {
        std::lock_guard lock(mutex_);
        // Giving back more than is held stops at zero; given_back_ counts calls, not descriptors.
        held_ -= std::min(count, held_);
        ++given_back_;
    }
    // mutex_ is released first, so a listener may take descriptors from this account again.
    std::lock_guard lock(listeners_mutex_);
    for (const auto& [id, listener] : listeners_)
        listener();
}

void DescriptorAccount::report_shortage() {
    std::lock_guard lock(mutex_);
    report_shortage_locked();
}

void DescriptorAccount::report_shortage_locked() {
    // One warning for the account's whole life; a silent account starts out as reported.
    if (reported_)
        return;
    reported_ = true;
    logger(kDescriptorLogTarget)
        ->warn(
            "descriptors: all {} kept for {} are in use; more wait or are refused until some are given back",
            capacity_, what_);
}

// Parts below the least are a limit the start is refused for (descriptor_limit_shortage), which says
// so itself: their shortages, met while the refusing start builds its clients, log nothing.
ProgramDescriptors::ProgramDescriptors(const DescriptorParts& parts)
    : downloads(parts.downloads, "downloads", !holds_least_parts(parts)),
      file_calls(parts.file_calls, "file calls", !holds_least_parts(parts)),
      kept_by_clients(parts.kept_by_clients, "the HTTP clients' idle handles and connections",
                      !holds_least_parts(parts)) {}

ProgramDescriptors& program_descriptors() {
    // Built at the first call from the limit of that moment; later changes to the limit do not
    // resize it.
    static ProgramDescriptors accounts(descriptor_parts(descriptor_limit()));
    return accounts;
}

}  // namespace zephra_desktop::support
