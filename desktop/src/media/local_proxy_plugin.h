#pragma once
// The LocalProxy plugin: "start", "stop", "prepareCastUrl", "checkImageCache", "publishPlaylist".
#include <expected>
#include <string>
#include <string_view>

#include "media/proxy.h"
#include "support/json.h"

namespace zephra_desktop::media {

using support::json::Json;

// The `headers` option: a map when it is an object of texts only, else empty; framing headers dropped.
HeaderMap headers_option(const Json& options);

std::expected<Json, std::string> handle(ProxyContext& context, const ProxyEnvironment& env,
                                        std::string_view method, const Json& options);

}  // namespace zephra_desktop::media
