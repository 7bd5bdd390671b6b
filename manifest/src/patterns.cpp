/*
 * Implements the two matchers the permission checks use. Glob is a compiled shell-style pattern of
 * literals, '?', '*', bracket classes and backslash escapes. UrlPattern fixes scheme, host and
 * port exactly and matches path, query and fragment with one Glob each. Glob::compile turns the
 * text into tokens once, and matches walks them against a subject, backtracking to the last star.
 * UrlPattern::compile parses the pattern as a URL and refuses syntax it cannot honour. Its matches
 * accepts a parsed Url or text, which it parses first.
 */
#include "manifest/patterns.h"

#include <fmt/format.h>

namespace zephra_desktop::manifest {

std::expected<Glob, std::string> Glob::compile(std::string_view text) {
    Glob glob;
    glob.text_ = std::string(text);
    for (std::size_t i = 0; i < text.size(); ++i) {
        Token token;
        const char c = text[i];
        if (c == '*') {
            // Consecutive stars mean the same as one.
            if (!glob.tokens_.empty() && glob.tokens_.back().kind == Token::Kind::AnyRun)
                continue;
            token.kind = Token::Kind::AnyRun;
        } else if (c == '?') {
            token.kind = Token::Kind::AnyOne;
        } else if (c == '\\') {
            // A trailing backslash has nothing to escape and is an error. Otherwise the next
            // character becomes a literal, so "\*" matches only a star.
            if (i + 1 == text.size())
                return std::unexpected(fmt::format("dangling escape in pattern `{}`", text));
            token.literal = text[++i];
        } else if (c == '[') {
            // A ']' directly after '[' or '[!' is a member, not the end: "[]a]" holds ']' and 'a'.
            // A '-' forms a range unless the closing ']' follows it, so "[a-]" holds 'a' and '-'.
            token.kind = Token::Kind::Class;
            std::size_t j = i + 1;
            if (j < text.size() && (text[j] == '!' || text[j] == '^')) {
                token.negated = true;
                ++j;
            }
            bool closed = false;
            bool first = true;
            while (j < text.size()) {
                char lo = text[j];
                if (lo == ']' && !first) {
                    closed = true;
                    break;
                }
                first = false;
                char hi = lo;
                if (j + 2 < text.size() && text[j + 1] == '-' && text[j + 2] != ']') {
                    hi = text[j + 2];
                    j += 2;
                    // A reversed range such as "[z-a]" is an error.
                    if (hi < lo)
                        return std::unexpected(fmt::format("invalid range in pattern `{}`", text));
                }
                token.ranges.emplace_back(lo, hi);
                ++j;
            }
            if (!closed)
                return std::unexpected(fmt::format("unclosed character class in pattern `{}`", text));
            // i lands on the closing ']', and the loop's increment moves past it.
            i = j;
        } else {
            token.literal = c;
        }
        glob.tokens_.push_back(std::move(token));
    }
    return glob;
}

// AnyRun never matches a single character here; matches handles stars before calling this.
bool Glob::token_matches(const Token& token, char c) const {
    switch (token.kind) {
        case Token::Kind::Literal:
            return token.literal == c;
        case Token::Kind::AnyOne:
            return true;
        case Token::Kind::Class: {
            bool in = false;
            for (auto [lo, hi] : token.ranges)
                in = in || (c >= lo && c <= hi);
            // Comparing with negated flips the result, so "[!a-c]" matches any character outside a
            // to c.
            return in != token.negated;
        }
        case Token::Kind::AnyRun:
            break;
    }
    return false;
}

// Example: the tokens a*b against "axxb". The star records star_subject 1. 'b' fails against 'x',
// so matching restarts after the star with the star absorbing one more character each time, until
// 'b' meets the final 'b'.
bool Glob::matches(std::string_view subject) const {
    // Greedy match with one backtrack point: the last star seen.
    std::size_t t = 0;
    std::size_t s = 0;
    std::size_t star_token = std::string::npos;
    std::size_t star_subject = 0;
    while (s < subject.size()) {
        if (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun) {
            star_token = t++;
            star_subject = s;
        } else if (t < tokens_.size() && token_matches(tokens_[t], subject[s])) {
            ++t;
            ++s;
        } else if (star_token != std::string::npos) {
            t = star_token + 1;
            s = ++star_subject;
        } else {
            return false;
        }
    }
    // Trailing stars match an empty rest, so "a*" matches "a". Any other leftover token fails, and
    // an empty pattern matches only an empty subject.
    while (t < tokens_.size() && tokens_[t].kind == Token::Kind::AnyRun)
        ++t;
    return t == tokens_.size();
}

namespace {

// Only "*" is supported in the path, search and hash of a URL pattern; named groups, regular
// expressions and modifiers are refused rather than misread.
std::expected<Glob, std::string> compile_component(std::string_view component, std::string_view text) {
    // The refused set includes '?' and '[', so these components compile to literals and stars
    // only.
    if (component.find_first_of(":(){}+?[]\\") != std::string_view::npos) {
        return std::unexpected(fmt::format("unsupported syntax in URL pattern `{}`", text));
    }
    return Glob::compile(component);
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
    auto url = parse_url(text);
    if (!url)
        return std::unexpected(fmt::format("invalid URL pattern `{}`: {}", text, url.error()));
    // The host must be exact: '*', '(', ')' and '+' in it are refused, as are patterns with
    // userinfo or without an authority.
    if (!url->has_authority || url->host.empty() || url->userinfo ||
        url->host.find_first_of("*()+") != std::string::npos) {
        return std::unexpected(fmt::format("unsupported URL pattern `{}`", text));
    }
    UrlPattern pattern;
    pattern.text_ = std::string(text);
    pattern.scheme_ = url->scheme;
    pattern.host_ = url->host;
    pattern.port_ = url->port;
    const std::string path = (url->path.empty() || url->path == "/") ? "*" : url->path;
    const std::string search = url->query.value_or("").empty() ? "*" : *url->query;
    const std::string hash = url->fragment.value_or("").empty() ? "*" : *url->fragment;
    // parts_ holds path, query and fragment in this order, which matches() indexes as 0, 1 and 2.
    for (const std::string& component : {path, search, hash}) {
        auto glob = compile_component(component, text);
        if (!glob)
            return std::unexpected(glob.error());
        pattern.parts_.push_back(std::move(*glob));
    }
    return pattern;
}

bool UrlPattern::matches(const Url& url) const {
    // A URL with userinfo is refused even when everything else matches. Scheme, host and port must
    // be equal to the pattern's.
    if (!url.has_authority || url.userinfo)
        return false;
    if (url.scheme != scheme_ || url.host != host_ || url.port != port_)
        return false;
    return parts_[0].matches(url.path) && parts_[1].matches(url.query.value_or("")) &&
           parts_[2].matches(url.fragment.value_or(""));
}

// A URL that does not parse never matches.
bool UrlPattern::matches(std::string_view url) const {
    auto parsed = parse_url(url);
    return parsed && matches(*parsed);
}

}  // namespace zephra_desktop::manifest
