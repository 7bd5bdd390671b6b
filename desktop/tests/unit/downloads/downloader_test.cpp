// The download engine's pure parts: the resume range check, the headers sent, the progress payload.
#include "downloads/downloader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::downloads {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// check_resume_range accepts a Content-Range only when its first byte is the requested offset and
// last + 1 equals the total. It then answers the bytes still to come: "bytes 100-199/200" at
// offset 100 gives 200 - 100 = 100, and "bytes 0-0/1" at 0 gives 1.
TEST(ResumeRange, Table) {
    struct Case {
        std::string_view header;
        std::uint64_t offset;
        std::optional<std::uint64_t> remaining;
    };
    // Every other case here gives kResumeRangeMismatch: a shifted start, an unknown (*) or absent
    // total, last + 1 not equal to the total, a capital B, two spaces, a missing first number, a
    // non-digit, a last byte equal to the 64-bit maximum, and a number beyond it. A leading plus
    // sign is accepted.
    const Case cases[] = {
        {"bytes 100-199/200", 100, 100},
        {"bytes +100-+199/+200", 100, 100},
        {"bytes 0-0/1", 0, 1},
        {"bytes 101-199/200", 100, std::nullopt},  // starts one byte later
        {"bytes 100-199/*", 100, std::nullopt},
        {"bytes 100-198/200", 100, std::nullopt},  // last + 1 is not the length
        {"bytes 100-99/100", 100, std::nullopt},
        {"Bytes 100-199/200", 100, std::nullopt},
        {"bytes  100-199/200", 100, std::nullopt},
        {"bytes 100-199", 100, std::nullopt},
        {"bytes 100/200", 100, std::nullopt},
        {"bytes -199/200", 100, std::nullopt},
        {"bytes +-199/200", 100, std::nullopt},
        {"bytes 100-1x9/200", 100, std::nullopt},
        {"bytes 100-18446744073709551615/18446744073709551615", 100, std::nullopt},
        {"bytes 100-18446744073709551616/200", 100, std::nullopt},
        {"", 100, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.header));
        auto remaining = check_resume_range(c.header, c.offset);
        if (c.remaining) {
            EXPECT_EQ(remaining.value(), *c.remaining);
        } else {
            ASSERT_FALSE(remaining);
            EXPECT_EQ(remaining.error(), std::string(kResumeRangeMismatch));
        }
    }
    (void)kMax;
}

TEST(ResumeRange, A416SaysCompleteOnlyForTheFilesLength) {
    EXPECT_TRUE(range_says_complete("bytes */500", 500));
    EXPECT_FALSE(range_says_complete("bytes */501", 500));
    EXPECT_FALSE(range_says_complete("bytes */*", 500));
    EXPECT_FALSE(range_says_complete("", 500));
}

// Header names differing only in case collapse to the later one, keeping its spelling and value.
// Transfer-Encoding, Content-Length, Host, Connection, Expect and If-Range are dropped. A tab or a
// high byte is allowed in a value. A space in a name, or CR LF in a value, rejects the whole set.
TEST(DownloadHeaders, CheckedAndFramingLeftToTheClient) {
    auto built = build_download_headers({{"Referer", "a"},
                                         {"X-Token", "1"},
                                         {"x-token", "2"},
                                         {"transfer-encoding", "chunked"},
                                         {"Content-Length", "5"},
                                         {"Host", "h"},
                                         {"Connection", "close"},
                                         {"Expect", "100-continue"},
                                         {"If-Range", "\"x\""},
                                         {"Value", "tab\tand \x80 high"}});
    ASSERT_TRUE(built);
    EXPECT_EQ(*built,
              (support::http::Headers{{"Referer", "a"}, {"x-token", "2"}, {"Value", "tab\tand \x80 high"}}));
    EXPECT_EQ(build_download_headers({{"Bad Name", "a"}}).error(),
              "invalid header name: invalid HTTP header name");
    EXPECT_EQ(build_download_headers({{"A", "line\r\nInjected: 1"}}).error(),
              "invalid header value: failed to parse header value");
    EXPECT_TRUE(build_download_headers({})->empty());
}

// progress is bytesDownloaded / bytesTotal × 100 written as a float, so 50 of 200 gives 25.0. A
// zero total gives 0.0, unless the trailing flag is true, which gives 100.0.
TEST(DownloadProgress, KeysInDeclaredOrder) {
    EXPECT_EQ(serialize_download_progress("a", 50, 200),
              R"({"id":"a","progress":25.0,"bytesDownloaded":50,"bytesTotal":200})");
    EXPECT_EQ(serialize_download_progress("a", 0, 0),
              R"({"id":"a","progress":0.0,"bytesDownloaded":0,"bytesTotal":0})");
    EXPECT_EQ(serialize_download_progress("a", 0, 0, true),
              R"({"id":"a","progress":100.0,"bytesDownloaded":0,"bytesTotal":0})");
}

}  // namespace
}  // namespace zephra_desktop::downloads
