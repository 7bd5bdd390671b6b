/*
 * Tests the bounded diagnostic log: each append stores level, tag, message and a timestamp from
 * the log's clock, and a snapshot hands the records back oldest first. The log keeps at most 180
 * records, dropping the oldest, and cuts each message to 2000 characters without splitting a
 * multibyte one. The tests cover the bound under concurrent writers and the key order of a record
 * written as JSON.
 */
#include "network/diagnostics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace zephra_desktop::diagnostics {
namespace {

TEST(NativeDiagnosticLog, KeepsTheNewest180RecordsOldestFirst) {
    std::uint64_t now = 1000;
    // The clock returns 1000, 1001, ... so record i gets ts 999 + i; the 181st append drops "GET
    // a1" (ts 1000), leaving "GET a2" with ts 1001 at the front.
    NativeDiagnosticLog log([&] { return now++; });
    for (int i = 1; i <= 181; ++i) {
        diagnostic_log_append(log, "info", "NativeNetwork", "GET a" + std::to_string(i));
    }
    auto records = diagnostic_log_snapshot(log);
    ASSERT_EQ(records.size(), 180u);
    EXPECT_EQ(records.front().message, "GET a2");
    EXPECT_EQ(records.front().ts, 1001u);
    EXPECT_EQ(records.back().message, "GET a181");
}

TEST(NativeDiagnosticLog, CutsMessagesTo2000CharactersNeverInsideOne) {
    struct Case {
        std::string message;
        std::string stored;
    };
    const std::string ascii_2000(2000, 'a');
    std::string cjk_2000;  // 2000 three-byte characters
    for (int i = 0; i < 2000; ++i) {
        cjk_2000 += "\xe5\x86\x85";
    }
    // The limit counts characters, not bytes: 3000 ASCII bytes keep 2000, the three-byte text
    // keeps 6000 bytes and drops its 2001st character and the tail, and an empty message stays
    // empty.
    for (const Case& c : {Case{std::string(3000, 'a'), ascii_2000}, Case{ascii_2000, ascii_2000},
                          Case{cjk_2000 + "\xe5\xae\xb9tail", cjk_2000}, Case{"", ""}}) {
        NativeDiagnosticLog log;
        diagnostic_log_append(log, "debug", "Web", c.message);
        auto records = diagnostic_log_snapshot(log);
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].message, c.stored) << c.message.size();
    }
}

TEST(NativeDiagnosticLog, WritesRecordsWithMembersInKeyOrder) {
    NativeDiagnosticLog log([] { return std::uint64_t{42}; });
    diagnostic_log_append(log, "warn", "NativeNetwork", "GET user_info HTTP 500");
    EXPECT_EQ(support::json::dump(diagnostic_log_snapshot(log)[0].to_json()),
              R"({"level":"warn","message":"GET user_info HTTP 500","tag":"NativeNetwork","ts":42})");
}

TEST(NativeDiagnosticLog, AppendsFromManyThreadsWithoutLosingTheBound) {
    NativeDiagnosticLog log;
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&log, t] {
            for (int i = 0; i < 200; ++i) {
                diagnostic_log_append(log, "debug", "Web", std::to_string(t));
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    // Four writers of 200 appends each make 800 records, of which only 180 may remain.
    EXPECT_EQ(diagnostic_log_snapshot(log).size(), 180u);
}

}  // namespace
}  // namespace zephra_desktop::diagnostics
