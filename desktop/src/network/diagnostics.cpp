/*
 * Implements the bounded diagnostic log. Each record gets its timestamp from the injected clock
 * and a message cut to kNativeLogMessageChars characters before the mutex is taken; then the
 * oldest records are dropped so that at most kNativeLogCapacity remain. Snapshots copy the deque
 * under the same mutex.
 */
#include "network/diagnostics.h"

#include <chrono>

namespace zephra_desktop::diagnostics {

support::json::Json NativeLogRecord::to_json() const {
    return support::json::Json{{"level", level}, {"message", message}, {"tag", tag}, {"ts", ts}};
}

std::uint64_t system_time_ms() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which is clamped to 0 rather than cast to a
    // huge unsigned value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::shared_ptr<NativeDiagnosticLog> new_native_diagnostic_log() {
    return std::make_shared<NativeDiagnosticLog>();
}

std::string_view first_chars(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Every byte that is not a continuation byte starts a character.
        if ((static_cast<unsigned char>(text[i]) & 0xc0) != 0x80) {
            // count is the number of characters already passed, so the cut falls just before the
            // lead byte of character limit+1. Example: "aé" with limit 1: byte 0 'a' makes count
            // 1, byte 1 (0xC3) is a lead byte with count equal to limit, so the result is "a" and
            // the continuation byte is never split from its lead.
            if (count == limit) {
                return text.substr(0, i);
            }
            ++count;
        }
    }
    // Text with no more than limit characters comes back whole.
    return text;
}

void diagnostic_log_append(NativeDiagnosticLog& log, std::string_view level, std::string_view tag,
                           std::string_view message) {
    // The clock call and the string copies happen before locking, so the mutex is held only for
    // the deque updates.
    NativeLogRecord record{log.clock_(), std::string(level), std::string(tag),
                           std::string(first_chars(message, kNativeLogMessageChars))};
    std::lock_guard guard(log.lock_);
    while (log.records_.size() >= kNativeLogCapacity) {
        log.records_.pop_front();
    }
    log.records_.push_back(std::move(record));
}

std::vector<NativeLogRecord> diagnostic_log_snapshot(const NativeDiagnosticLog& log) {
    std::lock_guard guard(log.lock_);
    return {log.records_.begin(), log.records_.end()};
}

}  // namespace zephra_desktop::diagnostics
