/*
 * Exposes the local proxy as a plugin named LocalProxy with five methods: start, stop,
 * prepareCastUrl, checkImageCache and publishPlaylist. Each handler receives a LocalProxyDeps
 * holding references to a ProxyContext and its ProxyDeps, reads its options from JSON, and answers
 * with a JSON object or an error text. local_proxy_call serves a single call with borrowed
 * references. plugin_rows packs an owning copy into the rows, so the context and folders live as
 * long as the rows do.
 */
#include "media/local_proxy_plugin.h"

#include <memory>
#include <system_error>
#include <utility>

#include "support/expected.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::media {

namespace {

// Returns a pointer into options, valid only while options lives. A missing key or a non-string
// value gives null.
const std::string* text_option(const Json& options, const char* name) {
    if (!options.is_object())
        return nullptr;
    auto found = options.find(name);
    if (found == options.end() || !found->is_string())
        return nullptr;
    return found->get_ptr<const std::string*>();
}

}  // namespace

HeaderMap headers_option(const Json& options) {
    HeaderMap headers;
    if (!options.is_object())
        return headers;
    auto found = options.find("headers");
    if (found == options.end() || !found->is_object())
        return headers;
    // A single non-string header value discards the whole map, not just that entry.
    for (const auto& [name, value] : found->items()) {
        if (!value.is_string())
            return {};
        headers[name] = value.get<std::string>();
    }
    return without_framing_headers(std::move(headers));
}

namespace {

using commands::PluginCallContext;

// What a call borrows: the proxy and the folders it works with.
struct LocalProxyDeps {
    ProxyContext& context;
    const ProxyDeps& deps;
};

std::expected<Json, std::string> start(const LocalProxyDeps& p, const PluginCallContext&, const Json&) {
    VELUNE_ASSIGN_OR_RETURN(auto started, p.context.start(p.deps));
    // Answers with the base, port and token the proxy started with.
    return Json{{"base", started.base_url}, {"port", started.port}, {"token", started.token}};
}

std::expected<Json, std::string> stop(const LocalProxyDeps& p, const PluginCallContext&, const Json&) {
    p.context.stop();
    return Json::object();
}

std::expected<Json, std::string> prepare_cast_url(const LocalProxyDeps& p, const PluginCallContext&,
                                                  const Json& options) {
    const std::string* url = text_option(options, "url");
    if (!url)
        return std::unexpected("missing proxy URL");
    const HeaderMap headers = headers_option(options);
    VELUNE_ASSIGN_OR_RETURN(auto started, p.context.start(p.deps));
    return Json{
        {"base", started.base_url},
        {"url", proxied_url(started.base_url, started.token, *url, headers, is_hls_url(*url), std::nullopt)}};
}

std::expected<Json, std::string> check_image_cache(const LocalProxyDeps& p, const PluginCallContext&,
                                                   const Json& options) {
    const std::string* url = text_option(options, "url");
    if (!url)
        return std::unexpected("missing image URL");
    const HeaderMap headers = headers_option(options);
    // The playback user agent enters the key only when the headers carry no user-agent of their
    // own.
    const std::string key =
        proxy_cache_key(*url, headers, user_agent::playback_user_agent(p.context.playback_agent()));
    VELUNE_ASSIGN_OR_RETURN(auto caches, p.context.image_caches(p.deps));
    // contains leaves the memory cache's eviction order as it was, so checking does not make an
    // image more recent.
    if (caches.memory->contains(key))
        return Json{{"status", "memory"}};
    std::error_code error;
    // A failed existence check counts as not on disk.
    const bool on_disk = std::filesystem::exists(image_cache_file(caches.dir, key), error) && !error;
    return Json{{"status", on_disk ? "disk" : "none"}};
}

std::expected<Json, std::string> publish_playlist(const LocalProxyDeps& p, const PluginCallContext&,
                                                  const Json& options) {
    const std::string* content = text_option(options, "content");
    if (!content)
        return std::unexpected("missing playlist content");
    const std::string_view trimmed = support::trim_unicode(*content);
    // Leading whitespace is skipped only to find #EXTM3U. All-blank content sets lead to its size,
    // leaving an empty tail that fails the test. The untrimmed content is what gets published.
    const std::size_t lead =
        trimmed.empty() ? content->size() : static_cast<std::size_t>(trimmed.data() - content->data());
    if (!std::string_view(*content).substr(lead).starts_with("#EXTM3U") || content->size() > kPlaylistLimit)
        return std::unexpected("invalid playlist content");
    const std::string* base_url = text_option(options, "baseUrl");
    if (!base_url)
        return std::unexpected("missing playlist base URL");
    if (auto checked = support::url::check_absolute_url(*base_url); !checked)
        return std::unexpected("invalid playlist base URL: " + checked.error());
    // The proxy is started before the playlist is published, and a start error ends the call.
    VELUNE_RETURN_IF_ERROR(p.context.start(p.deps));
    bool byte_shift = false;
    // Only a signed integer equal to -1 turns byteShift on. A missing, unsigned, fractional or
    // other value leaves it off.
    if (auto found = options.find("byteShift");
        found != options.end() && found->is_number_integer() && !found->is_number_unsigned())
        byte_shift = found->get<std::int64_t>() == -1;
    VELUNE_ASSIGN_OR_RETURN(auto url, p.context.publish(PublishedPlaylist{
                                          *content, *base_url, headers_option(options), byte_shift}));
    return Json{{"url", url}};
}

constexpr std::string_view kPlugin = "LocalProxy";

// Maps each method name a caller sends to its handler.
constexpr commands::Method<LocalProxyDeps> kMethods[] = {
    {"start", start},
    {"stop", stop},
    {"prepareCastUrl", prepare_cast_url},
    {"checkImageCache", check_image_cache},
    {"publishPlaylist", publish_playlist},
};

// The row's own proxy and folders, which its calls borrow.
struct OwnedLocalProxy {
    // borrowed refers to this object's own members, which are declared before it and so are built
    // first. A copy of an OwnedLocalProxy would keep a borrowed that points at the original.
    OwnedLocalProxy(std::shared_ptr<ProxyContext> context, ProxyDeps deps)
        : context(std::move(context)), deps(std::move(deps)), borrowed{*this->context, this->deps} {}
    std::shared_ptr<ProxyContext> context;
    ProxyDeps deps;
    LocalProxyDeps borrowed;
};

}  // namespace

std::expected<Json, std::string> local_proxy_call(ProxyContext& context, const ProxyDeps& deps,
                                                  const PluginCallContext& call, std::string_view method,
                                                  const Json& options) {
    // The references are borrowed for this call only, so context and deps must outlive it.
    return commands::call_method(kPlugin, kMethods, LocalProxyDeps{context, deps}, call, method, options);
}

std::vector<commands::PluginRow> plugin_rows(std::shared_ptr<ProxyContext> context, ProxyDeps deps) {
    auto owned = std::make_shared<const OwnedLocalProxy>(std::move(context), std::move(deps));
    std::vector<commands::PluginRow> rows;
    rows.push_back(
        {kPlugin, support::Pool::Blocking,
         commands::method_rows(kMethods, std::shared_ptr<const LocalProxyDeps>(owned, &owned->borrowed))});
    return rows;
}

}  // namespace zephra_desktop::media
