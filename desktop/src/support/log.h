#pragma once
// The program's loggers, one per target (the module path: "zephra_desktop",
// "zephra_desktop::startup", ...), each made on first use with the sinks and level installed last.
// Until sinks are installed, every target writes through spdlog's default logger.
#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>
#include <vector>

namespace zephra_desktop::support {

inline constexpr std::string_view kMainLogTarget = "zephra_desktop";

std::shared_ptr<spdlog::logger> logger(std::string_view target = kMainLogTarget);

// Records kept while nothing is written yet, each with its own time, level and target.
using KeptRecords = std::vector<spdlog::details::log_msg_buffer>;

// Gives every logger, those made later included, these sinks and this level; the main target becomes
// spdlog's default logger. `earlier` records are written to the sinks first (those at `level` and
// above), in their order.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                       const KeptRecords& earlier = {});

// Sets the level of the loggers in place: none is dropped or replaced, so a thread that holds one
// meanwhile keeps it, and a later one is made at this level.
void set_log_level(spdlog::level::level_enum level);

// Writes kept records to `sinks` as they would have been written when they were made.
void write_kept_records(const std::vector<spdlog::sink_ptr>& sinks, spdlog::level::level_enum level,
                        const KeptRecords& records);

}  // namespace zephra_desktop::support
