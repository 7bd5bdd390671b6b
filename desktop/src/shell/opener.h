#pragma once
// The URL opener: every address the program hands to the system (the tray's website entry, links that
// open a new window, the page's "plugin:opener|open_url") passes the opener scope of the permission
// manifests first, then goes to the system's default handler.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::opener {

// The text of a refused address.
std::string not_allowed(std::string_view url);

// Opens `url` when the opener scope allows it; otherwise, or when no handler could be launched, the
// reason as text.
std::expected<void, std::string> open_url_in_scope(app::App& app, const std::string& url);

// The link rule of the web views: opens the link when the scope allows it; a failure is logged only.
void open_link(app::App& app, const std::string& url);

// The body of "plugin:opener|open_url" once its `url` and optional `with` were read. Only the default
// handler is used, so an address to open with a named program is refused.
std::expected<void, std::string> open_url_command(app::App& app, const std::string& url,
                                                  const std::optional<std::string>& with);

}  // namespace zephra_desktop::opener
