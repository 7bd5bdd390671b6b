/*
 * Routes each request to the installed fonts or to the resource pack and answers through the
 * responder. A pack lookup holds the slot's shared lock only long enough to copy the entry.
 * Lookups can therefore run alongside each other and wait only while activation writes the pack.
 */
#include "shell/scheme.h"

#include <mutex>
#include <string>

#include "shell/fonts.h"

namespace zephra_desktop::scheme {

namespace {

// No content-type header here, unlike the pack's 404.
platform::SchemeResponse font_miss() {
    return {404, {}, support::to_bytes("installed font not found")};
}

platform::SchemeResponse serve_font(const std::expected<std::filesystem::path, std::string>& executable,
                                    const platform::SchemeRequest& request, std::string_view path) {
    // HEAD gets the same headers, content-length included, but no body.
    const bool head = request.method == "HEAD";
    // Any other method, such as POST, gets the same 404 as a missing font.
    if (!head && request.method != "GET")
        return font_miss();
    auto font = fonts::desktop_fonts_handler(executable, path);
    if (!font)
        return font_miss();
    platform::SchemeResponse response;
    response.status = 200;
    response.headers = {
        {"content-type", font->content_type},  {"content-length", std::to_string(font->bytes.size())},
        {"cache-control", "no-cache"},         {"access-control-allow-origin", "*"},
        {"x-content-type-options", "nosniff"},
    };
    if (!head)
        response.body = std::move(font->bytes);
    return response;
}

}  // namespace

platform::SchemeResponse serve_from_pak(ResourcePackSlot& slot, std::string_view path) {
    std::optional<archive::PackEntry> found;
    {
        std::shared_lock lock(slot.lock);
        // Before activation the slot is empty, and every path is a 404.
        if (slot.pack) {
            if (const archive::PackEntry* entry = archive::lookup_archive_path(*slot.pack, path))
                found = *entry;
        }
    }
    if (!found)
        return {
            404, {{"content-type", "text/plain; charset=utf-8"}}, support::to_bytes("resource not found")};
    platform::SchemeResponse response;
    response.status = 200;
    response.headers = {
        {"content-type", found->mime},
        {"cache-control", "no-store"},
        {"access-control-allow-origin", "*"},
    };
    // The entry shares the pack's bytes, so the copy into the response is made outside the lock.
    response.body.assign(found->bytes.begin(), found->bytes.end());
    return response;
}

void handle_scheme_request(ResourcePackSlot& slot,
                           const std::expected<std::filesystem::path, std::string>& executable,
                           const platform::SchemeRequest& request, platform::SchemeResponder& responder) {
    // An empty path is looked up as "/".
    const std::string_view path =
        request.path.empty() ? std::string_view("/") : std::string_view(request.path);
    // Every path under the prefix stays on the font route, so an unserved font name is a 404 even
    // when the pack holds that path.
    if (path.starts_with(fonts::kFontRoutePrefix))
        responder.respond(serve_font(executable, request, path));
    else
        responder.respond(serve_from_pak(slot, path));
}

}  // namespace zephra_desktop::scheme
