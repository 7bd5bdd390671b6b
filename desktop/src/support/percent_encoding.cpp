/*
 * Writes text through a PercentEncodeSet. Bytes outside the set are copied as they are, a space
 * becomes "+" when the set asks for it, and any other member becomes "%" and two upper-case hex
 * digits, so '/' (0x2F) is written as "%2F".
 */
#include "support/percent_encoding.h"

namespace zephra_desktop::support {

void append_percent_encoded(std::string& out, std::string_view text, const PercentEncodeSet& set) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    out.reserve(out.size() + text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (!set.contains(c)) {
            out.push_back(ch);
        } else if (c == ' ' && set.writes_space_as_plus()) {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 15]);
        }
    }
}

std::string percent_encode(std::string_view text, const PercentEncodeSet& set) {
    std::string out;
    append_percent_encoded(out, text, set);
    return out;
}

}  // namespace zephra_desktop::support
