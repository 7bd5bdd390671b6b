// Reading a parsed value: between the node tree and a plain tree, the typed readers with their error
// texts, unit-only enumerations and declared records.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "support/expected.h"
#include "support/json.h"
#include "support/json_internal.h"

namespace zephra_desktop::support::json {

namespace {

// A double as type errors show it: shortest form without exponent, always with a decimal point.
std::string format_float(double value) {
    // NaN and the infinities are named before formatting, since the fixed form is only written
    // here for finite values.
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    // The fixed form of any finite double fits in 400 bytes: the largest takes about 309 digits
    // and the smallest subnormal about 326 characters. If the conversion still fails, the text
    // stays empty.
    char buffer[400];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string text(buffer, ec == std::errc() ? end : buffer);
    // Whole values come out with no point, so they gain ".0": 2.0 gives "2.0", 1e21 gives
    // "1000000000000000000000.0", and -0.0 gives "-0.0".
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

// "expected `a`", "expected `a` or `b`", "expected one of `a`, `b`, `c`", or `none` when empty.
std::string expected_one_of(std::initializer_list<std::string_view> names, std::string_view none) {
    if (names.size() == 0)
        return std::string(none);
    // Two names are joined by " or " and three or more by commas: {"a","b"} gives "expected `a` or
    // `b`", and {"a","b","c"} gives "expected one of `a`, `b`, `c`".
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

template <class T>
std::expected<T, std::string> read_unsigned(const Node& node, std::string_view name) {
    if (node.kind != Node::Kind::Number)
        return std::unexpected(invalid_type(node, name));
    Number n = classify(node.text);
    // Fractions, exponents and the floating point readings of "-0" and of negatives beyond 64 bits
    // are type errors: "1.0" gives "invalid type: floating point `1.0`, expected u32".
    if (n.kind == Number::Kind::Float)
        return std::unexpected(invalid_type(node, name));
    // A negative integer or one above the type's maximum is a value error. For u16, "-1" and
    // "70000" give "invalid value: integer `-1`, expected u16" and "invalid value: integer
    // `70000`, expected u16".
    if (n.kind == Number::Kind::Signed || n.unsigned_value > std::numeric_limits<T>::max()) {
        std::string value = n.kind == Number::Kind::Signed ? std::to_string(n.signed_value)
                                                           : std::to_string(n.unsigned_value);
        return std::unexpected(
            error_at(node, "invalid value: integer `" + value + "`, expected " + std::string(name)));
    }
    return static_cast<T>(n.unsigned_value);
}

}  // namespace

Json to_json(const Node& node) {
    switch (node.kind) {
        case Node::Kind::Null:
            return nullptr;
        case Node::Kind::Bool:
            return node.boolean;
        case Node::Kind::String:
            return node.text;
        // The literal is read again here. A literal of "-0" becomes the floating point -0.0, not
        // the integer that parse_value gives with negative_zero_as_integer.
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
            // Assigning through operator[] overwrites, so a name given twice keeps its later
            // value.
            for (const auto& [name, value] : node.members)
                out[name] = to_json(value);
            return out;
        }
    }
    // This is reached only for a kind outside the enumeration.
    return nullptr;
}

Node from_json(const Json& value) {
    Node node;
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
            // The dump gives the literal that classify reads back. Integers are written as digits,
            // and a float such as 2.0 is written as "2.0", so it stays a float.
            node.text = value.dump();
            break;
        case Json::value_t::array:
            node.kind = Node::Kind::Array;
            for (const Json& item : value)
                node.items.push_back(from_json(item));
            break;
        case Json::value_t::object:
            node.kind = Node::Kind::Object;
            // A plain object iterates its names in byte order and holds no repeats, so the members
            // come out sorted and unique.
            for (const auto& [name, member] : value.items())
                node.members.emplace_back(name, from_json(member));
            break;
        // Null and any other plain type, such as binary, become a Null node.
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
    // Signed readings always fit. An unsigned reading fits only up to 9223372036854775807, so
    // 9223372036854775808 is refused as a value error.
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
    // Integers above 2^53 may round to the nearest double.
    if (n.kind == Number::Kind::Unsigned)
        return static_cast<double>(n.unsigned_value);
    if (n.kind == Number::Kind::Signed)
        return static_cast<double>(n.signed_value);
    return n.float_value;
}

std::expected<std::size_t, std::string> read_enum(const Node& node,
                                                  std::initializer_list<std::string_view> variants) {
    auto index_of = [&](const std::string& name, const Node& at) -> std::expected<std::size_t, std::string> {
        auto found = std::find(variants.begin(), variants.end(), name);
        if (found != variants.end())
            return static_cast<std::size_t>(found - variants.begin());
        return std::unexpected(error_at(
            at, "unknown variant `" + name + "`, " + expected_one_of(variants, "there are no variants")));
    };
    if (node.kind == Node::Kind::String)
        return index_of(node.text, node);
    // The object form takes exactly one member whose value is null, for example {"size": null}.
    if (node.kind == Node::Kind::Object) {
        if (node.members.size() != 1) {
            return std::unexpected(error_at(node, "invalid value: map, expected map with a single key"));
        }
        const auto& [name, value] = node.members.front();
        // The name is checked before the value. An unknown name is reported at its value, and
        // {"size": 1} then fails with "invalid type: integer `1`, expected unit".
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
        // Duplicates are checked only for declared names. With Unknown::Ignore, an undeclared name
        // may appear any number of times.
        if (std::find(fields.begin(), fields.end(), name) == fields.end()) {
            if (unknown == Unknown::Refuse) {
                return std::unexpected(error_at(value, "unknown field `" + name + "`, " +
                                                           expected_one_of(fields, "there are no fields")));
            }
            continue;
        }
        // Each declared member is compared with every earlier one. The error points at the second
        // value: in {"a":1,"a":2} it names the start of 2.
        for (std::size_t j = 0; j < i; ++j) {
            if (members[j].first == name)
                return std::unexpected(error_at(value, "duplicate field `" + name + "`"));
        }
    }
    // The Record keeps a pointer to `node`, so the node tree must outlive the Record and
    // everything read through it.
    return Record(&node);
}

const Node* Record::find(std::string_view name) const {
    // This returns the first member with that name. For declared names, open has already refused
    // repeats, so there is at most one.
    for (const auto& [member, value] : node_->members) {
        if (member == name)
            return &value;
    }
    return nullptr;
}

std::expected<const Node*, std::string> Record::required(std::string_view name) const {
    if (const Node* value = find(name))
        return value;
    return std::unexpected(
        with_position("missing field `" + std::string(name) + "`", node_->end_line, node_->end_column));
}

}  // namespace zephra_desktop::support::json
