// Compact writing.
#include "support/json.h"

namespace zephra_desktop::support::json {

std::string dump(const Json& value) {
    // Indent -1 writes one compact line, non-ASCII stays UTF-8, and invalid UTF-8 is replaced
    // instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string dump(const OrderedJson& value) {
    // Uses the same compact, replacing settings as the overload above.
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

}  // namespace zephra_desktop::support::json
