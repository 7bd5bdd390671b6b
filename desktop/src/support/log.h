#pragma once
// The program's loggers, one per target (the module path: "zephra_desktop",
// "zephra_desktop::startup", ...), each made on first use with the sinks and level installed last.
// Until sinks are installed, every target writes through spdlog's default logger.
//
// Repeated records are counted, not written one by one, so that no flood (a client's, a library's)
// can push the rest out of the size-limited log. This holds for every logger made here and at every
// level, errors included: of one kind (target, level and text) the first kWrittenOfAKind records of
// an interval (kLogTallyInterval, from the kind's first record) are written, and of one target and
// level the first kWrittenOfATarget, whatever their texts, since a text that carries a value a client
// chose is a new kind each time. The rest are counted. When a kind's interval ends, one line says how
// many of it were passed over (a kind that was passed over stays counted, unwritten, through the next
// interval, so a flood that goes on writes one line an interval), and one line says how many records
// of the target's and level's other kinds were, with the first of them. A target and level so write
// at most 2 * kWrittenOfATarget + 1 lines an interval. The lines are written when the interval ends,
// by a thread of the log's own, and all at once by write_log_tallies() when the program ends.
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/runtime.h"

namespace zephra_desktop::support {

inline constexpr std::string_view kMainLogTarget = "zephra_desktop";

std::shared_ptr<spdlog::logger> logger(std::string_view target = kMainLogTarget);

// Records kept while nothing is written yet, each with its own time, level and target.
using KeptRecords = std::vector<spdlog::details::log_msg_buffer>;

// Gives every logger, those made later included, these sinks and this level; the main target becomes
// spdlog's default logger. `earlier` records are written to the sinks first (those at `level` and
// above), in their order, and are not counted as repeats.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                       const KeptRecords& earlier = {});

// Sets the level of the loggers in place: none is dropped or replaced, so a thread that holds one
// meanwhile keeps it, and a later one is made at this level.
void set_log_level(spdlog::level::level_enum level);

// Writes kept records to `sinks` as they would have been written when they were made.
void write_kept_records(const std::vector<spdlog::sink_ptr>& sinks, spdlog::level::level_enum level,
                        const KeptRecords& records);

// ---- repeated records -----------------------------------------------------------------------------

inline constexpr std::size_t kWrittenOfAKind = 5;
inline constexpr std::size_t kWrittenOfATarget = 10;
inline constexpr std::chrono::milliseconds kLogTallyInterval{1000};
// Names a tally keeps (see count_passed_over).
inline constexpr std::size_t kTallyNames = 8;

// What a tally counted in its interval: how many, the first one's text, and the distinct names given
// with them, in order, at most kTallyNames.
struct PassedOver {
    std::size_t count = 0;
    std::string first;
    std::vector<std::string> names;
};
using PassedOverLine = std::string (*)(const PassedOver&);

// Counts an event of `kind` (a fixed text) on `target` at `level` that the caller does not write
// itself, for events that come in bursts and say more counted together than one by one. The first of
// an interval opens the kind's tally with its `text`; `name`, when not empty, joins the tally's names;
// the tally's line, `line(tally)`, is written when the interval ends. Nothing is counted while the
// target's logger would drop records of `level`.
void count_passed_over(std::string_view target, spdlog::level::level_enum level, std::string_view kind,
                       PassedOverLine line, std::string_view text, std::string_view name = {});

// Writes the line of every tally now and starts every kind afresh: the program's end.
void write_log_tallies();

// Intervals are measured on `clock` from now on (tests drive a ManualClock); the tallies open until
// now are written first. `clock` must outlive its use: set the system clock back before it goes.
void set_log_tally_clock(Clock& clock, Clock::duration interval = kLogTallyInterval);

}  // namespace zephra_desktop::support
