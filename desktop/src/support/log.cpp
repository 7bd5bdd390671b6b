#include "support/log.h"

#include <fmt/format.h>
#include <spdlog/details/registry.h>
#include <spdlog/sinks/sink.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace zephra_desktop::support {

namespace {

// ---- the tallies of repeated records --------------------------------------------------------------

using TimePoint = Clock::time_point;
using Level = spdlog::level::level_enum;

// A tally's line, written at the level and with the target of what it counted.
struct TallyLine {
    std::string target;
    Level level;
    std::string text;
};

void count_into(PassedOver& tally, std::string_view text, std::string_view name) {
    if (tally.count++ == 0)
        tally.first.assign(text);
    if (!name.empty() && tally.names.size() < kTallyNames &&
        std::find(tally.names.begin(), tally.names.end(), name) == tally.names.end())
        tally.names.emplace_back(name);
}

std::string repeated_line(const PassedOver& tally) {
    return fmt::format("{} more {} of this kind passed over: {}", tally.count,
                       tally.count == 1 ? "record" : "records", tally.first);
}

std::string others_line(const PassedOver& tally) {
    return fmt::format("{} more {} of other kinds passed over, the first: {}", tally.count,
                       tally.count == 1 ? "record" : "records", tally.first);
}

// One kind of a target and level: the records with one text, or the events counted under one name.
struct Kind {
    std::string key;
    bool counted_only = false;
    PassedOverLine line = repeated_line;
    std::size_t written = 0;  // in this interval
    PassedOver passed;        // in this interval
    TimePoint ends;
};

// The records of one target and level. Every interval is set when it opens to the clock's time then
// plus the interval, so one opened later never ends earlier: the thread waits for the earliest.
struct Bucket {
    std::string target;
    Level level;
    std::optional<TimePoint> ends;  // of the interval the target's cap counts in; none until a record
    std::size_t written = 0;
    PassedOver others;        // records of kinds that found no room
    std::vector<Kind> kinds;  // at most kWrittenOfATarget

    Kind* find(std::string_view key, bool counted_only) {
        auto found = std::find_if(kinds.begin(), kinds.end(), [&](const Kind& kind) {
            return kind.counted_only == counted_only && kind.key == key;
        });
        return found == kinds.end() ? nullptr : &*found;
    }

    // Closes what has ended by `now`. A kind passed over in its interval is counted, unwritten, through
    // the next one; a kind that was not is forgotten, and so starts afresh.
    void close_due(TimePoint now, Clock::duration interval, std::vector<TallyLine>& lines) {
        for (auto kind = kinds.begin(); kind != kinds.end();) {
            if (kind->ends > now) {
                ++kind;
            } else if (kind->passed.count == 0) {
                kind = kinds.erase(kind);
            } else {
                lines.push_back({target, level, kind->line(kind->passed)});
                kind->passed = {};
                kind->written = kWrittenOfAKind;
                kind->ends = now + interval;
                ++kind;
            }
        }
        if (ends && *ends <= now) {
            if (others.count > 0)
                lines.push_back({target, level, others_line(others)});
            others = {};
            written = 0;
            ends.reset();
        }
    }

    void close_all(std::vector<TallyLine>& lines) const {
        for (const auto& kind : kinds) {
            if (kind.passed.count > 0)
                lines.push_back({target, level, kind.line(kind.passed)});
        }
        if (others.count > 0)
            lines.push_back({target, level, others_line(others)});
    }

    std::optional<TimePoint> next_end() const {
        std::optional<TimePoint> next = ends;
        for (const auto& kind : kinds) {
            if (!next || kind.ends < *next)
                next = kind.ends;
        }
        return next;
    }
};

class Tallies {
  public:
    Tallies() : clock_(&system_clock()) {}
    Tallies(const Tallies&) = delete;
    Tallies& operator=(const Tallies&) = delete;

    // Passes a record to `write` when it is to be written, after the lines of its target's and level's
    // tallies that have ended. Records and lines are written under the lock, so that a tally's line
    // never comes after a record that followed its interval.
    template <class Write>
    void admit(const spdlog::details::log_msg& record, Write&& write) {
        const std::string_view target(record.logger_name.data(), record.logger_name.size());
        const std::string_view text(record.payload.data(), record.payload.size());
        std::lock_guard lock(mutex_);
        const TimePoint now = clock_->now();
        std::vector<TallyLine> ended;
        Bucket& bucket = bucket_at(target, record.level, now, ended);
        for (const auto& line : ended)
            write(spdlog::details::log_msg(record.logger_name, line.level, line.text));
        if (Kind* kind = bucket.find(text, false)) {
            if (kind->written < kWrittenOfAKind && bucket.written < kWrittenOfATarget) {
                ++kind->written;
                ++bucket.written;
                write(record);
                return;
            }
            count_into(kind->passed, text, {});
            return;
        }
        if (bucket.kinds.size() < kWrittenOfATarget && bucket.written < kWrittenOfATarget) {
            bucket.kinds.push_back(Kind{std::string(text), false, repeated_line, 1, {}, now + interval_});
            ++bucket.written;
            write(record);
            return;
        }
        count_into(bucket.others, text, {});
    }

    void count(std::string_view target, Level level, std::string_view kind_name, PassedOverLine line,
               std::string_view text, std::string_view name) {
        std::lock_guard lock(mutex_);
        const TimePoint now = clock_->now();
        std::vector<TallyLine> ended;
        Bucket& bucket = bucket_at(target, level, now, ended);
        Kind* kind = bucket.find(kind_name, true);
        if (kind == nullptr && bucket.kinds.size() < kWrittenOfATarget) {
            bucket.kinds.push_back(
                Kind{std::string(kind_name), true, line, kWrittenOfAKind, {}, now + interval_});
            kind = &bucket.kinds.back();
        }
        if (kind != nullptr)
            count_into(kind->passed, text, name);
        else
            count_into(bucket.others, fmt::format("{}: {}", kind_name, text), {});
        write_lines(ended);
    }

    // Writes every tally's line now; all kinds start afresh.
    void close_all() {
        std::lock_guard lock(mutex_);
        write_lines(take_all());
    }

    // Measures on `clock` from now on, once the lines of the tallies open until now are written.
    void restart(Clock& clock, Clock::duration interval) {
        std::jthread ended;  // stopped and joined on the way out, once the lock is given back
        std::lock_guard lock(mutex_);
        write_lines(take_all());
        ended = std::move(thread_);
        clock_ = &clock;
        interval_ = interval;
    }

  private:
    // The bucket of `target` and `level`, with what has ended closed and its interval open.
    Bucket& bucket_at(std::string_view target, Level level, TimePoint now, std::vector<TallyLine>& lines) {
        auto found = std::find_if(buckets_.begin(), buckets_.end(), [&](const Bucket& bucket) {
            return bucket.level == level && bucket.target == target;
        });
        if (found == buckets_.end()) {
            buckets_.push_back(Bucket{std::string(target), level, {}, 0, {}, {}});
            found = buckets_.end() - 1;
        }
        found->close_due(now, interval_, lines);
        if (!found->ends) {
            found->ends = now + interval_;
            wake();
        }
        return *found;
    }

    std::vector<TallyLine> take_all() {
        std::vector<TallyLine> lines;
        for (const auto& bucket : buckets_)
            bucket.close_all(lines);
        buckets_.clear();
        return lines;
    }

    std::optional<TimePoint> next_end() const {
        std::optional<TimePoint> next;
        for (const auto& bucket : buckets_) {
            auto end = bucket.next_end();
            if (end && (!next || *end < *next))
                next = end;
        }
        return next;
    }

    // An interval opened: the thread that writes the lines runs (from the first one on) and, when it
    // waits for none, wakes. A thread that cannot start leaves the lines to the next record and to
    // write_log_tallies().
    void wake() {
        if (!thread_.joinable()) {
            try {
                thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
            } catch (const std::system_error&) {
                return;
            }
        }
        changed_.notify_all();
    }

    void run(std::stop_token stop);
    // Writes tally lines through the loggers of their targets; called under the lock.
    static void write_lines(const std::vector<TallyLine>& lines);

    std::mutex mutex_;
    Clock* clock_;
    Clock::duration interval_ = kLogTallyInterval;
    std::vector<Bucket> buckets_;  // few: one per target and level that logged lately
    std::condition_variable_any changed_;
    std::jthread thread_;  // last: stopped and joined before the rest goes
};

// Set while tally lines are written, which are not counted themselves.
thread_local bool writing_tally_lines = false;

void Tallies::run(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    while (!stop.stop_requested()) {
        const auto next = next_end();
        if (!next) {
            changed_.wait(lock, stop, [this] { return next_end().has_value(); });
            continue;
        }
        Clock& clock = *clock_;
        lock.unlock();
        const bool reached = clock.wait_until(*next, stop);
        lock.lock();
        if (!reached)
            continue;
        std::vector<TallyLine> lines;
        const TimePoint now = clock_->now();
        for (auto bucket = buckets_.begin(); bucket != buckets_.end();) {
            bucket->close_due(now, interval_, lines);
            bucket = !bucket->ends && bucket->kinds.empty() ? buckets_.erase(bucket) : bucket + 1;
        }
        write_lines(lines);
    }
}

// ---- the loggers ----------------------------------------------------------------------------------

struct LogSetup {
    // The registry of the log library is made first, so that it outlives this and the tallies' thread.
    LogSetup() { spdlog::details::registry::instance(); }

    std::mutex mutex;
    bool installed = false;
    std::vector<spdlog::sink_ptr> sinks;
    spdlog::level::level_enum level = spdlog::level::info;
};

LogSetup& setup() {
    static LogSetup instance;
    return instance;
}

// Made after the set-up, so that its thread, which writes through the loggers, ends before it goes.
Tallies& tallies() {
    setup();
    static Tallies instance;
    return instance;
}

void Tallies::write_lines(const std::vector<TallyLine>& lines) {
    if (lines.empty())
        return;
    const bool outer = std::exchange(writing_tally_lines, true);
    for (const auto& line : lines)
        logger(line.target)->log(line.level, line.text);
    writing_tally_lines = outer;
}

// A logger whose records pass the tallies first.
class CountingLogger final : public spdlog::logger {
  public:
    using spdlog::logger::logger;

  protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        if (writing_tally_lines) {
            spdlog::logger::sink_it_(message);
            return;
        }
        tallies().admit(message,
                        [this](const spdlog::details::log_msg& each) { spdlog::logger::sink_it_(each); });
    }
};

std::shared_ptr<spdlog::logger> make_logger(const LogSetup& state, std::string name) {
    auto made = std::make_shared<CountingLogger>(std::move(name), state.sinks.begin(), state.sinks.end());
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

void count_passed_over(std::string_view target, spdlog::level::level_enum level, std::string_view kind,
                       PassedOverLine line, std::string_view text, std::string_view name) {
    if (logger(target)->should_log(level))
        tallies().count(target, level, kind, line, text, name);
}

void write_log_tallies() {
    tallies().close_all();
}

void set_log_tally_clock(Clock& clock, Clock::duration interval) {
    tallies().restart(clock, interval);
}

}  // namespace zephra_desktop::support
