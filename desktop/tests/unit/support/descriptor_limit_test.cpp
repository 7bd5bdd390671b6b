#include "support/descriptor_limit.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <limits>
#include <memory>

#include "downloads/downloader.h"
#include "media/proxy_account.h"
#include "support/http_handle_pool.h"

namespace zephra_desktop::support {
namespace {

TEST(DescriptorLimit, TheSoftLimitRisesToTheHardOneWithinTheCap) {
    struct Case {
        rlim_t soft;
        rlim_t hard;
        rlim_t raised;
    };
    for (const Case& c : {
             Case{1024, 4096, 4096},                          // the usual desktop pair, small hard limit
             Case{1024, 524288, kDescriptorLimitCap},         // systemd's hard limit
             Case{1024, RLIM_INFINITY, kDescriptorLimitCap},  // no hard limit
             Case{1024, 1024, 1024},                          // nothing to raise
             Case{4096, kDescriptorLimitCap, kDescriptorLimitCap},
             Case{100000, 200000, 100000},  // already past the cap: never lowered
             Case{100000, RLIM_INFINITY, 100000},
             Case{RLIM_INFINITY, RLIM_INFINITY, RLIM_INFINITY},
             Case{0, 0, 0},
         }) {
        EXPECT_EQ(raised_descriptor_limit(c.soft, c.hard), c.raised) << c.soft << " / " << c.hard;
    }
}

// The process's own limit: lowered, then raised at "start" to the hard limit within 65,536, which is
// what descriptor_limit() then reports.
TEST(DescriptorLimit, RaisingSetsTheProcesssSoftLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    EXPECT_EQ(descriptor_limit(), 256u);

    auto raised = raise_descriptor_limit();
    ASSERT_TRUE(raised) << raised.error();
    const rlim_t hard_within_cap =
        before.rlim_max == RLIM_INFINITY ? 65536 : std::min<rlim_t>(before.rlim_max, 65536);
    EXPECT_EQ(*raised, std::max<rlim_t>(hard_within_cap, 256));
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, *raised);
    EXPECT_EQ(after.rlim_max, before.rlim_max);
    EXPECT_EQ(descriptor_limit(), *raised);

    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// The proxy's share leaves a quarter of the limit (at least 256, the proxy keeping 16 or more) to the
// rest of the program: half of that is handed out, a quarter of it to file calls and the rest to
// downloads; three sixteenths are what the HTTP clients keep; the rest is the reserve.
TEST(DescriptorAccount, WhatTheProxyLeavesIsDividedIntoParts) {
    struct Case {
        std::uint64_t limit;
        std::uint64_t beside;
        DescriptorParts parts;
    };
    for (const Case& c : {
             Case{1024, 256, {96, 32, 48, 80}},
             Case{4096, 1024, {384, 128, 192, 320}},
             Case{65536, 16384, {6144, 2048, 3072, 5120}},
             Case{600, 256, {96, 32, 48, 80}},  // a quarter below 256
             Case{272, 256, {96, 32, 48, 80}},
             Case{271, 255, {96, 31, 47, 81}},  // the proxy keeps 16
             Case{16, 0, {0, 0, 0, 0}},
             Case{0, 0, {0, 0, 0, 0}},
         }) {
        EXPECT_EQ(descriptors_beside_proxy(c.limit), c.beside) << c.limit;
        const auto parts = descriptor_parts(c.limit);
        EXPECT_EQ(parts.downloads, c.parts.downloads) << c.limit;
        EXPECT_EQ(parts.file_calls, c.parts.file_calls) << c.limit;
        EXPECT_EQ(parts.kept_by_clients, c.parts.kept_by_clients) << c.limit;
        EXPECT_EQ(parts.reserve, c.parts.reserve) << c.limit;
        EXPECT_EQ(parts.downloads + parts.file_calls + parts.kept_by_clients + parts.reserve, c.beside)
            << c.limit;
    }
}

// A limit the program cannot run with is named, with what it needs: the least limit is the first whose
// parts each hold what the program needs of them (one download run, one file call, what the three
// long-lived HTTP clients keep, and the reserve for the web engine and the rest), so one below it
// falls short in some part. The usual desktop limit and an unlimited one run.
TEST(DescriptorLimit, ALimitTooSmallToRunIsNamedWithWhatTheProgramNeeds) {
    EXPECT_EQ(kLeastDescriptorParts.downloads, downloads::kDownloadDescriptors);
    EXPECT_EQ(kLeastDescriptorParts.kept_by_clients, 3 * http::kKeptDescriptors);
    const std::uint64_t least = least_descriptor_limit();
    const auto enough = [](const DescriptorParts& parts) {
        return parts.downloads >= kLeastDescriptorParts.downloads &&
               parts.file_calls >= kLeastDescriptorParts.file_calls &&
               parts.kept_by_clients >= kLeastDescriptorParts.kept_by_clients &&
               parts.reserve >= kLeastDescriptorParts.reserve;
    };
    EXPECT_TRUE(enough(descriptor_parts(least))) << least;
    EXPECT_FALSE(enough(descriptor_parts(least - 1))) << least;
    EXPECT_EQ(least, 217u);

    const auto too_small = [](std::uint64_t limit) {
        return "the descriptor limit " + std::to_string(limit) +
               " is too small to run: the program needs at least 217 (ulimit -n)";
    };
    for (std::uint64_t limit : {0ull, 32ull, 216ull})
        EXPECT_EQ(descriptor_limit_shortage(limit), too_small(limit)) << limit;
    for (std::uint64_t limit : {217ull, 1024ull, static_cast<unsigned long long>(kDescriptorLimitCap),
                                static_cast<unsigned long long>(std::numeric_limits<std::size_t>::max())})
        EXPECT_EQ(descriptor_limit_shortage(limit), std::nullopt) << limit;
}

// What this side counts as left to it is exactly what the proxy's own rule leaves.
TEST(DescriptorAccount, TheProxysShareAndWhatItLeavesMakeTheWholeLimit) {
    for (std::uint64_t limit : {0ull, 16ull, 17ull, 271ull, 272ull, 273ull, 1024ull, 1025ull, 4096ull,
                                20000ull, 65536ull, 1ull << 40}) {
        const std::uint64_t proxy = media::descriptor_share(limit);
        EXPECT_EQ(descriptors_beside_proxy(limit), limit > proxy ? limit - proxy : 0) << limit;
    }
}

TEST(DescriptorAccount, TakesWhatIsFreeAndGetsItBack) {
    DescriptorAccount account(10, "downloads");
    auto first = account.try_take(6);
    ASSERT_TRUE(first);
    EXPECT_EQ(account.held(), 6u);
    EXPECT_FALSE(account.try_take(5));
    auto second = account.try_take(4);
    ASSERT_TRUE(second);
    EXPECT_FALSE(account.try_take(1));
    first.reset();
    EXPECT_EQ(account.held(), 4u);
    // Moved leases give back once.
    DescriptorLease moved = std::move(*second);
    second.reset();
    EXPECT_EQ(account.held(), 4u);
    moved = DescriptorLease();
    EXPECT_EQ(account.held(), 0u);
    // An ask above the capacity asks for all of it.
    auto all = account.try_take(50);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->count(), 10u);
    EXPECT_EQ(account.shortage(), "all 10 descriptors the program keeps for downloads are in use");
}

// The first shortage is logged as a warning, and only the first.
TEST(DescriptorAccount, TheFirstShortageIsLoggedOnce) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
    spdlog::drop(std::string(kDescriptorLogTarget));
    spdlog::register_logger(std::make_shared<spdlog::logger>(std::string(kDescriptorLogTarget), sink));
    {
        DescriptorAccount account(2, "downloads");
        auto held = account.try_take(2);
        EXPECT_FALSE(account.try_take(1));
        EXPECT_FALSE(account.try_take(1));
        account.report_shortage();
    }
    spdlog::drop(std::string(kDescriptorLogTarget));
    auto records = sink->last_formatted();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_NE(records[0].find("[warning] descriptors: all 2 kept for downloads are in use"),
              std::string::npos)
        << records[0];
}

// Below the least limit the start is refused with a line of its own; the program's accounts, whose
// shortages the refusing start meets while it builds its HTTP clients, add nothing to it. From the
// least limit on, a shortage is news again and is logged.
TEST(DescriptorAccount, TheProgramsAccountsSayNothingOfAShortageBelowTheLeastLimit) {
    const std::uint64_t least = least_descriptor_limit();
    for (const std::uint64_t limit : {std::uint64_t{32}, least - 1, least}) {
        SCOPED_TRACE(limit);
        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(8);
        spdlog::drop(std::string(kDescriptorLogTarget));
        spdlog::register_logger(std::make_shared<spdlog::logger>(std::string(kDescriptorLogTarget), sink));
        {
            ProgramDescriptors accounts(descriptor_parts(limit));
            for (DescriptorAccount* account :
                 {&accounts.downloads, &accounts.file_calls, &accounts.kept_by_clients}) {
                auto all = account->try_take(std::numeric_limits<std::size_t>::max());
                EXPECT_FALSE(account->try_take(1));
            }
        }
        spdlog::drop(std::string(kDescriptorLogTarget));
        EXPECT_EQ(sink->last_formatted().size(), limit < least ? 0u : 3u);
    }
}

}  // namespace
}  // namespace zephra_desktop::support
