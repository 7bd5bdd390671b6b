#pragma once
// The "zephra" URI scheme: "/__desktop_fonts/" from the installed fonts, every other path from the
// resource pack in the slot. Nothing here touches the network.
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "packs/archive.h"
#include "platform/scheme.h"
#include "support/bytes.h"

namespace zephra_desktop::scheme {

inline constexpr std::string_view kScheme = "zephra";
inline constexpr std::string_view kMainPage = "zephra://localhost/index.html";

// The pack the scheme serves: empty until the start-up activation writes it, once per start.
struct ResourcePackSlot {
    std::shared_mutex lock;
    std::optional<archive::PakArchive> pack;
};
using ResourcePackSlotRef = std::shared_ptr<ResourcePackSlot>;

// The pack route: 200 with the entry's type and "no-store", or 404 "resource not found".
platform::SchemeResponse serve_from_pak(ResourcePackSlot& slot, std::string_view path);

// Answers one request through `responder`, exactly once, before returning. `executable` is the
// program's own path, beside which the fonts folder lies.
void handle_scheme_request(ResourcePackSlot& slot,
                           const std::expected<std::filesystem::path, std::string>& executable,
                           const platform::SchemeRequest& request, platform::SchemeResponder& responder);

}  // namespace zephra_desktop::scheme
