#pragma once
// Strict JSON reading shared by every file and message the program reads, and compact writing.
//
// `parse` keeps what a plain nlohmann tree drops: every member of every object in document order
// (repeated names included) and where each value starts, so that declared records can refuse a
// repeated member while free-form maps keep the later value. Error texts follow the common
// "{problem} at line {L} column {C}" form, e.g. "missing field `key` at line 1 column 20",
// "duplicate field `sha256` at line 1 column 40", "invalid type: string \"x\", expected u32 at line 1 column
// 9", "unknown field `x`, expected one of `a`, `b`", "unknown variant `x`, expected `size` or `position`",
// "trailing characters at line 1 column 5", "EOF while parsing a value at line 1 column 0".
//
// One file per job: json_parse.cpp reads text (parse, parse_value), json_read.cpp reads what was
// parsed (the trees' conversions, the typed readers, records), json_write.cpp writes (dump);
// json_number.cpp reads number literals for both readers (json_internal.h, private to these files).
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/expected.h"

namespace zephra_desktop::support::json {

using Json = nlohmann::json;                 // run-time objects: members in byte order of their names
using OrderedJson = nlohmann::ordered_json;  // declared records: members in declared order

struct Node {
    enum class Kind { Null, Bool, Number, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;                                   // a string's value, or a number's literal as written
    std::vector<Node> items;                            // array elements
    std::vector<std::pair<std::string, Node>> members;  // object members in document order, repeats kept
    std::size_t line = 1;                               // where the value starts (1-based)
    std::size_t column = 1;                             // byte column, 1-based
    std::size_t end_line = 1;                           // where its last character is
    std::size_t end_column = 1;
    // Nodes made by from_json() carry no position (line 0): their errors have no " at line" suffix.

    // Spelled out because the type is recursive: clang cannot derive them implicitly here.
    Node() = default;
    Node(const Node&) = default;
    Node(Node&&) noexcept = default;
    Node& operator=(const Node&) = default;
    Node& operator=(Node&&) noexcept = default;
    ~Node() = default;
};

// Exactly one JSON value followed by nothing but space, tab, line feed and carriage return.
std::expected<Node, std::string> parse(std::string_view text);

// A plain tree of the node; a member given twice keeps the later value (map semantics).
Json to_json(const Node& node);
// The same reading straight into a plain tree, as to_json(parse()) would give: for free-form values
// and maps.
std::expected<Json, std::string> parse_value(std::string_view text);
// How parse_value reads a text written by someone else's JSON writer (the page's JSON.stringify).
struct ReadOptions {
    // Arrays and objects may nest this many levels; the next one is refused as "recursion limit
    // exceeded", so neither the reader nor the code copying the value exhausts the stack.
    int max_depth = 127;
    // An escaped lone surrogate ("\ud800", which JSON.stringify writes for a string holding one)
    // reads as U+FFFD, as the web engine's own conversions of such a string do, instead of being
    // refused.
    bool lone_surrogate_as_replacement = false;
    // The literal "-0" reads as the integer 0, as nlohmann's own reader gives it, instead of the
    // floating point -0.0.
    bool negative_zero_as_integer = false;
};
struct ReadError {
    bool too_deep = false;  // refused for its nesting alone, by ReadOptions::max_depth
    std::string message;    // in the form parse_value(text) gives
};
std::expected<Json, ReadError> parse_value(std::string_view text, const ReadOptions& options);
// A node tree of an already parsed value (no positions), so records can be read from it as well.
Node from_json(const Json& value);

// "{message} at line {L} column {C}" for the node's start (just the message for a node without
// position). Type and value errors point at the value's start; "missing field" at the record's
// closing brace; "duplicate field" and "unknown field" at the start of that member's value.
std::string error_at(const Node& node, std::string_view message);
// How a value is named in type errors: `string "x"`, `integer `-1``, `floating point `1.5``,
// `boolean `true``, `null`, `sequence`, `map`.
std::string describe(const Node& node);
// "invalid type: {describe(node)}, expected {expected}" at the node's position.
std::string invalid_type(const Node& node, std::string_view expected);

// Exact number kinds: an integer literal (no fraction, no exponent) within the type's range.
std::expected<bool, std::string> read_bool(const Node& node);
std::expected<std::string, std::string> read_string(const Node& node);
std::expected<std::uint16_t, std::string> read_u16(const Node& node);
std::expected<std::uint32_t, std::string> read_u32(const Node& node);
std::expected<std::uint64_t, std::string> read_u64(const Node& node);
std::expected<std::int64_t, std::string> read_i64(const Node& node);
std::expected<double, std::string> read_f64(const Node& node);  // any number literal

// A unit-only enumeration: the string naming a variant, or a one-member object naming it.
// Gives the variant's index in `variants`.
std::expected<std::size_t, std::string> read_enum(const Node& node,
                                                  std::initializer_list<std::string_view> variants);

// A declared record read from a JSON object. Opening refuses a value that is not an object
// (invalid type, expected `expected`, e.g. "struct PakManifest"), a member given twice
// ("duplicate field `x`") and, with Unknown::Refuse, a member not in `fields`
// ("unknown field `x`, expected one of `a`, `b`").
class Record {
  public:
    enum class Unknown { Refuse, Ignore };
    static std::expected<Record, std::string> open(const Node& node, std::string_view expected,
                                                   std::initializer_list<std::string_view> fields,
                                                   Unknown unknown);
    // The member, or nullptr when absent.
    const Node* find(std::string_view name) const;
    // The member, or "missing field `name`".
    std::expected<const Node*, std::string> required(std::string_view name) const;
    // The required member read by `read` (read_u32, read_string, or a reader of one's own taking
    // the node), or "missing field `name`": `read("port", read_u16)`.
    template <class Read>
    auto read(std::string_view name, Read read) const -> decltype(read(std::declval<const Node&>())) {
        VELUNE_ASSIGN_OR_RETURN(auto member, required(name));
        return read(*member);
    }
    const Node& node() const { return *node_; }

  private:
    explicit Record(const Node* node) : node_(node) {}
    const Node* node_;
};

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& value);
std::string dump(const OrderedJson& value);

}  // namespace zephra_desktop::support::json
