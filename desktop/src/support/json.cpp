/*
 * Reads JSON text either into a Node tree that keeps member order, repeated names and source
 * positions, or straight into a Json value, through one Parser template whose tree-only steps are
 * compiled in with if constexpr. In a node, a number literal is kept as text. It is classified on
 * demand into unsigned, signed or floating point by classify, which to_json, describe and the
 * read_* helpers share. Errors carry a line and column: parse errors from the parser's position,
 * type errors from a node's start, and missing fields from the object's end. Record::open checks
 * an object's member names once; find and required then look members up by name.
 */
#include "support/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/expected.h"
#include "support/hex.h"
#include "support/utf8.h"

namespace zephra_desktop::support::json {

namespace {

// Written in place of a lone surrogate escape when ReadOptions asks for it.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// A number literal as the readers see it: an integer that fits 64 bits, or a floating point.
struct Number {
    // Only the value field matching kind has meaning; the other two stay zero.
    enum class Kind { Unsigned, Signed, Float } kind = Kind::Float;
    std::uint64_t unsigned_value = 0;
    std::int64_t signed_value = 0;
    double float_value = 0;
};

// Converts a grammatical number literal to a double without regard to the locale. Gives false
// when its magnitude is beyond the double range; one too small to represent becomes zero.
bool literal_to_double(std::string_view literal, double& out) {
    // from_chars follows the C grammar whatever the global locale. A literal such as 1e400 comes
    // back as result_out_of_range.
    auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), out);
    if (ec == std::errc())
        return std::isfinite(out);
    if (ec != std::errc::result_out_of_range)
        return false;
    // Out of range: decide between overflow and underflow by the decimal magnitude.
    std::string_view digits = literal;
    bool negative = !digits.empty() && digits.front() == '-';
    if (negative)
        digits.remove_prefix(1);
    long long exponent = 0;
    if (auto e = digits.find_first_of("eE"); e != std::string_view::npos) {
        std::string_view exp_text = digits.substr(e + 1);
        bool exp_negative = !exp_text.empty() && exp_text.front() == '-';
        if (!exp_text.empty() && (exp_text.front() == '-' || exp_text.front() == '+'))
            exp_text.remove_prefix(1);
        for (char c : exp_text) {
            // Exponent digits accumulate with a ceiling of one billion, so an exponent of any
            // length cannot overflow the long long.
            exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
        }
        if (exp_negative)
            exponent = -exponent;
        digits = digits.substr(0, e);
    }
    // Position of the first significant digit relative to the decimal point.
    auto point = digits.find('.');
    std::string_view whole = digits.substr(0, point);
    std::string_view fraction =
        point == std::string_view::npos ? std::string_view{} : digits.substr(point + 1);
    // With a nonzero whole part, the magnitude is the count of its digits from the first nonzero
    // one: 123.4 gives 3. Otherwise it is minus the zeros before the fraction's first nonzero
    // digit: 0.001 gives -2.
    long long magnitude;
    auto first_whole = whole.find_first_not_of('0');
    if (first_whole != std::string_view::npos) {
        magnitude = static_cast<long long>(whole.size() - first_whole);
    } else {
        auto first_fraction = fraction.find_first_not_of('0');
        if (first_fraction == std::string_view::npos) {
            // Every digit is zero, so any exponent still gives zero, signed as written.
            out = negative ? -0.0 : 0.0;
            return true;
        }
        magnitude = -static_cast<long long>(first_fraction);
    }
    // A positive total means the value is too large: 5e400 gives 1 + 400. Otherwise it
    // underflowed: 5e-400 gives 1 - 400 and becomes zero with the literal's sign.
    if (magnitude + exponent > 0)
        return false;
    out = negative ? -0.0 : 0.0;
    return true;
}

Number classify(std::string_view literal) {
    Number n;
    // Only literals with no point and no exponent can be integers, so 1.0 and 1e2 are always
    // floats.
    if (literal.find_first_of(".eE") == std::string_view::npos) {
        bool negative = !literal.empty() && literal.front() == '-';
        std::string_view digits = negative ? literal.substr(1) : literal;
        std::uint64_t magnitude = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
        // A magnitude above 2^64 - 1 fails here and falls through to the float path.
        if (ec == std::errc() && end == digits.data() + digits.size()) {
            if (!negative) {
                n.kind = Number::Kind::Unsigned;
                n.unsigned_value = magnitude;
                return n;
            }
            // 2^63 is the one negative magnitude whose positive form does not fit in int64, so it
            // maps directly to the minimum.
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            // "-0" reads as the floating point -0.0, as does a negative integer beyond 64 bits.
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                n.kind = Number::Kind::Signed;
                n.signed_value = magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                            : -static_cast<std::int64_t>(magnitude);
                return n;
            }
        }
    }
    n.kind = Number::Kind::Float;
    if (!literal_to_double(literal, n.float_value)) {
        // Beyond the double range, the value is an infinity with the literal's sign. The parser
        // turns that into an out-of-range error.
        n.float_value = literal.front() == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return n;
}

// A double as type errors show it: shortest form without exponent, always with a decimal point.
std::string format_float(double value) {
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // Fixed notation of a large double can run to over 300 digits, hence the buffer size. On
    // failure the text stays empty.
    char buffer[400];
    // With no precision given, to_chars writes the shortest digits that read back to the same
    // double: 2.5 gives "2.5", while 3.0 gives "3", which becomes "3.0" below.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (text.find('.') == std::string::npos)
        text += ".0";
    return text;
}

// A string shown in quotes with control characters, quotes and backslashes escaped.
std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\u{";
                    if (static_cast<unsigned char>(c) >= 0x10)
                        out.push_back(kHex[static_cast<unsigned char>(c) >> 4]);
                    out.push_back(kHex[c & 0x0F]);
                    out += "}";
                } else {
                    out.push_back(c);
                }
        }
    }
    out += "\"";
    return out;
}

std::string with_position(std::string_view message, std::size_t line, std::size_t column) {
    std::string out(message);
    if (line == 0)
        return out;
    out += " at line ";
    out += std::to_string(line);
    out += " column ";
    out += std::to_string(column);
    return out;
}

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or `none` when empty.
std::string expected_one_of(std::initializer_list<std::string_view> names, std::string_view none) {
    if (names.size() == 0)
        return std::string(none);
    // One name gives "expected `a`", two are joined by "or", and three or more are listed after
    // "expected one of", separated by commas.
    std::string out = names.size() > 2 ? "expected one of " : "expected ";
    std::size_t i = 0;
    for (std::string_view name : names) {
        if (i > 0)
            out += names.size() == 2 ? " or " : ", ";
        out += "`";
        out += name;
        out += "`";
        ++i;
    }
    return out;
}

// Strings, the bulk of any large text, are read with a vector scan: a first pass finds the closing
// quote so the value gets its final size at once, and runs of bytes that need no decoding are
// copied whole, so a long string costs about what copying it costs.

// The first byte at or after `p` that is a quote, a backslash, a control character or not ASCII
// (a sequence that is checked on its own), or `end`.
const char* plain_run_end(const char* p, const char* end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Blocks are loaded only while 16 bytes remain, so no load reads past `end`. The byte loop
    // below handles the tail.
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed comparison: bytes of 0x80 and above count as below 0x20 too.
        const __m128i found =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_cmplt_epi8(bytes, space));
        // The lowest set bit of the mask belongs to the first matching byte in memory, so counting
        // trailing zeros gives its offset.
        if (const int mask = _mm_movemask_epi8(found); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        // Bytes of 0x80 and above stop the run too: the caller checks the UTF-8 sequence on its
        // own and then resumes.
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80)
            return p;
        ++p;
    }
    return p;
}

// The closing quote of the string whose content starts at `p` (an escaped character skipped), or
// `end`: escapes only shorten a string, so its value takes at most that many bytes.
const char* closing_quote(const char* p, const char* end) {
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
        // Only a quote or `end` finishes the scan. A backslash makes the loop skip it together
        // with the character it escapes.
        if (p == end || *p == '"')
            return p;
        // A backslash as the last byte leaves the string unclosed, so `end` is returned.
        if (end - p < 2)
            return end;
        p += 2;  // a backslash and the character it escapes
    }
}

// Reads into a Node tree (document order, repeats and positions kept) or straight into a Json tree
// (map semantics, a member given twice keeps the later value), with the same grammar and errors.
template <class Out>
class Parser {
    // Tree-only work, such as recording positions and keeping literal text, is compiled in only
    // when reading into Node.
    static constexpr bool kTree = std::is_same_v<Out, Node>;

  public:
    Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

    std::expected<Out, std::string> run() {
        Out root;
        if (!value(root))
            return std::unexpected(std::move(error_));
        skip_space();
        // After the single top-level value, only whitespace may remain.
        if (at_ < text_.size()) {
            fail(at_, "trailing characters");
            return std::unexpected(std::move(error_));
        }
        return root;
    }

    // Whether the error was the nesting limit.
    bool too_deep() const { return too_deep_; }

  private:
    // Positions follow the usual convention: the line and 1-based byte column of the offending
    // character, or of the last character when the text ended early (column 0 for empty text).
    bool fail(std::size_t index, std::string_view problem) {
        std::size_t k = std::min(index + 1, text_.size());
        std::string_view before = text_.substr(0, k);
        auto newline = before.rfind('\n');
        std::size_t start_of_line = newline == std::string_view::npos ? 0 : newline + 1;
        std::size_t line =
            1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + start_of_line, '\n'));
        error_ = with_position(problem, line, k - start_of_line);
        return false;
    }

    bool at_end() const { return at_ >= text_.size(); }
    char peek() const { return text_[at_]; }

    // Only space, tab, CR and LF are skipped. Strings cannot hold a raw newline, so this is the
    // only place where line_ and line_start_ advance.
    void skip_space() {
        while (at_ < text_.size()) {
            char c = text_[at_];
            if (c == '\n') {
                ++line_;
                line_start_ = at_ + 1;
            } else if (c != ' ' && c != '\t' && c != '\r') {
                return;
            }
            ++at_;
        }
    }

    bool value(Out& out) {
        skip_space();
        if (at_end())
            return fail(at_, "EOF while parsing a value");
        if constexpr (kTree) {
            // The start column is 1-based. The end column set after parsing is at_ - line_start_,
            // which is the 1-based column of the value's last character: "true" starting at column
            // 1 ends at column 4.
            out.line = line_;
            out.column = at_ - line_start_ + 1;
        }
        bool ok;
        switch (peek()) {
            case 'n':
                if constexpr (kTree)
                    out.kind = Node::Kind::Null;
                else
                    out = nullptr;
                ok = word("null");
                break;
            case 't':
            case 'f': {
                const bool truth = peek() == 't';
                if constexpr (kTree) {
                    out.kind = Node::Kind::Bool;
                    out.boolean = truth;
                } else {
                    out = truth;
                }
                ok = word(truth ? "true" : "false");
                break;
            }
            case '"':
                if constexpr (kTree) {
                    out.kind = Node::Kind::String;
                    ok = string(out.text);
                } else {
                    out = std::string();
                    // The string is decoded straight into the Json's own storage, with no copy
                    // afterwards.
                    ok = string(out.template get_ref<std::string&>());
                }
                break;
            case '[':
                if constexpr (kTree)
                    out.kind = Node::Kind::Array;
                else
                    out = Json::array();
                ok = array(out);
                break;
            case '{':
                if constexpr (kTree)
                    out.kind = Node::Kind::Object;
                else
                    out = Json::object();
                ok = object(out);
                break;
            default:
                // A number starts with '-' or a digit. A leading '+' or '.' falls to "expected
                // value".
                if (peek() == '-' || is_ascii_digit(peek())) {
                    if constexpr (kTree)
                        out.kind = Node::Kind::Number;
                    ok = number(out);
                } else {
                    ok = fail(at_, "expected value");
                }
        }
        if (!ok)
            return false;
        if constexpr (kTree) {
            out.end_line = line_;
            out.end_column = at_ - line_start_;
        }
        return true;
    }

    bool word(std::string_view expected) {
        // The first letter already matched in value's switch, so the check starts at the second.
        // "nul" at the end of the text fails at the text's end with EOF.
        for (std::size_t k = 1; k < expected.size(); ++k) {
            if (at_ + k >= text_.size())
                return fail(text_.size(), "EOF while parsing a value");
            if (text_[at_ + k] != expected[k])
                return fail(at_ + k, "expected ident");
        }
        at_ += expected.size();
        return true;
    }

    bool hex4(std::uint32_t& out) {
        // Fewer than four characters left is reported as the text ending inside the string.
        if (text_.size() - at_ < 4)
            return fail(text_.size(), "EOF while parsing a string");
        out = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            int digit = hex_digit_value(text_[at_ + k]);
            if (digit < 0)
                return fail(at_ + k, "invalid escape");
            out = out << 4 | static_cast<std::uint32_t>(digit);
        }
        at_ += 4;
        return true;
    }

    bool escape(std::string& out) {
        ++at_;  // the backslash
        if (at_end())
            return fail(at_, "EOF while parsing a string");
        char c = peek();
        ++at_;
        switch (c) {
            case '"':
                out.push_back('"');
                return true;
            case '\\':
                out.push_back('\\');
                return true;
            case '/':
                out.push_back('/');
                return true;
            case 'b':
                out.push_back('\b');
                return true;
            case 'f':
                out.push_back('\f');
                return true;
            case 'n':
                out.push_back('\n');
                return true;
            case 'r':
                out.push_back('\r');
                return true;
            case 't':
                out.push_back('\t');
                return true;
            case 'u':
                break;
            default:
                return fail(at_ - 1, "invalid escape");
        }
        std::uint32_t unit;
        if (!hex4(unit))
            return false;
        // Outside the surrogate range, the unit is a code point of its own.
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
            return true;
        }
        if (options_.lone_surrogate_as_replacement) {
            lenient_surrogate(out, unit);
            return true;
        }
        // A trailing surrogate with no leading one before it fails here.
        if (unit >= 0xDC00)
            return fail(at_ - 1, "lone leading surrogate in hex escape");
        // A leading surrogate must be followed at once by a backslash and 'u'. Anything else there
        // fails.
        for (char expected : {'\\', 'u'}) {
            if (at_end())
                return fail(at_, "EOF while parsing a string");
            if (peek() != expected)
                return fail(at_, "unexpected end of hex escape");
            ++at_;
        }
        std::uint32_t trailing;
        if (!hex4(trailing))
            return false;
        if (trailing < 0xDC00 || trailing > 0xDFFF)
            return fail(at_ - 1, "lone leading surrogate in hex escape");
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
        return true;
    }

    // After a surrogate escape, when lone ones are read as U+FFFD: a leading surrogate joins the
    // trailing one escaped right after it; any other escape that follows is read on its own.
    void lenient_surrogate(std::string& out, std::uint32_t unit) {
        // The next six characters are only looked at. Unless they escape a trailing surrogate they
        // stay in place, and string's loop then reads them as an escape of their own.
        if (unit <= 0xDBFF && text_.size() - at_ >= 6 && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
            std::uint32_t trailing = 0;
            bool digits = true;
            for (std::size_t k = 2; k < 6 && digits; ++k) {
                const int digit = hex_digit_value(text_[at_ + k]);
                digits = digit >= 0;
                // A non-hex character ends the loop and adds zero. `digits` then rules the pair
                // out.
                trailing = trailing << 4 | static_cast<std::uint32_t>(digits ? digit : 0);
            }
            if (digits && trailing >= 0xDC00 && trailing <= 0xDFFF) {
                at_ += 6;
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
                return;
            }
        }
        // A trailing surrogate alone, or a leading one without its pair, becomes U+FFFD.
        append_utf8(out, kReplacementCharacter);
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        // The raw bytes up to the closing quote bound the decoded size, since escapes only shrink,
        // so one reservation covers the whole value.
        out.reserve(out.size() + static_cast<std::size_t>(closing_quote(begin + at_, end) - (begin + at_)));
        // A run is copied once it meets a byte that needs more than copying; valid multi-byte
        // sequences are checked and stay in the run.
        const char* run = begin + at_;
        const char* p = run;
        while (true) {
            p = plain_run_end(p, end);
            // A byte of 0x80 or above starts a multi-byte sequence. A valid one stays in the
            // current run; an invalid one fails at its first byte.
            if (p < end && static_cast<unsigned char>(*p) >= 0x80) {
                const std::size_t length =
                    utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)));
                if (length == 0) {
                    at_ = static_cast<std::size_t>(p - begin);
                    return fail(at_, "invalid unicode code point");
                }
                p += length;
                continue;
            }
            // The run of bytes that needed no decoding is copied before the byte that stopped it
            // is handled.
            out.append(run, static_cast<std::size_t>(p - run));
            at_ = static_cast<std::size_t>(p - begin);
            if (at_end())
                return fail(at_, "EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            // Any other stop here is a byte below 0x20, the remaining reason plain_run_end stops.
            if (c != '\\')
                return fail(at_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape(out))
                return false;
            // A new run starts right after the escape's last character.
            run = p = begin + at_;
        }
    }

    bool digits() {
        // At least one digit is required. A lone '-' or a '.' with nothing after it fails.
        if (at_end())
            return fail(at_, "EOF while parsing a value");
        if (!is_ascii_digit(peek()))
            return fail(at_, "invalid number");
        while (!at_end() && is_ascii_digit(peek()))
            ++at_;
        return true;
    }

    bool number(Out& out) {
        std::size_t start = at_;
        if (peek() == '-')
            ++at_;
        if (at_end())
            return fail(at_, "EOF while parsing a value");
        // A leading zero may not be followed by more digits: "012" fails at the 1, while "0.5" and
        // "0e1" are accepted.
        if (peek() == '0') {
            ++at_;
            if (!at_end() && is_ascii_digit(peek()))
                return fail(at_, "invalid number");
        } else if (!digits()) {
            return false;
        }
        if (!at_end() && peek() == '.') {
            ++at_;
            if (!digits())
                return false;
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            ++at_;
            if (!at_end() && (peek() == '+' || peek() == '-'))
                ++at_;
            if (!digits())
                return false;
        }
        const std::string_view literal = text_.substr(start, at_ - start);
        if constexpr (!kTree) {
            // Reading into Json with this option, "-0" gives the integer 0. Otherwise classify
            // makes it the float -0.0.
            if (options_.negative_zero_as_integer && literal == "-0") {
                out = std::int64_t{0};
                return true;
            }
        }
        const Number n = classify(literal);
        // A literal beyond the double range reads as an infinity.
        if (n.kind == Number::Kind::Float && !std::isfinite(n.float_value))
            return fail(start, "number out of range");
        if constexpr (kTree) {
            // A node keeps the literal's text, so no rounding happens until a reader asks for a
            // type.
            out.text.assign(literal);
        } else if (n.kind == Number::Kind::Unsigned) {
            out = n.unsigned_value;
        } else if (n.kind == Number::Kind::Signed) {
            out = n.signed_value;
        } else {
            out = n.float_value;
        }
        return true;
    }

    bool enter() {
        // depth_ counts the arrays and objects open. Going past max_depth fails before the bracket
        // is consumed, and too_deep_ lets parse_value report that cause.
        if (++depth_ > options_.max_depth) {
            too_deep_ = true;
            return fail(at_, "recursion limit exceeded");
        }
        ++at_;
        return true;
    }

    bool array(Out& out) {
        if (!enter())
            return false;
        skip_space();
        if (at_end())
            return fail(at_, "EOF while parsing a list");
        if (peek() != ']') {
            auto& items = items_of(out);
            while (true) {
                // Each element is built in place at the back and filled by value, so nothing is
                // copied afterwards.
                items.emplace_back();
                if (!value(items.back()))
                    return false;
                skip_space();
                if (at_end())
                    return fail(at_, "EOF while parsing a list");
                if (peek() == ']')
                    break;
                if (peek() != ',')
                    return fail(at_, "expected `,` or `]`");
                ++at_;
                skip_space();
                // A comma followed by the closing bracket is a trailing comma. Any other character
                // is read as the next value, so an end of text here fails there.
                if (!at_end() && peek() == ']')
                    return fail(at_, "trailing comma");
            }
        }
        ++at_;
        --depth_;
        return true;
    }

    bool object(Out& out) {
        if (!enter())
            return false;
        skip_space();
        if (at_end())
            return fail(at_, "EOF while parsing an object");
        if (peek() != '}') {
            std::string name;
            while (true) {
                // The end of text was checked before the first member and after each comma, so
                // peek has a character to read.
                if (peek() != '"')
                    return fail(at_, "key must be a string");
                // The name was moved into the previous slot, and clearing it gives a known empty
                // string to decode into.
                name.clear();
                if (!string(name))
                    return false;
                skip_space();
                if (at_end())
                    return fail(at_, "EOF while parsing an object");
                if (peek() != ':')
                    return fail(at_, "expected `:`");
                ++at_;
                if (!value(member_slot(out, std::move(name))))
                    return false;
                skip_space();
                if (at_end())
                    return fail(at_, "EOF while parsing an object");
                if (peek() == '}')
                    break;
                if (peek() != ',')
                    return fail(at_, "expected `,` or `}`");
                ++at_;
                skip_space();
                if (at_end())
                    return fail(at_, "EOF while parsing a value");
                // A comma followed by the closing brace is refused as a trailing comma.
                if (peek() == '}')
                    return fail(at_, "trailing comma");
            }
        }
        ++at_;
        --depth_;
        return true;
    }

    static auto& items_of(Out& out) {
        if constexpr (kTree)
            return out.items;
        else
            return out.template get_ref<Json::array_t&>();
    }

    // Where the next member's value goes: a new member of the node, or the map's entry for the name
    // (a name given again is read over the earlier value, so the later one is kept).
    static Out& member_slot(Out& out, std::string&& name) {
        if constexpr (kTree)
            return out.members.emplace_back(std::move(name), Node{}).second;
        else
            return out.template get_ref<Json::object_t&>().try_emplace(std::move(name)).first->second;
    }

    std::string_view text_;
    ReadOptions options_;
    std::size_t at_ = 0;
    std::size_t line_ = 1;
    std::size_t line_start_ = 0;
    int depth_ = 0;
    bool too_deep_ = false;
    std::string error_;
};

// Floats, even 1.0, are a type error. Negative integers and values above T's maximum are an
// invalid value naming the integer: 70000 read as u16 gives "invalid value: integer `70000`,
// expected u16".
template <class T>
std::expected<T, std::string> read_unsigned(const Node& node, std::string_view name) {
    if (node.kind != Node::Kind::Number)
        return std::unexpected(invalid_type(node, name));
    Number n = classify(node.text);
    if (n.kind == Number::Kind::Float)
        return std::unexpected(invalid_type(node, name));
    if (n.kind == Number::Kind::Signed || n.unsigned_value > std::numeric_limits<T>::max()) {
        std::string value = n.kind == Number::Kind::Signed ? std::to_string(n.signed_value)
                                                           : std::to_string(n.unsigned_value);
        return std::unexpected(
            error_at(node, "invalid value: integer `" + value + "`, expected " + std::string(name)));
    }
    return static_cast<T>(n.unsigned_value);
}

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    // Default options are used, so lone surrogates and nesting follow ReadOptions' defaults.
    return Parser<Node>(text, {}).run();
}

Json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return node.boolean;
        case Node::Kind::String:
            return node.text;
        case Node::Kind::Number: {
            Number n = classify(node.text);
            if (n.kind == Number::Kind::Unsigned)
                return n.unsigned_value;
            if (n.kind == Number::Kind::Signed)
                return n.signed_value;
            return n.float_value;
        }
        case Node::Kind::Array: {
            Json out = Json::array();
            for (const Node& item : node.items)
                out.push_back(to_json(item));
            return out;
        }
        case Node::Kind::Object: {
            Json out = Json::object();
            for (const auto& [name, value] : node.members)
                out[name] = to_json(value);
            return out;
        }
    }
    return nullptr;
}

std::expected<Json, std::string> parse_value(std::string_view text) {
    return Parser<Json>(text, {}).run();
}

std::expected<Json, ReadError> parse_value(std::string_view text, const ReadOptions& options) {
    Parser<Json> parser(text, options);
    auto value = parser.run();
    if (!value)
        return std::unexpected(ReadError{parser.too_deep(), std::move(value.error())});
    return std::move(*value);
}

Node from_json(const Json& value) {
    Node node;
    // Positions of zero tell with_position to leave them out of any error about this node.
    node.line = node.column = node.end_line = node.end_column = 0;
    switch (value.type()) {
        case Json::value_t::boolean:
            node.kind = Node::Kind::Bool;
            node.boolean = value.get<bool>();
            break;
        case Json::value_t::string:
            node.kind = Node::Kind::String;
            node.text = value.get_ref<const std::string&>();
            break;
        case Json::value_t::number_float:
            // Not a JSON number (nlohmann writes it as null).
            if (!std::isfinite(value.get<double>()))
                break;
            [[fallthrough]];
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            // nlohmann writes a float with a decimal point or exponent, so it stays a float here.
            node.kind = Node::Kind::Number;
            // The dumped text reads back through classify: an integer stays an integer, and a
            // float keeps its point or exponent, so it stays a float.
            node.text = value.dump();
            break;
        case Json::value_t::array:
            node.kind = Node::Kind::Array;
            for (const Json& item : value)
                node.items.push_back(from_json(item));
            break;
        case Json::value_t::object:
            node.kind = Node::Kind::Object;
            // Members follow the Json object's own iteration order, not the order of any source
            // text.
            for (const auto& [name, member] : value.items())
                node.members.emplace_back(name, from_json(member));
            break;
        default:
            node.kind = Node::Kind::Null;
    }
    return node;
}

std::string error_at(const Node& node, std::string_view message) {
    return with_position(message, node.line, node.column);
}

std::string describe(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return "null";
        case Node::Kind::Bool:
            return node.boolean ? "boolean `true`" : "boolean `false`";
        case Node::Kind::String:
            return "string " + quote(node.text);
        case Node::Kind::Array:
            return "sequence";
        case Node::Kind::Object:
            return "map";
        case Node::Kind::Number: {
            Number n = classify(node.text);
            if (n.kind == Number::Kind::Unsigned)
                return "integer `" + std::to_string(n.unsigned_value) + "`";
            if (n.kind == Number::Kind::Signed)
                return "integer `" + std::to_string(n.signed_value) + "`";
            // Example: 1.5 shows as "floating point `1.5`", and 3 stored as a float shows as
            // "floating point `3.0`".
            return "floating point `" + format_float(n.float_value) + "`";
        }
    }
    return "null";
}

std::string invalid_type(const Node& node, std::string_view expected) {
    return error_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

std::expected<bool, std::string> read_bool(const Node& node) {
    if (node.kind != Node::Kind::Bool)
        return std::unexpected(invalid_type(node, "a boolean"));
    return node.boolean;
}

std::expected<std::string, std::string> read_string(const Node& node) {
    if (node.kind != Node::Kind::String)
        return std::unexpected(invalid_type(node, "a string"));
    return node.text;
}

std::expected<std::uint16_t, std::string> read_u16(const Node& node) {
    return read_unsigned<std::uint16_t>(node, "u16");
}
std::expected<std::uint32_t, std::string> read_u32(const Node& node) {
    return read_unsigned<std::uint32_t>(node, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const Node& node) {
    return read_unsigned<std::uint64_t>(node, "u64");
}

std::expected<std::int64_t, std::string> read_i64(const Node& node) {
    if (node.kind != Node::Kind::Number)
        return std::unexpected(invalid_type(node, "i64"));
    Number n = classify(node.text);
    if (n.kind == Number::Kind::Float)
        return std::unexpected(invalid_type(node, "i64"));
    if (n.kind == Number::Kind::Signed)
        return n.signed_value;
    // The largest int64 is 2^63 - 1, so a larger unsigned value is an invalid value rather than a
    // type error.
    if (n.unsigned_value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::unexpected(error_at(
            node, "invalid value: integer `" + std::to_string(n.unsigned_value) + "`, expected i64"));
    }
    return static_cast<std::int64_t>(n.unsigned_value);
}

std::expected<double, std::string> read_f64(const Node& node) {
    if (node.kind != Node::Kind::Number)
        return std::unexpected(invalid_type(node, "f64"));
    Number n = classify(node.text);
    // Integers are accepted and converted. Above 2^53, a double cannot hold every integer, so the
    // result may be rounded.
    if (n.kind == Number::Kind::Unsigned)
        return static_cast<double>(n.unsigned_value);
    if (n.kind == Number::Kind::Signed)
        return static_cast<double>(n.signed_value);
    return n.float_value;
}

std::expected<std::size_t, std::string> read_enum(const Node& node,
                                                  std::initializer_list<std::string_view> variants) {
    auto index_of = [&](const std::string& name, const Node& at) -> std::expected<std::size_t, std::string> {
        // The result is the variant's position in the list given, compared byte for byte.
        auto found = std::find(variants.begin(), variants.end(), name);
        if (found != variants.end())
            return static_cast<std::size_t>(found - variants.begin());
        return std::unexpected(error_at(
            at, "unknown variant `" + name + "`, " + expected_one_of(variants, "there are no variants")));
    };
    if (node.kind == Node::Kind::String)
        return index_of(node.text, node);
    // The object form must hold exactly one member, whose name is the variant and whose value is
    // null, as in {"A": null}.
    if (node.kind == Node::Kind::Object) {
        if (node.members.size() != 1) {
            return std::unexpected(error_at(node, "invalid value: map, expected map with a single key"));
        }
        const auto& [name, value] = node.members.front();
        VELUNE_ASSIGN_OR_RETURN(auto index, index_of(name, value));
        if (value.kind != Node::Kind::Null)
            return std::unexpected(invalid_type(value, "unit"));
        return index;
    }
    return std::unexpected(invalid_type(node, "string or map"));
}

std::expected<Record, std::string> Record::open(const Node& node, std::string_view expected,
                                                std::initializer_list<std::string_view> fields,
                                                Unknown unknown) {
    if (node.kind != Node::Kind::Object)
        return std::unexpected(invalid_type(node, expected));
    const auto& members = node.members;
    for (std::size_t i = 0; i < members.size(); ++i) {
        const auto& [name, value] = members[i];
        // A name not in `fields` is refused or skipped according to `unknown`. A skipped name is
        // never checked for repeats.
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
            if (unknown == Unknown::Refuse) {
                return std::unexpected(error_at(value, "unknown field `" + name + "`, " +
                                                           expected_one_of(fields, "there are no fields")));
            }
            continue;
        }
        // A known name is a duplicate when any member before it has the same name. The scan needs
        // no extra storage.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].first == name)
                return std::unexpected(error_at(value, "duplicate field `" + name + "`"));
        }
    }
    // The record holds a pointer to `node`, so the node must outlive the record.
    return Record(&node);
}

const Node* Record::find(std::string_view name) const {
    // The first member with the name wins. open has already refused repeats of the expected
    // fields.
    for (const auto& [member, value] : node_->members) {
        if (member == name)
            return &value;
    }
    return nullptr;
}

std::expected<const Node*, std::string> Record::required(std::string_view name) const {
    if (const Node* value = find(name))
        return value;
    // The position is the object's end, the column of its closing brace, because there is no
    // member to point at.
    return std::unexpected(
        with_position("missing field `" + std::string(name) + "`", node_->end_line, node_->end_column));
}

std::string dump(const Json& value) {
    // An indent of -1 writes compact output. Invalid UTF-8 in strings is replaced with U+FFFD
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace zephra_desktop::support::json
