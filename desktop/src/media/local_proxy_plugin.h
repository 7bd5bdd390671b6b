#pragma once
// The LocalProxy plugin: "start", "stop", "prepareCastUrl", "checkImageCache", "publishPlaylist".
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/plugins.h"
#include "media/proxy.h"
#include "support/json.h"

namespace zephra_desktop::media {

using support::json::Json;

// The `headers` option: a map when it is an object of texts only, else empty; framing headers dropped.
HeaderMap headers_option(const Json& options);

std::expected<Json, std::string> local_proxy_call(ProxyContext& context, const ProxyDeps& deps,
                                                  const commands::PluginCallContext& call,
                                                  std::string_view method, const Json& options);

// The LocalProxy row: calls of `context` with the folders of `deps`, on the blocking pool.
std::vector<commands::PluginRow> plugin_rows(std::shared_ptr<ProxyContext> context, ProxyDeps deps);

}  // namespace zephra_desktop::media
