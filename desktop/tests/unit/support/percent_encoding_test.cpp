// Every percent-encoding the program writes, read through the function that writes it, against a
// reference built from the literal list of characters each one keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "downloads/directories.h"
#include "plugins/http_plugin.h"
#include "support/percent_encoding.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::support {
namespace {

using json::Json;

constexpr std::string_view kAlnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The printable ASCII characters (! to ~) but those listed.
std::string printable_except(std::string_view encoded) {
    std::string kept;
    for (char c = '!'; c <= '~'; ++c)
        if (encoded.find(c) == std::string_view::npos)
            kept.push_back(c);
    return kept;
}

// The reference: bytes of `kept` as they are, a space as "+" where asked, every other byte as "%XX".
std::string reference(std::string_view text, std::string_view kept, bool space_as_plus) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != 0 && kept.find(ch) != std::string_view::npos) {
            out.push_back(ch);
        } else if (ch == ' ' && space_as_plus) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
    return out;
}

// All bytes but those listed, in order.
std::string bytes_except(std::string_view left_out, unsigned last = 255) {
    std::string text;
    for (unsigned b = 0; b <= last; ++b)
        if (left_out.find(static_cast<char>(b)) == std::string_view::npos)
            text.push_back(static_cast<char>(b));
    return text;
}

// What a caller writes for `text`, with the fixed text around it that the caller was given too.
std::string inside(const std::string& written, std::string_view before, std::string_view after) {
    EXPECT_TRUE(written.starts_with(before) && written.ends_with(after)) << written;
    if (written.size() < before.size() + after.size())
        return written;
    return written.substr(before.size(), written.size() - before.size() - after.size());
}

url::WebUrl parsed(const std::string& address) {
    auto url = url::parse_web_url(address, false);
    EXPECT_TRUE(url.has_value()) << address;
    return url.value_or(url::WebUrl{});
}

struct Caller {
    std::string_view name;
    std::function<std::string(const std::string&)> encode;
    std::string text;  // every byte the caller does not read as syntax
    std::string kept;
    PercentEncodeSet set;  // the named set that writes the same
    bool space_as_plus = false;
};

// Surrounding C0 controls and spaces are trimmed and tabs and line breaks dropped before a URL is
// read: the URL texts are put between two letters and hold none of the three.
const std::string kUrlDropped = "\t\n\r";

std::vector<Caller> callers() {
    // A file name is checked as UTF-8: its non-ASCII bytes come as whole characters.
    const std::string file_name = bytes_except("/\\", 0x7F) + "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80";
    const std::string file_kept = printable_except("\"#%/<>?`{}\\");
    return {
        {"percent_encode", [](const std::string& text) { return percent_encode(text); }, bytes_except(""),
         std::string(kAlnum) + "-._~", percent_sets::kComponent},
        {"form body",
         [](const std::string& text) {
             const Json headers{{"Content-Type", "application/x-www-form-urlencoded"}};
             auto body = http_plugin::encode_http_body(Json{{"k", text}}, &headers);
             EXPECT_TRUE(body.has_value());
             return inside(body.value_or(""), "k=", "");
         },
         bytes_except(""), std::string(kAlnum) + "*-._", percent_sets::kForm, true},
        {"URL path",
         [](const std::string& text) { return inside(parsed("http://h/a" + text + "z").path, "/a", "z"); },
         bytes_except(kUrlDropped + "/\\?#"), printable_except("\"#<>?`{}"), percent_sets::kUrlPath},
        {"URL query",
         [](const std::string& text) {
             return inside(parsed("http://h/?a" + text + "z").query.value_or(""), "a", "z");
         },
         bytes_except(kUrlDropped + "#"), printable_except("\"#<>'"), percent_sets::kUrlSpecialQuery},
        {"URL fragment",
         [](const std::string& text) {
             return inside(parsed("http://h/#a" + text + "z").fragment.value_or(""), "a", "z");
         },
         bytes_except(kUrlDropped), printable_except("\"<>`"), percent_sets::kUrlFragment},
        {"URL user name",
         [](const std::string& text) {
             return inside(parsed("http://a" + text + "z@h/").href, "http://a", "z@h/");
         },
         bytes_except(kUrlDropped + "/\\?#:"), printable_except("\"#<>?`{}/:;=@[\\]^|"),
         percent_sets::kUrlUserinfo},
        {"file URL segment (URL parser)",
         [](const std::string& text) {
             auto url = url::parse_file_url("file:///a" + text + "z");
             EXPECT_TRUE(url && url->segments.size() == 1) << text;
             return url && url->segments.size() == 1 ? inside(url->segments[0], "a", "z") : std::string();
         },
         bytes_except(kUrlDropped + "/\\?#"), printable_except("\"#<>?`{}"), percent_sets::kUrlPath},
        {"file name in a file URL (POSIX)",
         [](const std::string& text) {
             auto uri = downloads::file_uri_from_text("/a" + text + "z", downloads::PathStyle::Posix);
             EXPECT_TRUE(uri.has_value()) << text;
             return inside(uri.value_or(""), "file:///a", "z");
         },
         file_name, file_kept, percent_sets::kFileUrlSegment},
        {"file name in a file URL (Windows)",
         [](const std::string& text) {
             auto uri = downloads::file_uri_from_text("C:\\a" + text + "z", downloads::PathStyle::Windows);
             EXPECT_TRUE(uri.has_value()) << text;
             return inside(uri.value_or(""), "file:///C:/a", "z");
         },
         file_name, file_kept, percent_sets::kFileUrlSegment},
    };
}

TEST(PercentEncoding, EachCallerKeepsItsOwnSetAndEncodesEveryOtherByte) {
    for (const Caller& caller : callers())
        EXPECT_EQ(caller.encode(caller.text), reference(caller.text, caller.kept, caller.space_as_plus))
            << caller.name;
}

// Every byte, whether the caller can be given it or not (a file name must be UTF-8, a URL has syntax).
TEST(PercentEncoding, EachCallersNamedSetWritesTheSame) {
    const std::string all = bytes_except("");
    for (const Caller& caller : callers()) {
        EXPECT_EQ(caller.set.writes_space_as_plus(), caller.space_as_plus) << caller.name;
        EXPECT_EQ(percent_encode(all, caller.set), reference(all, caller.kept, caller.space_as_plus))
            << caller.name;
        std::string appended = "x";
        append_percent_encoded(appended, all, caller.set);
        EXPECT_EQ(appended, "x" + percent_encode(all, caller.set)) << caller.name;
    }
}

TEST(PercentEncoding, TrickyTextsAsEachCallerWritesThem) {
    struct Case {
        std::string_view caller;
        std::string input;
        std::string output;
    };
    const Case cases[] = {
        {"percent_encode", "a b+c%2F~*", "a%20b%2Bc%252F~%2A"},
        {"percent_encode", std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"form body", "a b+c%2F~*", "a+b%2Bc%252F%7E*"},
        {"form body", "\xE4\xB8\xAD=&", "%E4%B8%AD%3D%26"},
        {"URL path", "b c%2f'{", "b%20c%2f'%7B"},
        {"URL query", "b c'`{", "b%20c%27`{"},
        {"URL fragment", "b c#`'", "b%20c#%60'"},
        {"URL user name", "b c;=", "b%20c%3B%3D"},
        {"file name in a file URL (POSIX)", "b c\\%#\x7F", "b%20c%5C%25%23%7F"},
    };
    const auto all = callers();
    for (const Case& c : cases) {
        const auto caller =
            std::find_if(all.begin(), all.end(), [&](const Caller& each) { return each.name == c.caller; });
        ASSERT_NE(caller, all.end()) << c.caller;
        EXPECT_EQ(caller->encode(c.input), c.output) << c.caller << ": " << c.input;
    }
}

}  // namespace
}  // namespace zephra_desktop::support
