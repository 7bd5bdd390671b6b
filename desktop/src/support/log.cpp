#include "support/log.h"

#include <spdlog/sinks/sink.h>

#include <mutex>
#include <string>

namespace zephra_desktop::support {

namespace {

struct LogSetup {
    std::mutex mutex;
    bool installed = false;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
};

LogSetup& setup() {
    static LogSetup instance;
    return instance;
}

std::shared_ptr<spdlog::logger> make_logger(const LogSetup& state, std::string name) {
    auto made = std::make_shared<spdlog::logger>(std::move(name), state.sinks.begin(), state.sinks.end());
    made->set_level(state.level);
    made->flush_on(spdlog::level::warn);
    return made;
}

}  // namespace

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
    auto& state = setup();
    std::string name(target);
    if (auto found = spdlog::get(name))
        return found;
    std::lock_guard lock(state.mutex);
    if (!state.installed)
        return spdlog::default_logger();
    if (auto found = spdlog::get(name))
        return found;
    auto made = make_logger(state, std::move(name));
    spdlog::register_logger(made);
    return made;
}

void write_kept_records(const std::vector<spdlog::sink_ptr>& sinks, spdlog::level::level_enum level,
                        const KeptRecords& records) {
    for (const auto& sink : sinks) {
        for (const auto& record : records) {
            if (record.level >= level && sink->should_log(record.level))
                sink->log(record);
        }
        sink->flush();
    }
}

void install_log_sinks(std::vector<spdlog::sink_ptr> sinks, spdlog::level::level_enum level,
                       const KeptRecords& earlier) {
    auto& state = setup();
    std::lock_guard lock(state.mutex);
    write_kept_records(sinks, level, earlier);
    state.sinks = std::move(sinks);
    state.level = level;
    state.installed = true;
    spdlog::drop_all();
    auto main_logger = make_logger(state, std::string(kMainLogTarget));
    spdlog::set_default_logger(main_logger);
}

void set_log_level(spdlog::level::level_enum level) {
    auto& state = setup();
    std::lock_guard lock(state.mutex);
    state.level = level;
    spdlog::apply_all([level](const std::shared_ptr<spdlog::logger>& each) { each->set_level(level); });
    spdlog::default_logger_raw()->set_level(level);
}

}  // namespace zephra_desktop::support
