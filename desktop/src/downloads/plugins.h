#pragma once
// The downloads and file plugins as the plugin-call body reaches them: CapacitorDownloader,
// Filesystem and StorageInfo, with what each needs of the running application.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "support/json.h"

namespace zephra_desktop::downloads {

struct Services;

// The plugin's answer, or nothing when `plugin` is not one of the three.
std::optional<std::expected<support::json::Json, std::string>> plugin_call(
    const Services& services, std::string_view plugin, std::string_view method,
    const support::json::Json& options);

}  // namespace zephra_desktop::downloads
