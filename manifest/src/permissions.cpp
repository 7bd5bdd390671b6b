/*
 * Builds the permission manifests in code, one per permission group, from fixed tables of command
 * names and default-set members. For every command of a group, build_manifest creates an allow
 * entry and a deny entry named by permission_identifier, and adds a default set when the table
 * lists one. The opener manifest then gains a scope-only entry listing the URL patterns it may
 * open. The command authority's Resolver reads these manifests by group key, entry identifier and
 * set name, so the identifiers built here must match the references in the capability table and in
 * the default sets.
 */
#include "manifest/permissions.h"

namespace zephra_desktop::manifest {
namespace {

using Names = std::span<const std::string_view>;

// The program's own commands, under the app manifest key. The group has no default set, so each
// command is granted by its own allow identifier.
constexpr std::string_view kDesktopCommands[] = {
    "desktop_choose_download_directory",
    "desktop_confirm_resource_ready",
    "desktop_control_main_window",
    "desktop_control_player_window",
    "desktop_current_window_maximized",
    "desktop_export_diagnostics",
    "desktop_focus_player_window",
    "desktop_open_main_downloads",
    "desktop_open_player_window",
    "desktop_player_active",
    "desktop_player_fullscreen_state",
    "desktop_player_ready",
    "desktop_plugin_call",
    "desktop_prewarm_player_window",
    "desktop_report_boot_failure",
    "desktop_return_to_main_window",
    "desktop_runtime_info",
    "desktop_set_player_fullscreen",
    "desktop_set_remember_window_layout",
    "desktop_settings",
    "desktop_toggle_player_fullscreen",
};

// The "core" group has no commands. Its default set only refers to the default sets of the other
// core groups, which the Resolver finds through the colon in each name.
constexpr std::string_view kCoreDefault[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default",
};

constexpr std::string_view kAppCommands[] = {
    "app_hide",
    "app_show",
    "bundle_type",
    "default_window_icon",
    "fetch_data_store_identifiers",
    "identifier",
    "name",
    "register_listener",
    "remove_data_store",
    "remove_listener",
    "set_app_theme",
    "set_dock_visibility",
    "supports_multiple_windows",
    "ui_shell_version",
    "version",
};
// Members have no colon, so they resolve in this same group. Each must equal an identifier built
// from kAppCommands, e.g. allow-ui-shell-version from ui_shell_version, or resolution fails with
// an unknown permission.
constexpr std::string_view kAppDefault[] = {
    "allow-version",          "allow-name",
    "allow-ui-shell-version", "allow-identifier",
    "allow-bundle-type",      "allow-register-listener",
    "allow-remove-listener",  "allow-supports-multiple-windows",
};

constexpr std::string_view kEventCommands[] = {"emit", "emit_to", "listen", "unlisten"};
constexpr std::string_view kEventDefault[] = {"allow-listen", "allow-unlisten", "allow-emit",
                                              "allow-emit-to"};

// The image, menu, path, resources, tray, webview and window tables follow the same rule: every
// default member is the allow identifier of a command listed for that group.
constexpr std::string_view kImageCommands[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kImageDefault[] = {"allow-new", "allow-from-bytes", "allow-from-path",
                                              "allow-rgba", "allow-size"};

constexpr std::string_view kMenuCommands[] = {
    "append",
    "create_default",
    "get",
    "insert",
    "is_checked",
    "is_enabled",
    "items",
    "new",
    "popup",
    "prepend",
    "remove",
    "remove_at",
    "set_accelerator",
    "set_as_app_menu",
    "set_as_help_menu_for_nsapp",
    "set_as_window_menu",
    "set_as_windows_menu_for_nsapp",
    "set_checked",
    "set_enabled",
    "set_icon",
    "set_text",
    "text",
};
constexpr std::string_view kMenuDefault[] = {
    "allow-new",
    "allow-append",
    "allow-prepend",
    "allow-insert",
    "allow-remove",
    "allow-remove-at",
    "allow-items",
    "allow-get",
    "allow-popup",
    "allow-create-default",
    "allow-set-as-app-menu",
    "allow-set-as-window-menu",
    "allow-text",
    "allow-set-text",
    "allow-is-enabled",
    "allow-set-enabled",
    "allow-set-accelerator",
    "allow-set-as-windows-menu-for-nsapp",
    "allow-set-as-help-menu-for-nsapp",
    "allow-is-checked",
    "allow-set-checked",
    "allow-set-icon",
};

constexpr std::string_view kPathCommands[] = {"basename", "dirname",   "extname", "is_absolute",
                                              "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kPathDefault[] = {
    "allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
    "allow-dirname",           "allow-extname", "allow-basename",  "allow-is-absolute"};

constexpr std::string_view kResourcesCommands[] = {"close"};
constexpr std::string_view kResourcesDefault[] = {"allow-close"};

constexpr std::string_view kTrayCommands[] = {
    "get_by_id",
    "new",
    "remove_by_id",
    "set_icon",
    "set_icon_as_template",
    "set_icon_with_as_template",
    "set_menu",
    "set_show_menu_on_left_click",
    "set_temp_dir_path",
    "set_title",
    "set_tooltip",
    "set_visible",
};
constexpr std::string_view kTrayDefault[] = {
    "allow-new",
    "allow-get-by-id",
    "allow-remove-by-id",
    "allow-set-icon",
    "allow-set-menu",
    "allow-set-tooltip",
    "allow-set-title",
    "allow-set-visible",
    "allow-set-temp-dir-path",
    "allow-set-icon-as-template",
    "allow-set-icon-with-as-template",
    "allow-set-show-menu-on-left-click",
};

constexpr std::string_view kWebviewCommands[] = {
    "clear_all_browsing_data",
    "create_webview",
    "create_webview_window",
    "get_all_webviews",
    "internal_toggle_devtools",
    "print",
    "reparent",
    "set_webview_auto_resize",
    "set_webview_background_color",
    "set_webview_focus",
    "set_webview_position",
    "set_webview_size",
    "set_webview_zoom",
    "webview_close",
    "webview_hide",
    "webview_position",
    "webview_show",
    "webview_size",
};
constexpr std::string_view kWebviewDefault[] = {"allow-get-all-webviews", "allow-webview-position",
                                                "allow-webview-size", "allow-internal-toggle-devtools"};

constexpr std::string_view kWindowCommands[] = {
    "activity_name",
    "available_monitors",
    "center",
    "close",
    "create",
    "current_monitor",
    "cursor_position",
    "destroy",
    "get_all_windows",
    "hide",
    "inner_position",
    "inner_size",
    "internal_toggle_maximize",
    "is_always_on_top",
    "is_closable",
    "is_decorated",
    "is_enabled",
    "is_focused",
    "is_fullscreen",
    "is_maximizable",
    "is_maximized",
    "is_minimizable",
    "is_minimized",
    "is_resizable",
    "is_visible",
    "maximize",
    "minimize",
    "monitor_from_point",
    "outer_position",
    "outer_size",
    "primary_monitor",
    "request_user_attention",
    "scale_factor",
    "scene_identifier",
    "set_always_on_bottom",
    "set_always_on_top",
    "set_background_color",
    "set_badge_count",
    "set_badge_label",
    "set_closable",
    "set_content_protected",
    "set_cursor_grab",
    "set_cursor_icon",
    "set_cursor_position",
    "set_cursor_visible",
    "set_decorations",
    "set_effects",
    "set_enabled",
    "set_focus",
    "set_focusable",
    "set_fullscreen",
    "set_icon",
    "set_ignore_cursor_events",
    "set_max_size",
    "set_maximizable",
    "set_min_size",
    "set_minimizable",
    "set_overlay_icon",
    "set_position",
    "set_progress_bar",
    "set_resizable",
    "set_shadow",
    "set_simple_fullscreen",
    "set_size",
    "set_size_constraints",
    "set_skip_taskbar",
    "set_theme",
    "set_title",
    "set_title_bar_style",
    "set_visible_on_all_workspaces",
    "show",
    "start_dragging",
    "start_resize_dragging",
    "theme",
    "title",
    "toggle_maximize",
    "unmaximize",
    "unminimize",
};
// Holds the allow identifier of internal_toggle_maximize. allow-start-dragging is not in this set;
// the capability names it directly.
constexpr std::string_view kWindowDefault[] = {
    "allow-get-all-windows",    "allow-scale-factor",
    "allow-inner-position",     "allow-outer-position",
    "allow-inner-size",         "allow-outer-size",
    "allow-is-fullscreen",      "allow-is-minimized",
    "allow-is-maximized",       "allow-is-focused",
    "allow-is-decorated",       "allow-is-resizable",
    "allow-is-maximizable",     "allow-is-minimizable",
    "allow-is-closable",        "allow-is-visible",
    "allow-is-enabled",         "allow-title",
    "allow-current-monitor",    "allow-primary-monitor",
    "allow-monitor-from-point", "allow-available-monitors",
    "allow-cursor-position",    "allow-theme",
    "allow-is-always-on-top",   "allow-activity-name",
    "allow-scene-identifier",   "allow-internal-toggle-maximize",
};

constexpr std::string_view kOpenerCommands[] = {"open_path", "open_url", "reveal_item_in_dir"};
// allow-default-urls is not built from any command. It exists only because
// build_permission_manifests adds it afterwards.
constexpr std::string_view kOpenerDefault[] = {"allow-open-url", "allow-reveal-item-in-dir",
                                               "allow-default-urls"};
// The URLs the opener may open, carried by the scope-only permission "allow-default-urls".
constexpr std::string_view kOpenerDefaultUrls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// The source of one manifest: its key in the map, the commands that get allow and deny entries,
// and optionally the members of its default set.
struct GroupTable {
    std::string_view key;
    Names commands;
    std::optional<Names> default_members;  // absent: the group has no default set
};

// In the map's byte order.
const GroupTable kGroups[] = {
    {kAppManifestKey, kDesktopCommands, std::nullopt},
    {"core", {}, kCoreDefault},
    {"core:app", kAppCommands, kAppDefault},
    {"core:event", kEventCommands, kEventDefault},
    {"core:image", kImageCommands, kImageDefault},
    {"core:menu", kMenuCommands, kMenuDefault},
    {"core:path", kPathCommands, kPathDefault},
    {"core:resources", kResourcesCommands, kResourcesDefault},
    {"core:tray", kTrayCommands, kTrayDefault},
    {"core:webview", kWebviewCommands, kWebviewDefault},
    {"core:window", kWindowCommands, kWindowDefault},
    {"opener", kOpenerCommands, kOpenerDefault},
};

// Any action other than "allow" puts the command in the denied list.
PermissionEntry command_entry(std::string_view action, std::string_view command) {
    PermissionEntry entry;
    entry.identifier = permission_identifier(action, command);
    (action == "allow" ? entry.allowed_commands : entry.denied_commands).emplace_back(command);
    return entry;
}

PermissionManifest build_manifest(const GroupTable& group) {
    PermissionManifest manifest;
    // Allow entries are built first, then deny entries. Their identifiers differ by prefix, so the
    // two never collide.
    for (std::string_view action : {"allow", "deny"}) {
        for (std::string_view command : group.commands) {
            PermissionEntry entry = command_entry(action, command);
            std::string identifier = entry.identifier;
            manifest.permissions.insert_or_assign(std::move(identifier), std::move(entry));
        }
    }
    if (group.default_members) {
        // The default set always carries the identifier "default", the name the Resolver looks
        // for.
        PermissionSet set{.identifier = "default", .description = "", .members = {}};
        for (std::string_view member : *group.default_members)
            set.members.emplace_back(member);
        manifest.default_set = std::move(set);
    }
    return manifest;
}

}  // namespace

const PermissionEntry* PermissionManifest::find_permission(std::string_view identifier) const {
    auto it = permissions.find(identifier);
    return it == permissions.end() ? nullptr : &it->second;
}

const PermissionSet* PermissionManifest::find_set(std::string_view identifier) const {
    auto it = other_sets.find(identifier);
    return it == other_sets.end() ? nullptr : &it->second;
}

// Prefixes the action and turns underscores into hyphens: ("deny", "set_icon") gives
// "deny-set-icon".
std::string permission_identifier(std::string_view action, std::string_view command) {
    std::string identifier(action);
    identifier += '-';
    for (char c : command)
        identifier += c == '_' ? '-' : c;
    return identifier;
}

// Returns views into a static table that stays valid for the whole program.
std::span<const std::string_view> desktop_commands() {
    return kDesktopCommands;
}

// Each call builds fresh manifests; granted_command_keys and build_application_context each build
// their own.
ManifestMap build_permission_manifests() {
    ManifestMap manifests;
    // emplace keeps the first entry for a key; the keys in kGroups are distinct.
    for (const GroupTable& group : kGroups)
        manifests.emplace(group.key, build_manifest(group));

    // A scope-only entry: no commands, an allowed scope that starts empty, and no denied scope.
    PermissionEntry urls{.identifier = "allow-default-urls",
                         .allowed_commands = {},
                         .denied_commands = {},
                         .description = std::nullopt,
                         .allowed_scope = std::vector<ScopeEntry>{},
                         .denied_scope = std::nullopt,
                         .platforms = std::nullopt,
                         .version = std::nullopt};
    for (std::string_view url : kOpenerDefaultUrls)
        urls.allowed_scope->push_back({{"url", url}});
    // at needs the opener group, which kGroups lists. emplace does not replace an existing entry,
    // and no opener command yields the identifier allow-default-urls.
    manifests.at("opener").permissions.emplace(urls.identifier, std::move(urls));
    return manifests;
}

}  // namespace zephra_desktop::manifest
