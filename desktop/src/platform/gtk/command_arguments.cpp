#include "platform/gtk/command_arguments.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/utf8.h"

namespace zephra_desktop::platform::gtk {

namespace {

using Json = nlohmann::json;

constexpr char32_t kReplacement = 0xFFFD;

// A byte that ends a run of plain string characters: a quote, a backslash, a control character or
// the start of a multi-byte sequence (which is checked on its own).
bool ends_run(unsigned char c) {
    return c == '"' || c == '\\' || c < 0x20 || c >= 0x80;
}

// The first byte at or after `p` that ends a run, or `end`.
const char* skip_run(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed: bytes of 0x80 and above count as below 0x20 too.
        const __m128i found =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_cmplt_epi8(bytes, space));
        const int mask = _mm_movemask_epi8(found);
        if (mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && !ends_run(static_cast<unsigned char>(*p)))
        ++p;
    return p;
}

// The closing quote of the string whose content starts at `p` (escapes skipped), or `end`.
const char* string_end(const char* p, const char* end) {
    for (;;) {
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            const int mask = _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)));
            if (mask != 0) {
                p += __builtin_ctz(static_cast<unsigned>(mask));
                break;
            }
            p += 16;
        }
#endif
        while (p < end && *p != '"' && *p != '\\')
            ++p;
        if (p >= end || *p == '"')
            return p;
        p += 2;  // a backslash and the character it escapes
        if (p > end)
            return end;
    }
}

// The length of the well-formed UTF-8 sequence at `p`, or 0.
std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
    const unsigned char c = p[0];
    auto tail = [&](std::size_t i) { return p + i < end && (p[i] & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF)
        return tail(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!tail(1) || !tail(2))
            return 0;
        if ((c == 0xE0 && p[1] < 0xA0) || (c == 0xED && p[1] > 0x9F))  // overlong, or a surrogate
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!tail(1) || !tail(2) || !tail(3))
            return 0;
        if ((c == 0xF0 && p[1] < 0x90) || (c == 0xF4 && p[1] > 0x8F))  // overlong, or past U+10FFFF
            return 0;
        return 4;
    }
    return 0;
}

class Reader {
  public:
    Reader(std::string_view text, int max_depth)
        : p_(text.data()), end_(text.data() + text.size()), max_depth_(max_depth) {}

    std::expected<Json, ArgumentsError> document() {
        Json value;
        skip_space();
        if (!read_value(value, 0))
            return std::unexpected(error_);
        skip_space();
        if (p_ != end_)
            return std::unexpected(ArgumentsError::Invalid);
        return value;
    }

  private:
    bool fail(ArgumentsError error = ArgumentsError::Invalid) {
        error_ = error;
        return false;
    }

    void skip_space() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r'))
            ++p_;
    }

    bool literal(std::string_view word) {
        if (static_cast<std::size_t>(end_ - p_) < word.size() ||
            std::memcmp(p_, word.data(), word.size()) != 0)
            return false;
        p_ += word.size();
        return true;
    }

    bool read_value(Json& out, int depth) {
        if (p_ == end_)
            return fail();
        switch (*p_) {
            case '{':
                return read_object(out, depth + 1);
            case '[':
                return read_array(out, depth + 1);
            case '"': {
                std::string text;
                if (!read_string(text))
                    return false;
                out = Json(std::move(text));
                return true;
            }
            case 't':
                out = true;
                return literal("true") || fail();
            case 'f':
                out = false;
                return literal("false") || fail();
            case 'n':
                out = nullptr;
                return literal("null") || fail();
            default:
                return read_number(out);
        }
    }

    bool read_object(Json& out, int depth) {
        if (depth > max_depth_)
            return fail(ArgumentsError::TooDeep);
        ++p_;
        out = Json::object();
        skip_space();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return true;
        }
        for (;;) {
            if (p_ == end_ || *p_ != '"')
                return fail();
            std::string key;
            if (!read_string(key))
                return false;
            skip_space();
            if (p_ == end_ || *p_ != ':')
                return fail();
            ++p_;
            skip_space();
            Json value;
            if (!read_value(value, depth))
                return false;
            out[std::move(key)] = std::move(value);  // a repeated name keeps its last value
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return true;
            }
            return fail();
        }
    }

    bool read_array(Json& out, int depth) {
        if (depth > max_depth_)
            return fail(ArgumentsError::TooDeep);
        ++p_;
        out = Json::array();
        skip_space();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return true;
        }
        for (;;) {
            Json value;
            if (!read_value(value, depth))
                return false;
            out.push_back(std::move(value));
            skip_space();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_space();
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return true;
            }
            return fail();
        }
    }

    bool hex4(char32_t& out) {
        if (end_ - p_ < 4)
            return false;
        char32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[i];
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<char32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<char32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                value |= static_cast<char32_t>(c - 'A' + 10);
            else
                return false;
        }
        p_ += 4;
        out = value;
        return true;
    }

    // After "\u": one code point, a surrogate pair joined, a lone surrogate as U+FFFD.
    bool unicode_escape(std::string& out) {
        char32_t unit = 0;
        if (!hex4(unit))
            return false;
        if (unit >= 0xD800 && unit <= 0xDBFF && end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* mark = p_;
            p_ += 2;
            char32_t low = 0;
            if (!hex4(low))
                return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
                support::append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                return true;
            }
            p_ = mark;  // not a pair: the next escape is read on its own
            support::append_utf8(out, kReplacement);
            return true;
        }
        support::append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? kReplacement : unit);
        return true;
    }

    bool read_string(std::string& out) {
        ++p_;  // the opening quote
        const char* close = string_end(p_, end_);
        if (close == end_)
            return fail();
        // Escapes only shorten the text: this is room enough.
        out.reserve(static_cast<std::size_t>(close - p_));
        for (;;) {
            const char* run = skip_run(p_, end_);
            out.append(p_, static_cast<std::size_t>(run - p_));
            p_ = run;
            if (p_ == end_)
                return fail();
            const auto c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20)
                return fail();
            if (c >= 0x80) {
                const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(p_),
                                                         reinterpret_cast<const unsigned char*>(end_));
                if (length == 0)
                    return fail();
                out.append(p_, length);
                p_ += length;
                continue;
            }
            // A backslash.
            if (end_ - p_ < 2)
                return fail();
            const char escaped = p_[1];
            p_ += 2;
            switch (escaped) {
                case '"':
                case '\\':
                case '/':
                    out.push_back(escaped);
                    break;
                case 'b':
                    out.push_back('\b');
                    break;
                case 'f':
                    out.push_back('\f');
                    break;
                case 'n':
                    out.push_back('\n');
                    break;
                case 'r':
                    out.push_back('\r');
                    break;
                case 't':
                    out.push_back('\t');
                    break;
                case 'u':
                    if (!unicode_escape(out))
                        return fail();
                    break;
                default:
                    return fail();
            }
        }
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }

    // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?; an integer that fits 64 bits stays an integer.
    bool read_number(Json& out) {
        const char* start = p_;
        const char* q = p_;
        if (q < end_ && *q == '-')
            ++q;
        if (q == end_ || !digit(*q))
            return fail();
        if (*q == '0')
            ++q;
        else
            while (q < end_ && digit(*q))
                ++q;
        bool integral = true;
        if (q < end_ && *q == '.') {
            integral = false;
            ++q;
            if (q == end_ || !digit(*q))
                return fail();
            while (q < end_ && digit(*q))
                ++q;
        }
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            integral = false;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-'))
                ++q;
            if (q == end_ || !digit(*q))
                return fail();
            while (q < end_ && digit(*q))
                ++q;
        }
        p_ = q;
        if (integral) {
            if (*start == '-') {
                std::int64_t value = 0;
                if (auto [end, ec] = std::from_chars(start, q, value); ec == std::errc() && end == q) {
                    out = value;
                    return true;
                }
            } else {
                std::uint64_t value = 0;
                if (auto [end, ec] = std::from_chars(start, q, value); ec == std::errc() && end == q) {
                    out = value;
                    return true;
                }
            }
        }
        double value = 0;
        auto [end, ec] = std::from_chars(start, q, value);
        if (end != q)
            return fail();
        if (ec == std::errc::result_out_of_range) {
            // Too small gives zero; too large has no value at all.
            value = std::strtod(std::string(start, q).c_str(), nullptr);
            if (std::isinf(value))
                return fail();
        } else if (ec != std::errc()) {
            return fail();
        }
        out = value;
        return true;
    }

    const char* p_;
    const char* end_;
    int max_depth_;
    ArgumentsError error_ = ArgumentsError::Invalid;
};

}  // namespace

std::expected<nlohmann::json, ArgumentsError> parse_command_arguments(std::string_view text, int max_depth) {
    return Reader(text, max_depth).document();
}

}  // namespace zephra_desktop::platform::gtk
