#pragma once
// The native diagnostic log: a short in-memory history of API traffic and of the web interface's
// debug messages, which the user can export.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/json.h"

namespace zephra_desktop::diagnostics {

inline constexpr std::size_t kNativeLogCapacity = 180;
inline constexpr std::size_t kNativeLogMessageChars = 2000;

struct NativeLogRecord {
    std::uint64_t ts = 0;  // milliseconds since 1970-01-01 UTC
    std::string level;
    std::string tag;
    std::string message;  // at most 2000 characters

    // Written with its members in key order: level, message, tag, ts.
    support::json::Json to_json() const;
    bool operator==(const NativeLogRecord&) const = default;
};

// Milliseconds since 1970-01-01 UTC from the system clock; 0 before that date.
std::uint64_t system_time_ms();

// The oldest record is dropped once 180 are held. The lock is always the innermost one.
class NativeDiagnosticLog {
  public:
    using Clock = std::function<std::uint64_t()>;
    explicit NativeDiagnosticLog(Clock clock = system_time_ms) : clock_(std::move(clock)) {}

  private:
    friend void diagnostic_log_append(NativeDiagnosticLog& log, std::string_view level, std::string_view tag,
                                      std::string_view message);
    friend std::vector<NativeLogRecord> diagnostic_log_snapshot(const NativeDiagnosticLog& log);
    Clock clock_;
    mutable std::mutex lock_;
    std::deque<NativeLogRecord> records_;
};

std::shared_ptr<NativeDiagnosticLog> new_native_diagnostic_log();

void diagnostic_log_append(NativeDiagnosticLog& log, std::string_view level, std::string_view tag,
                           std::string_view message);
// Oldest first.
std::vector<NativeLogRecord> diagnostic_log_snapshot(const NativeDiagnosticLog& log);

// The first `limit` characters (Unicode scalar values) of UTF-8 text, never cutting one in half.
std::string_view first_chars(std::string_view text, std::size_t limit);

}  // namespace zephra_desktop::diagnostics
