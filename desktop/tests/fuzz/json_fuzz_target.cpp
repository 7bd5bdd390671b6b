// libFuzzer entry for the strict JSON reader, which reads the service's answers, the configuration,
// the program's own state files and the page's command arguments. Besides the sanitizers it checks
// what the rest of the program relies on, so a wrong answer is a crash too: reading into the node
// tree and into the plain tree accept the same texts with the same error, give the same value, and a
// value written out reads back as itself; the reading options change nothing they do not name, and
// the leniencies of the command arguments only widen what is read.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "require.h"
#include "support/json.h"

using zephra_desktop::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace json = zephra_desktop::support::json;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto node = json::parse(text);
    const auto value = json::parse_value(text);

    const auto with_defaults = json::parse_value(text, json::ReadOptions{});
    require(with_defaults.has_value() == value.has_value());
    if (with_defaults) {
        require(json::dump(*with_defaults) == json::dump(*value));
    } else {
        require(with_defaults.error().message == value.error());
        require(with_defaults.error().too_deep == value.error().starts_with("recursion limit exceeded"));
    }
    json::ReadOptions lenient;
    lenient.lone_surrogate_as_replacement = true;
    lenient.negative_zero_as_integer = true;
    const auto wide = json::parse_value(text, lenient);
    if (value) {
        require(wide.has_value());
        require(*wide == *value);  // -0.0 and the integer 0 compare equal
    } else if (wide) {
        require(value.error().starts_with("lone leading surrogate in hex escape") ||
                value.error().starts_with("unexpected end of hex escape"));
    }

    require(node.has_value() == value.has_value());
    if (!node) {
        require(!node.error().empty());
        require(node.error() == value.error());
        return 0;
    }
    require(json::to_json(*node) == *value);
    const auto again = json::parse_value(json::dump(*value));
    require(again.has_value());
    require(*again == *value);
    require(json::to_json(json::from_json(*value)) == *value);
    return 0;
}
