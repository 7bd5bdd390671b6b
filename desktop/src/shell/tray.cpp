/*
 * Builds the tray with three menu items and routes its menu and icon events to showing the main
 * window, quitting or opening the official website. The website address comes from the cached app
 * configuration, preferring the contact website over the share download URL. It must be an http or
 * https URL that normalises. It then passes the opener scope like every other address, and each
 * failure ends in a warning dialog.
 */
#include "shell/tray.h"

#include <spdlog/spdlog.h>

#include "network/state.h"
#include "shell/app.h"
#include "shell/opener.h"
#include "support/log.h"
#include "support/png.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::tray {

namespace {

using support::json::Json;

std::expected<void, std::string> restore_main_window(app::App& app) {
    return zephra_desktop::restore_main_window(app.windows());
}

// The snake-case key, else the camel-case one.
const Json* member(const Json& object, std::string_view snake, std::string_view camel) {
    if (!object.is_object())
        return nullptr;
    // The snake-case key wins when both are present, even if its value is unusable.
    auto it = object.find(snake);
    if (it != object.end())
        return &*it;
    it = object.find(camel);
    return it != object.end() ? &*it : nullptr;
}

std::optional<std::string> usable_address(const Json* value) {
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    const std::string trimmed(support::trim_unicode(value->get_ref<const std::string&>()));
    if (trimmed.empty())
        return std::nullopt;
    const std::string lower = support::ascii_lower(trimmed);
    if (!lower.starts_with("https://") && !lower.starts_with("http://"))
        return std::nullopt;
    // Read as a browser reads it; the answer is its normalised serialisation.
    auto parsed = support::url::normalize_web_url(trimmed);
    if (!parsed)
        return std::nullopt;
    // The normalised form, not the trimmed input, is what comes back.
    return *parsed;
}

void show_website_dialog(app::App& app, std::string_view message) {
    platform::MessageDialog dialog;
    dialog.title = app.product_name();
    dialog.message = std::string(message);
    dialog.kind = platform::MessageKind::Warning;
    // The answer is ignored; the dialog only informs.
    app.platform().show_message(dialog, [](platform::MessageAnswer) {});
}

}  // namespace

std::expected<void, std::string> create_tray(app::App& app) {
    platform::TrayOptions options;
    options.id = std::string(kTrayId);
    options.tooltip = app.product_name();
    // These ids are the ones on_tray_menu_event matches.
    options.menu = {
        {"show-main", "打开" + app.product_name()}, {"open-website", "打开官网"}, {"quit", "退出"}};
    // The menu opens on another button; a left click restores the main window through
    // on_tray_icon_event.
    options.menu_on_left_click = false;
    // Without a window icon the tray gets no icon bytes.
    if (const auto& icon = app.context().window_icon)
        options.icon_png = support::encode_png(icon->pixels, icon->width, icon->height);
    options.on_menu = [&app](const std::string& id) { on_tray_menu_event(app, id); };
    options.on_icon = [&app](const platform::TrayIconEvent& event) { on_tray_icon_event(app, event); };
    return app.platform().create_tray(std::move(options));
}

void on_tray_menu_event(app::App& app, std::string_view item_id) {
    // An unknown id does nothing.
    if (item_id == "quit") {
        app.exit(0);
    } else if (item_id == "open-website") {
        open_official_website(app);
    } else if (item_id == "show-main") {
        if (auto restored = restore_main_window(app); !restored)
            support::logger()->warn("failed to restore main window from tray: {}", restored.error());
    }
}

void on_tray_icon_event(app::App& app, const platform::TrayIconEvent& event) {
    using Event = platform::TrayIconEvent;
    // Only the release of a left click counts, so the press and every other button are ignored.
    if (event.kind != Event::Kind::Click || event.button != Event::Button::Left ||
        event.state != Event::State::Up)
        return;
    if (auto restored = restore_main_window(app); !restored)
        support::logger()->warn("failed to restore main window from tray click: {}", restored.error());
}

void restore_main_on_second_launch(app::App& app) {
    // A page that stopped after its web process kept ending is given its chance again, whether its
    // window is shown or not.
    if (auto loaded = app.platform().load_stopped_pages_again(); !loaded)
        support::logger()->warn("failed to load stopped pages again on second launch: {}", loaded.error());
    // A failed reload does not stop the restore; each failure is only logged.
    if (auto restored = restore_main_window(app); !restored)
        support::logger()->warn("failed to restore main window from second launch: {}", restored.error());
}

std::optional<std::string> website_address(const Json& app_config) {
    const Json* contact = member(app_config, "contact_config", "contactConfig");
    if (contact != nullptr) {
        // A contact object with no usable website falls through to the share download URL.
        if (auto address = usable_address(member(*contact, "website", "website")))
            return address;
    }
    const Json* share = member(app_config, "share_config", "shareConfig");
    if (share != nullptr)
        return usable_address(member(*share, "download_url", "downloadUrl"));
    return std::nullopt;
}

void open_official_website(app::App& app) {
    open_official_website_from(app, network::read_cached_app_config(app.network_deps()));
}

void open_official_website_from(app::App& app, const std::optional<Json>& app_config) {
    std::optional<std::string> address;
    // With no cached configuration, the user gets the same missing-address dialog as for a
    // configuration without an address.
    if (app_config)
        address = website_address(*app_config);
    if (!address) {
        show_website_dialog(app, kWebsiteMissingMessage);
        return;
    }
    // The same scope as every other address the program opens; the reason is not shown.
    if (!opener::open_url_in_scope(app, *address))
        show_website_dialog(app, kBrowserFailedMessage);
}

}  // namespace zephra_desktop::tray
