// The reader of JSON text: into a node tree (document order, repeats and positions kept) or straight
// into a plain tree, with one grammar and one set of error texts.
#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "support/hex.h"
#include "support/json.h"
#include "support/json_internal.h"
#include "support/utf8.h"

namespace zephra_desktop::support::json {

namespace {

constexpr char32_t kReplacementCharacter = 0xFFFD;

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
    while (end - p >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed comparison: bytes of 0x80 and above count as below 0x20 too.
        const __m128i found =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
                         _mm_cmplt_epi8(bytes, space));
        if (const int mask = _mm_movemask_epi8(found); mask != 0)
            return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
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
        if (p == end || *p == '"')
            return p;
        if (end - p < 2)
            return end;
        p += 2;  // a backslash and the character it escapes
    }
}

// Reads into a Node tree (document order, repeats and positions kept) or straight into a Json tree
// (map semantics, a member given twice keeps the later value), with the same grammar and errors.
template <class Out>
class Parser {
    static constexpr bool kTree = std::is_same_v<Out, Node>;

  public:
    Parser(std::string_view text, const ReadOptions& options) : text_(text), options_(options) {}

    std::expected<Out, std::string> run() {
        Out root;
        if (!value(root))
            return std::unexpected(std::move(error_));
        skip_space();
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
        if (unit < 0xD800 || unit > 0xDFFF) {
            append_utf8(out, unit);
            return true;
        }
        if (options_.lone_surrogate_as_replacement) {
            lenient_surrogate(out, unit);
            return true;
        }
        if (unit >= 0xDC00)
            return fail(at_ - 1, "lone leading surrogate in hex escape");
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
        if (unit <= 0xDBFF && text_.size() - at_ >= 6 && text_[at_] == '\\' && text_[at_ + 1] == 'u') {
            std::uint32_t trailing = 0;
            bool digits = true;
            for (std::size_t k = 2; k < 6 && digits; ++k) {
                const int digit = hex_digit_value(text_[at_ + k]);
                digits = digit >= 0;
                trailing = trailing << 4 | static_cast<std::uint32_t>(digits ? digit : 0);
            }
            if (digits && trailing >= 0xDC00 && trailing <= 0xDFFF) {
                at_ += 6;
                append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (trailing - 0xDC00));
                return;
            }
        }
        append_utf8(out, kReplacementCharacter);
    }

    bool string(std::string& out) {
        ++at_;  // the opening quote
        const char* const begin = text_.data();
        const char* const end = begin + text_.size();
        out.reserve(out.size() + static_cast<std::size_t>(closing_quote(begin + at_, end) - (begin + at_)));
        // A run is copied once it meets a byte that needs more than copying; valid multi-byte
        // sequences are checked and stay in the run.
        const char* run = begin + at_;
        const char* p = run;
        while (true) {
            p = plain_run_end(p, end);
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
            out.append(run, static_cast<std::size_t>(p - run));
            at_ = static_cast<std::size_t>(p - begin);
            if (at_end())
                return fail(at_, "EOF while parsing a string");
            const char c = peek();
            if (c == '"') {
                ++at_;
                return true;
            }
            if (c != '\\')
                return fail(at_, "control character (\\u0000-\\u001F) found while parsing a string");
            if (!escape(out))
                return false;
            run = p = begin + at_;
        }
    }

    bool digits() {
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
                if (peek() != '"')
                    return fail(at_, "key must be a string");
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

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    return Parser<Node>(text, {}).run();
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

}  // namespace zephra_desktop::support::json
