/*
 * Passes every address through the manifest opener scope before the platform opens it; the command
 * form also refuses any named program.
 */
#include "shell/opener.h"

#include <fmt/format.h>

#include "shell/app.h"
#include "support/log.h"

namespace zephra_desktop::opener {

std::string not_allowed(std::string_view url) {
    return fmt::format("Not allowed to open url {}", url);
}

std::expected<void, std::string> open_url_in_scope(app::App& app, const std::string& url) {
    if (!manifest::opener_allows_url(app.context().command_authority, url))
        return std::unexpected(not_allowed(url));
    return app.platform().open_url(url);
}

void open_link(app::App& app, const std::string& url) {
    // A failure of the scope or of the platform is only logged; the caller sees nothing.
    if (auto opened = open_url_in_scope(app, url); !opened)
        support::logger()->warn("cannot open {} in the system browser: {}", url, opened.error());
}

std::expected<void, std::string> open_url_command(app::App& app, const std::string& url,
                                                  const std::optional<std::string>& with) {
    // Refused even when `url` is in scope, with the program's name in the text.
    if (with)
        return std::unexpected(fmt::format("{} with {}", not_allowed(url), *with));
    return open_url_in_scope(app, url);
}

}  // namespace zephra_desktop::opener
