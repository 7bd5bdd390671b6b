#pragma once
// How the current start is going (pending, ready, failed) and whether the recovery dialog has been
// queued. The pack selection reads it to judge the pack that started; the shell's boot guard drives it.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zephra_desktop::boot {

inline constexpr std::uint8_t kBootPending = 0;
inline constexpr std::uint8_t kBootReady = 1;
inline constexpr std::uint8_t kBootFailed = 2;

inline constexpr std::chrono::seconds kBootWatchdogLimit{30};

struct BootGuard {
    std::atomic<std::uint8_t> boot_state{kBootPending};
    std::atomic<bool> recovery_shown{false};
};

// The confirmation's move from pending to ready; false when the start has already failed.
inline bool mark_boot_ready(BootGuard& guard) {
    std::uint8_t expected = kBootPending;
    if (guard.boot_state.compare_exchange_strong(expected, kBootReady))
        return true;
    return expected != kBootFailed;
}

}  // namespace zephra_desktop::boot
