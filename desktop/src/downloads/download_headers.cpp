// Reading Range and headers: the caller's headers checked for sending, a 206 answer's Content-Range,
// a 416's, and the progress the runs report.
#include <charconv>
#include <limits>
#include <system_error>

#include "downloads/download_run.h"

namespace zephra_desktop::downloads {

namespace http = support::http;

namespace {

// Used only to refuse a range whose last byte is the largest 64-bit value, since last + 1 would
// then wrap to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Accepts an optional single leading '+' followed by decimal digits only. Empty text, a lone "+",
// spaces, '-' and values past 64 bits all fail; from_chars reports overflow as an error. For
// example, "+42" gives 42 and "4 2" fails.
bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Only A to Z are folded, so bytes outside the ASCII letters must match exactly.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A missing header and one holding a control byte both come back empty. The range parsers then
// treat either one as a mismatch. Tab is let through.
std::string_view visible_header(const http::ResponseHead& head, std::string_view name) {
    auto value = head.header(name);
    if (!value)
        return {};
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E))
            return {};
    return *value;
}

// An unknown total (0) reports 0 instead of dividing by zero. Nothing clamps the result, so 50 of
// 200 gives 25.0 and 300 of 200 gives 150.0.
double download_percent(std::uint64_t downloaded, std::uint64_t total) {
    if (total == 0)
        return 0.0;
    return static_cast<double>(downloaded) / static_cast<double>(total) * 100.0;
}

// Expects "bytes first-last/complete" where first is the resume offset and last is the final byte
// of the whole. It returns the bytes still to come. With offset 100, "bytes 100-999/1000" gives
// 900. A "*" in place of complete fails the parse.
std::expected<std::uint64_t, std::string> check_resume_range(std::string_view content_range,
                                                             std::uint64_t resume_offset) {
    const auto mismatch = [] { return std::unexpected(std::string(kResumeRangeMismatch)); };
    if (!content_range.starts_with("bytes "))
        return mismatch();
    auto rest = content_range.substr(6);
    auto slash = rest.find('/');
    if (slash == std::string_view::npos)
        return mismatch();
    auto range = rest.substr(0, slash);
    auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return mismatch();
    std::uint64_t first = 0, last = 0, complete = 0;
    if (!parse_u64(range.substr(0, dash), first) || !parse_u64(range.substr(dash + 1), last) ||
        !parse_u64(rest.substr(slash + 1), complete))
        return mismatch();
    // The kMax test keeps last + 1 from overflowing before it is compared with complete.
    if (first != resume_offset || last < first || last == kMax || last + 1 != complete)
        return mismatch();
    return complete - resume_offset;
}

bool range_says_complete(std::string_view content_range, std::uint64_t length) {
    if (!content_range.starts_with("bytes */"))
        return false;
    std::uint64_t complete = 0;
    return parse_u64(content_range.substr(8), complete) && complete == length;
}

// Each name must be a token, and a value may hold tab or bytes from 0x20 up, DEL excepted, so
// bytes above 0x7F pass. One bad entry fails the whole map.
std::expected<http::Headers, std::string> build_download_headers(const HeaderMap& headers) {
    // Framing and connection handling are the client's; the range headers are the run's own.
    http::Headers out;
    for (const auto& [name, value] : headers) {
        if (!http::is_token(name))
            return std::unexpected(std::string("invalid header name: invalid HTTP header name"));
        for (unsigned char c : value)
            if (c != '\t' && (c < 0x20 || c == 0x7F))
                return std::unexpected(std::string("invalid header value: failed to parse header value"));
        const bool reserved = http::is_connection_header(name) || ascii_iequals(name, "Range") ||
                              ascii_iequals(name, "If-Range");
        if (reserved)
            continue;
        // Earlier entries with the same name in any case are dropped first, so the last value
        // wins. For example, "Accept: a" then "accept: b" leaves only "accept: b".
        std::erase_if(out, [&](const auto& entry) { return ascii_iequals(entry.first, name); });
        out.emplace_back(name, value);
    }
    return out;
}

// A completed run reports 100 whatever the counts, which also covers an unknown total of 0.
Json download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total, bool completed) {
    return Json{{"id", id},
                {"progress", completed ? 100.0 : download_percent(downloaded, total)},
                {"bytesDownloaded", downloaded},
                {"bytesTotal", total}};
}

// Holds the same four fields as download_progress, but in this fixed key order in the dumped text.
std::string serialize_download_progress(const std::string& id, std::uint64_t downloaded, std::uint64_t total,
                                        bool completed) {
    support::json::OrderedJson ordered;
    ordered["id"] = id;
    ordered["progress"] = completed ? 100.0 : download_percent(downloaded, total);
    ordered["bytesDownloaded"] = downloaded;
    ordered["bytesTotal"] = total;
    return ordered.dump();
}

}  // namespace zephra_desktop::downloads
