// libFuzzer entry for the strict JSON reader, which reads the service's answers, the configuration
// and the program's own state files. Besides the sanitizers it checks what the rest of the program
// relies on, so a wrong answer is a crash too: reading into the node tree and into the plain tree
// accept the same texts with the same error, give the same value, and a value written out reads back
// as itself.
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
