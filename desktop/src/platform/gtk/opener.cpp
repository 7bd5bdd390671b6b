#include "platform/gtk/opener.h"

#include <fmt/core.h>
#include <gio/gio.h>

#include <memory>

namespace zephra_desktop::platform::gtk {

namespace {

std::string take(GError* error) {
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace

Result<void> launch_url(const std::string& program, const std::string& url) {
    // The address is one argument of the handler, never shell text; one that starts like an option
    // could still be read as one.
    if (url.empty() || url.front() == '-')
        return std::unexpected(fmt::format("refusing to open `{}`", url));
    GError* error = nullptr;
    if (program.empty()) {
        // Finds the handler registered for the scheme and starts it; "no handler" comes back at once,
        // unlike xdg-open, whose fallbacks can wait until the browser closes.
        if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error))
            return std::unexpected(take(error));
        return {};
    }
    std::unique_ptr<GAppInfo, decltype(&g_object_unref)> app(
        g_app_info_create_from_commandline(program.c_str(), "opener", G_APP_INFO_CREATE_SUPPORTS_URIS,
                                           &error),
        &g_object_unref);
    if (!app)
        return std::unexpected(take(error));
    GList uris{const_cast<char*>(url.c_str()), nullptr, nullptr};
    if (!g_app_info_launch_uris(app.get(), &uris, nullptr, &error))
        return std::unexpected(take(error));
    return {};
}

}  // namespace zephra_desktop::platform::gtk
