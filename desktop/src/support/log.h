#pragma once
// The program's loggers, one per target (the module path: "zephra_desktop",
// "zephra_desktop::startup", ...), each made on first use with the sinks and level installed last.
// Until sinks are installed, every target writes through spdlog's default logger.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>
#include <vector>

namespace zephra_desktop::support {

inline constexpr std::string_view kMainLogTarget = "zephra_desktop";

std::shared_ptr<spdlog::logger> logger(std::string_view target = kMainLogTarget);

// Gives every logger, those made later included, these sinks and this level; the main target becomes
// spdlog's default logger.
void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level);

}  // namespace zephra_desktop::support
