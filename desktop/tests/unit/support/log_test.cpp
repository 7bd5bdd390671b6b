// The log counts repeated records: whatever floods it, the file keeps a few lines of each kind and the
// counts of the rest, and the records written before the flood stay in it.
#include "support/log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_file.h"
#include "support/temp_dir.h"

namespace zephra_desktop::support {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using spdlog::level::level_enum;

constexpr std::string_view kProxy = "zephra_desktop::proxy";
constexpr std::string_view kRefused = "local proxy let a playlist client go: too much text waits for clients";

// The program's log as the shell starts it: a private file of 40,000 bytes at the warning level,
// after a record kept from before it started; the tallies run on a clock that the test moves.
class TestLog {
  public:
    TestLog() {
        set_log_tally_clock(clock);
        KeptRecords earlier;
        earlier.emplace_back(spdlog::details::log_msg(kMainLogTarget, spdlog::level::warn,
                                                      "kept from before the log started"));
        install_log_sinks({std::make_shared<PrivateRotatingFileSink>(file, 40'000)}, spdlog::level::warn,
                          earlier);
        logger("zephra_desktop::startup")->warn("start-up record");
    }
    ~TestLog() {
        set_log_tally_clock(system_clock());
        install_log_sinks({std::make_shared<spdlog::sinks::null_sink_mt>()}, spdlog::level::off);
    }

    std::vector<std::string> lines() const {
        std::ifstream in(file);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    std::size_t count(std::string_view text) const {
        std::size_t n = 0;
        for (const auto& line : lines())
            n += line.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    std::string text() const {
        std::string joined;
        for (const auto& line : lines())
            joined += line + "\n";
        return joined;
    }
    // Moves the clock on and logs a record of `target` and `level` after it, which closes the
    // intervals of that target and level that have ended (the log's thread may have done it already).
    void next_interval(std::string_view target = kProxy, level_enum level = spdlog::level::warn) {
        clock.advance(kLogTallyInterval);
        logger(target)->log(level, fmt::format("tick {}", ++ticks_));
    }
    bool start_up_records_kept() const {
        return count("kept from before the log started") == 1 && count("start-up record") == 1 &&
               !fs::exists(PrivateRotatingFileSink::earlier_file(file));
    }

    testing::TempDir dir;
    fs::path file = dir / "velune_desktop.log";
    ManualClock clock;

  private:
    int ticks_ = 0;
};

// The counts the tally lines of `text` give.
std::vector<std::size_t> passed_over_counts(const TestLog& log, std::string_view text) {
    const std::string tail = fmt::format(" of this kind passed over: {}", text);
    std::vector<std::size_t> counts;
    for (const auto& line : log.lines()) {
        if (line.ends_with(tail))
            counts.push_back(std::stoul(line.substr(line.rfind("] ") + 2)));
    }
    return counts;
}

// 600 identical records in 0.6 s, at any level: the first few are written, the rest counted into one
// line when the interval ends, and the records from before the flood stay in the file.
TEST(Log, SixHundredIdenticalRecordsInASecondWriteAFewLinesAndTheirCount) {
    for (level_enum level : {spdlog::level::warn, spdlog::level::err, spdlog::level::critical}) {
        SCOPED_TRACE(spdlog::level::to_string_view(level).data());
        TestLog log;
        for (int i = 0; i < 600; ++i) {
            logger(kProxy)->log(level, kRefused);
            log.clock.advance(1ms);
        }
        EXPECT_EQ(log.count(kRefused), kWrittenOfAKind) << log.text();
        log.next_interval(kProxy, level);
        EXPECT_EQ(log.count(kRefused), kWrittenOfAKind + 1) << log.text();
        EXPECT_EQ(passed_over_counts(log, kRefused), std::vector<std::size_t>{600 - kWrittenOfAKind})
            << log.text();
        EXPECT_LE(log.lines().size(), 20u) << log.text();
        EXPECT_TRUE(log.start_up_records_kept()) << log.text();
    }
}

// A flood that goes on writes one line an interval, and every record is in a count: of 5,000 records
// in five seconds the first few are written and the five lines count the rest.
TEST(Log, AFloodThatGoesOnWritesOneLineAnIntervalAndCountsEveryRecord) {
    TestLog log;
    for (int i = 0; i < 5000; ++i) {
        logger(kProxy)->warn(kRefused);
        log.clock.advance(1ms);
    }
    log.next_interval();
    const auto counts = passed_over_counts(log, kRefused);
    EXPECT_EQ(counts.size(), 5u) << log.text();
    std::size_t counted = 0;
    for (auto count : counts)
        counted += count;
    EXPECT_EQ(counted + kWrittenOfAKind, 5000u) << log.text();
    EXPECT_EQ(log.count(kRefused), kWrittenOfAKind + counts.size());
    EXPECT_TRUE(log.start_up_records_kept()) << log.text();
}

// A text that carries a value is a new kind each time: past the target's cap the records are counted
// together, with the first of them. The cap is the target's and level's own: another target and a
// higher level are written meanwhile.
TEST(Log, RecordsThatDifferInTheirTextsAreBoundedPerTargetAndLevel) {
    TestLog log;
    for (int i = 0; i < 600; ++i) {
        logger(kProxy)->warn("local proxy refused a connection: client {}", i);
        if (i == 300) {
            logger("zephra_desktop::startup")->warn("another target");
            logger(kProxy)->error("an error of the proxy");
        }
        log.clock.advance(1ms);
    }
    log.next_interval();
    EXPECT_EQ(log.count("local proxy refused a connection: client"), kWrittenOfATarget + 1) << log.text();
    EXPECT_EQ(log.count(fmt::format("{} more records of other kinds passed over, the first: local proxy "
                                    "refused a connection: client {}",
                                    600 - kWrittenOfATarget, kWrittenOfATarget)),
              1u)
        << log.text();
    EXPECT_EQ(log.count("another target"), 1u);
    EXPECT_EQ(log.count("an error of the proxy"), 1u);
    EXPECT_LE(log.lines().size(), 20u) << log.text();
    EXPECT_TRUE(log.start_up_records_kept()) << log.text();
}

// Records that several threads log at once are all counted.
TEST(Log, RecordsFromManyThreadsAreAllCounted) {
    TestLog log;
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([] {
                for (int i = 0; i < 500; ++i)
                    logger(kProxy)->warn(kRefused);
            });
    }
    log.next_interval();
    EXPECT_EQ(log.count(kRefused), kWrittenOfAKind + 1) << log.text();
    EXPECT_EQ(passed_over_counts(log, kRefused), std::vector<std::size_t>{2000 - kWrittenOfAKind});
}

// A kind stays counted, unwritten, while it keeps coming; after an interval without it, it is written
// again as a new one.
TEST(Log, AKindIsWrittenAgainOnceItHasBeenQuietForAnInterval) {
    TestLog log;
    for (int i = 0; i < 10; ++i)
        logger(kProxy)->warn(kRefused);
    log.next_interval();
    logger(kProxy)->warn(kRefused);  // still counted
    log.next_interval();
    EXPECT_EQ(passed_over_counts(log, kRefused), (std::vector<std::size_t>{5, 1})) << log.text();
    log.next_interval();  // an interval without it
    logger(kProxy)->warn(kRefused);
    EXPECT_EQ(log.count(kRefused), kWrittenOfAKind + 2 + 1) << log.text();
    EXPECT_TRUE(log.lines().back().ends_with(kRefused)) << log.text();
    EXPECT_EQ(log.lines().back().find("passed over"), std::string::npos) << log.text();
}

// The count is written when its interval ends, though no record comes after, and at the program's end
// (write_log_tallies) whatever the time.
TEST(Log, CountsAreWrittenWhenTheIntervalEndsAndAtTheEnd) {
    TestLog log;
    for (int i = 0; i < 10; ++i)
        logger(kProxy)->warn(kRefused);
    log.clock.advance(kLogTallyInterval);
    bool written = false;
    for (int i = 0; i < 2000 && !written; ++i) {
        written = passed_over_counts(log, kRefused) == std::vector<std::size_t>{5};
        if (!written)
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(written) << "no line of the count after its interval:\n" << log.text();

    for (int i = 0; i < 8; ++i)
        logger(kProxy)->error("an error");
    write_log_tallies();
    EXPECT_EQ(log.count("3 more records of this kind passed over: an error"), 1u) << log.text();
    EXPECT_EQ(log.count("of this kind passed over: " + std::string(kRefused)), 1u) << log.text();
}

// Events that a caller counts itself are written as one line of its own making when the interval ends,
// none before; the line has the first event's text and the distinct names, at most kTallyNames.
TEST(Log, CountedEventsWriteOneLineOfTheirOwnWhenTheIntervalEnds) {
    TestLog log;
    constexpr PassedOverLine line = [](const PassedOver& tally) {
        std::string names;
        for (const auto& name : tally.names)
            names += " " + name;
        return fmt::format("bursts: {} (first: {}; names:{})", tally.count, tally.first, names);
    };
    for (int i = 0; i < 30; ++i)
        count_passed_over(kProxy, spdlog::level::warn, "bursts", line, fmt::format("event {}", i),
                          fmt::format("n{}", i % 10));
    EXPECT_EQ(log.count("event"), 0u) << log.text();
    log.next_interval();
    EXPECT_EQ(log.count("bursts: 30 (first: event 0; names: n0 n1 n2 n3 n4 n5 n6 n7)"), 1u) << log.text();
    EXPECT_EQ(log.count("event"), 1u) << log.text();

    // Below the logger's level nothing is counted.
    count_passed_over(kProxy, spdlog::level::info, "quiet", line, "an info", "");
    write_log_tallies();
    EXPECT_EQ(log.count("an info"), 0u) << log.text();
}

}  // namespace
}  // namespace zephra_desktop::support
