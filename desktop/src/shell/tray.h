#pragma once
// The notification-area icon and its menu, the hand-off of a second start to the running program,
// and the opener of the service's official website.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/tray.h"
#include "support/json.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::tray {

inline constexpr std::string_view kTrayId = "zephra-main";
inline constexpr std::string_view kWebsiteMissingMessage = "官网地址暂未配置，请先打开应用刷新内容后重试。";
inline constexpr std::string_view kBrowserFailedMessage = "暂时无法打开官网，请检查系统默认浏览器。";

// Builds the icon ("zephra-main", the product name as tooltip, the menu "show-main", "open-website",
// "quit") with its handlers. Called once by set-up.
std::expected<void, std::string> create_tray(app::App& app);
void on_tray_menu_event(app::App& app, std::string_view item_id);
void on_tray_icon_event(app::App& app, const platform::TrayIconEvent& event);
// The single-instance guard's callback: a later start brings the main window back, and loads again
// every page that stopped (the player's too, its window left as it is).
void restore_main_on_second_launch(app::App& app);

// The address to open from a cached app configuration: the contact website, else the share page's
// download address; each must be an http(s) URL with a host. Gives its normalised form.
std::optional<std::string> website_address(const support::json::Json& app_config);
// Opens the website in the system browser, or explains in a dialog why not.
void open_official_website(app::App& app);
void open_official_website_from(app::App& app, const std::optional<support::json::Json>& app_config);

}  // namespace zephra_desktop::tray
