/*
 * Bounds how often a crashed page is reloaded, using a deque of reload times as a sliding window
 * of one span. ended and load_again both trim that window through forget_before before they count
 * a reload. stopped_since_ marks the stopped state, and due() reads it. The file also parses a
 * span from text, formats one for logs, and builds the stopped page's HTML with its texts escaped.
 */
#include "platform/page_reloads.h"

#include <charconv>
#include <cstddef>
#include <system_error>

namespace zephra_desktop::platform {

namespace {

constexpr std::chrono::milliseconds kLongestSpan = std::chrono::hours(24);

// Entity-escapes the five characters that matter in HTML text and quoted attributes, so the given
// texts cannot open tags; "a<b" becomes "a&lt;b".
std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

PageReloads::Next PageReloads::ended(Clock::time_point now) {
    // An end while stopped leaves recent_ alone and restarts the wait, which moves due() to one
    // span after this end.
    if (stopped_since_) {
        stopped_since_ = now;
        return Next::Stop;
    }
    forget_before(now);
    // With a limit of 3 and a span of 60 s, after reloads at 0, 10 and 20 s an end at 30 s stops
    // the page. An end at 70 s would first drop the 0 s entry and load again.
    if (recent_.size() >= static_cast<std::size_t>(kPageReloadLimit)) {
        stopped_since_ = now;
        return Next::Stop;
    }
    recent_.push_back(now);
    return Next::LoadAgain;
}

std::optional<PageReloads::Clock::time_point> PageReloads::due() const {
    if (!stopped_since_)
        return std::nullopt;
    return *stopped_since_ + span_;
}

void PageReloads::load_again(Clock::time_point now) {
    // A call on a page that is not stopped adds no reload.
    if (!stopped_since_)
        return;
    stopped_since_.reset();
    forget_before(now);
    recent_.push_back(now);
}

void PageReloads::forget_before(Clock::time_point now) {
    // An entry exactly one span old is dropped too, because the test is >=.
    while (!recent_.empty() && now - recent_.front() >= span_)
        recent_.pop_front();
}

std::optional<std::chrono::milliseconds> page_reload_span_from(std::string_view text) {
    long long ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    // Rejects trailing characters, overflow and values outside 1..86400000. "1500" gives 1500 ms,
    // while "1500ms" or "0" give nothing.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || ms <= 0 ||
        ms > kLongestSpan.count()) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(ms);
}

std::string describe_span(std::chrono::milliseconds span) {
    // 60000 gives "60 s"; 1500 gives "1500 ms".
    if (span.count() % 1000 == 0)
        return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
}

std::string stopped_page_html(const StoppedPageText& text) {
    // Escaped once, since it fills both the title element and the heading.
    const std::string title = escape_html(text.title);
    std::string html = R"html(<!doctype html>
<html lang="zh-CN">
<head>
<meta charset="utf-8">
<title>)html" + title + R"html(</title>
<style>
html, body { margin: 0; height: 100%; background: #141414; color: #e8e8e8; font-family: sans-serif; }
body { display: flex; align-items: center; justify-content: center; }
main { max-width: 32em; padding: 24px; text-align: center; }
h1 { margin: 0 0 12px; font-size: 22px; font-weight: 600; }
p { margin: 0 0 24px; font-size: 15px; line-height: 1.6; color: #b8b8b8; }
button { padding: 8px 28px; border: 0; border-radius: 4px; background: #00c5e8; color: #101010;
  font: inherit; font-size: 15px; cursor: pointer; }
button:focus { outline: 2px solid #ffffff; outline-offset: 2px; }
</style>
</head>
<body>
<main>
<h1>)html" + title + R"html(</h1>
<p>)html" + escape_html(text.message) +
                       R"html(</p>
<button type="button" autofocus onclick="location.reload()">)html" +
                       escape_html(text.button) + R"html(</button>
</main>
</body>
</html>
)html";
    return html;
}

}  // namespace zephra_desktop::platform
