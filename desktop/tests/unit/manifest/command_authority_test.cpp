#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "bridge/commands.h"
#include "manifest/command_authority.h"
#include "support/fake_platform.h"
#include "support/plugin_call.h"
#include "support/runtime.h"

namespace zephra_desktop::manifest {
namespace {

using Keys = std::vector<std::string>;

const CommandAuthority& authority() {
    static const CommandAuthority built = [] {
        auto result = build_command_authority(build_permission_manifests());
        if (!result)
            throw std::runtime_error(result.error());
        return std::move(*result);
    }();
    return built;
}

Keys allowed_keys(const CommandAuthority& a) {
    Keys keys;
    for (const auto& [key, grants] : a.allowed)
        keys.push_back(key);
    return keys;
}

std::string refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}

constexpr std::string_view kMainPage = "zephra://localhost/index.html";
constexpr std::string_view kPlayerPage = "zephra://localhost/index.html?desktopWindow=player";

CallOrigin local(std::string_view window, std::string_view url = kMainPage) {
    return {std::string(window), std::string(url), true};
}

TEST(CommandAuthority, GrantsEachKeyToBothWindowsFromLocalAndDevelopmentPages) {
    const CommandAuthority& a = authority();
    EXPECT_EQ(a.allowed.begin()->first, "desktop_choose_download_directory");
    EXPECT_EQ(a.allowed.rbegin()->first, "plugin:window|title");
    EXPECT_EQ(allowed_keys(a), granted_command_keys());

    // Every key belongs to the program's own commands or to one of the built-in groups.
    std::set<std::string> groups;
    for (const auto& [key, grants] : a.allowed)
        groups.insert(key.starts_with("desktop_") ? "desktop_" : key.substr(0, key.find('|') + 1));
    EXPECT_EQ(groups,
              (std::set<std::string>{"desktop_", "plugin:app|", "plugin:event|", "plugin:image|",
                                     "plugin:menu|", "plugin:opener|", "plugin:path|", "plugin:resources|",
                                     "plugin:tray|", "plugin:webview|", "plugin:window|"}));
    // The shell-version command sorts where its grant must.
    auto shell = a.allowed.find("plugin:app|ui_shell_version");
    ASSERT_NE(shell, a.allowed.end());
    EXPECT_EQ(std::prev(shell)->first, "plugin:app|supports_multiple_windows");
    EXPECT_EQ(std::next(shell)->first, "plugin:app|version");

    for (const auto& [key, grants] : a.allowed) {
        SCOPED_TRACE(key);
        ASSERT_EQ(grants.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<LocalPages>(grants[0].origin));
        ASSERT_TRUE(std::holds_alternative<RemoteUrl>(grants[1].origin));
        EXPECT_EQ(std::get<RemoteUrl>(grants[1].origin).text, "http://localhost:5173/*");
        for (const CommandGrant& grant : grants) {
            ASSERT_EQ(grant.window_patterns.size(), 2u);
            EXPECT_EQ(grant.window_patterns[0].text(), "main");
            EXPECT_EQ(grant.window_patterns[1].text(), "player");
            EXPECT_TRUE(grant.webview_patterns.empty());
            EXPECT_FALSE(grant.scope_id.has_value());
        }
    }
    EXPECT_TRUE(a.denied.empty());
    EXPECT_TRUE(a.command_scopes.empty());
    EXPECT_TRUE(a.own_commands_need_grant);
    ASSERT_EQ(a.global_scopes.size(), 1u);
    const ScopeLists& opener = a.global_scopes.at("opener");
    EXPECT_EQ(nlohmann::json(opener.allowed_entries).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_TRUE(opener.denied_entries.empty());
}

// The built-in keys the capability's permissions expand to in the program's manifests, written out
// once here; the program's own commands are the manifest's desktop commands.
const Keys kBuiltinKeys = {
    "plugin:app|bundle_type",
    "plugin:app|identifier",
    "plugin:app|name",
    "plugin:app|register_listener",
    "plugin:app|remove_listener",
    "plugin:app|supports_multiple_windows",
    "plugin:app|ui_shell_version",
    "plugin:app|version",
    "plugin:event|emit",
    "plugin:event|emit_to",
    "plugin:event|listen",
    "plugin:event|unlisten",
    "plugin:image|from_bytes",
    "plugin:image|from_path",
    "plugin:image|new",
    "plugin:image|rgba",
    "plugin:image|size",
    "plugin:menu|append",
    "plugin:menu|create_default",
    "plugin:menu|get",
    "plugin:menu|insert",
    "plugin:menu|is_checked",
    "plugin:menu|is_enabled",
    "plugin:menu|items",
    "plugin:menu|new",
    "plugin:menu|popup",
    "plugin:menu|prepend",
    "plugin:menu|remove",
    "plugin:menu|remove_at",
    "plugin:menu|set_accelerator",
    "plugin:menu|set_as_app_menu",
    "plugin:menu|set_as_help_menu_for_nsapp",
    "plugin:menu|set_as_window_menu",
    "plugin:menu|set_as_windows_menu_for_nsapp",
    "plugin:menu|set_checked",
    "plugin:menu|set_enabled",
    "plugin:menu|set_icon",
    "plugin:menu|set_text",
    "plugin:menu|text",
    "plugin:opener|open_url",
    "plugin:path|basename",
    "plugin:path|dirname",
    "plugin:path|extname",
    "plugin:path|is_absolute",
    "plugin:path|join",
    "plugin:path|normalize",
    "plugin:path|resolve",
    "plugin:path|resolve_directory",
    "plugin:resources|close",
    "plugin:tray|get_by_id",
    "plugin:tray|new",
    "plugin:tray|remove_by_id",
    "plugin:tray|set_icon",
    "plugin:tray|set_icon_as_template",
    "plugin:tray|set_icon_with_as_template",
    "plugin:tray|set_menu",
    "plugin:tray|set_show_menu_on_left_click",
    "plugin:tray|set_temp_dir_path",
    "plugin:tray|set_title",
    "plugin:tray|set_tooltip",
    "plugin:tray|set_visible",
    "plugin:webview|get_all_webviews",
    "plugin:webview|internal_toggle_devtools",
    "plugin:webview|webview_position",
    "plugin:webview|webview_size",
    "plugin:window|activity_name",
    "plugin:window|available_monitors",
    "plugin:window|current_monitor",
    "plugin:window|cursor_position",
    "plugin:window|get_all_windows",
    "plugin:window|inner_position",
    "plugin:window|inner_size",
    "plugin:window|internal_toggle_maximize",
    "plugin:window|is_always_on_top",
    "plugin:window|is_closable",
    "plugin:window|is_decorated",
    "plugin:window|is_enabled",
    "plugin:window|is_focused",
    "plugin:window|is_fullscreen",
    "plugin:window|is_maximizable",
    "plugin:window|is_maximized",
    "plugin:window|is_minimizable",
    "plugin:window|is_minimized",
    "plugin:window|is_resizable",
    "plugin:window|is_visible",
    "plugin:window|monitor_from_point",
    "plugin:window|outer_position",
    "plugin:window|outer_size",
    "plugin:window|primary_monitor",
    "plugin:window|scale_factor",
    "plugin:window|scene_identifier",
    "plugin:window|start_dragging",
    "plugin:window|theme",
    "plugin:window|title",
};

// The desktop commands and the listed built-in keys.
std::set<std::string> expected_keys() {
    std::set<std::string> keys(kBuiltinKeys.begin(), kBuiltinKeys.end());
    for (std::string_view command : desktop_commands())
        keys.emplace(command);
    return keys;
}

std::set<std::string> as_set(const Keys& keys) {
    return {keys.begin(), keys.end()};
}

TEST(CommandAuthority, TheDerivedGrantsAreExactlyTheListedKeys) {
    EXPECT_EQ(as_set(allowed_keys(authority())), expected_keys());
    EXPECT_EQ(as_set(granted_command_keys()), expected_keys());
}

// Grants follow the manifests they are built from: a permission taken out of a set is no longer
// granted, and a denial in the capability's permissions is a denial of the authority.
TEST(CommandAuthority, GrantsFollowTheManifestsTheyAreBuiltFrom) {
    ManifestMap manifests = build_permission_manifests();
    auto& window_default = manifests.at("core:window").default_set->members;
    std::erase(window_default, "allow-title");
    auto narrowed = build_command_authority(manifests);
    ASSERT_TRUE(narrowed.has_value()) << narrowed.error();
    std::set<std::string> without_title = expected_keys();
    without_title.erase("plugin:window|title");
    EXPECT_EQ(as_set(allowed_keys(*narrowed)), without_title);
    EXPECT_FALSE(CommandCheck(*narrowed).admit("plugin:window|title", local("main")).has_value());

    ManifestMap denying = build_permission_manifests();
    auto& own = denying.at(std::string(kAppManifestKey)).permissions.at("allow-desktop-settings");
    own.denied_commands = own.allowed_commands;
    auto denied = build_command_authority(denying);
    ASSERT_TRUE(denied.has_value()) << denied.error();
    EXPECT_TRUE(denied->denied.contains("desktop_settings"));
    auto refused = CommandCheck(*denied).admit("desktop_settings", local("main"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), refusal("desktop_settings"));

    ManifestMap missing = build_permission_manifests();
    missing.erase("opener");
    auto broken = build_command_authority(missing);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), "unknown permission group `opener`");
}

// The permissions the capability names, expanded through the manifests, are exactly the granted keys.
TEST(CommandAuthority, CapabilityPermissionsResolveToExactlyTheGrantedKeys) {
    const CommandAuthority& a = authority();
    auto resolved = resolve_permissions(a.manifests, capability_permissions());
    ASSERT_TRUE(resolved.has_value()) << resolved.error();
    EXPECT_EQ(resolved->allowed_keys, allowed_keys(a));
    EXPECT_TRUE(resolved->denied_keys.empty());
    ASSERT_EQ(resolved->global_scopes.size(), a.global_scopes.size());
    for (const auto& [group, scope] : a.global_scopes) {
        ASSERT_TRUE(resolved->global_scopes.contains(group)) << group;
        EXPECT_EQ(resolved->global_scopes.at(group).allowed_entries, scope.allowed_entries) << group;
        EXPECT_EQ(resolved->global_scopes.at(group).denied_entries, scope.denied_entries) << group;
    }
}

TEST(CommandAuthority, ResolverExpandsSetsAndRefusesUnknownNames) {
    const ManifestMap manifests = build_permission_manifests();
    struct Case {
        std::vector<std::string_view> refs;
        Keys allowed;
        Keys denied;
        std::size_t opener_scope;
    };
    for (const Case& c : {
             Case{{"opener:default"}, {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"}, {}, 4},
             Case{{"opener:allow-default-urls"}, {}, {}, 4},
             Case{{"opener:default", "opener:allow-default-urls"},
                  {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"},
                  {},
                  4},
             Case{{"core:path:allow-resolve"}, {"plugin:path|resolve"}, {}, 0},
             Case{{"core:resources:default"}, {"plugin:resources|close"}, {}, 0},
             Case{{"deny-desktop-settings", "allow-desktop-settings"},
                  {"desktop_settings"},
                  {"desktop_settings"},
                  0},
             Case{{"core:window:deny-close"}, {}, {"plugin:window|close"}, 0},
         }) {
        auto resolved = resolve_permissions(manifests, c.refs);
        ASSERT_TRUE(resolved.has_value()) << resolved.error();
        EXPECT_EQ(resolved->allowed_keys, c.allowed) << c.refs.front();
        EXPECT_EQ(resolved->denied_keys, c.denied) << c.refs.front();
        const auto scope = resolved->global_scopes.find("opener");
        EXPECT_EQ(scope == resolved->global_scopes.end() ? 0 : scope->second.allowed_entries.size(),
                  c.opener_scope);
    }

    auto contains = [](const Keys& keys, std::string_view key) {
        return std::find(keys.begin(), keys.end(), key) != keys.end();
    };
    const std::vector<std::string_view> window_default = {"core:window:default"};
    auto window = resolve_permissions(manifests, window_default);
    ASSERT_TRUE(window.has_value());
    EXPECT_EQ(window->allowed_keys.size(), 28u);
    EXPECT_FALSE(contains(window->allowed_keys, "plugin:window|start_dragging"));
    EXPECT_TRUE(contains(window->allowed_keys, "plugin:window|internal_toggle_maximize"));
    const std::vector<std::string_view> app_default = {"core:app:default"};
    auto app = resolve_permissions(manifests, app_default);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->allowed_keys.size(), 8u);
    EXPECT_FALSE(contains(app->allowed_keys, "plugin:app|app_hide"));
    const std::vector<std::string_view> webview_default = {"core:webview:default"};
    auto webview = resolve_permissions(manifests, webview_default);
    ASSERT_TRUE(webview.has_value());
    EXPECT_EQ(webview->allowed_keys,
              (Keys{"plugin:webview|get_all_webviews", "plugin:webview|internal_toggle_devtools",
                    "plugin:webview|webview_position", "plugin:webview|webview_size"}));

    struct Bad {
        std::string_view ref;
        std::string_view error;
    };
    for (const Bad& c :
         {Bad{"core:nothing:default", "unknown permission group `core:nothing`"},
          Bad{"core:window:allow-fly", "unknown permission `core:window:allow-fly`"},
          Bad{"default", "unknown permission `__app-acl__:default`"},
          Bad{"allow-desktop-settings ", "unknown permission `__app-acl__:allow-desktop-settings `"}}) {
        const std::vector<std::string_view> refs = {c.ref};
        auto resolved = resolve_permissions(manifests, refs);
        ASSERT_FALSE(resolved.has_value()) << c.ref;
        EXPECT_EQ(resolved.error(), c.error);
    }

    // A set that names itself ends with an error rather than recursing for ever.
    ManifestMap looping;
    looping["loop"].default_set = PermissionSet{"default", "", {"loop:default"}};
    const std::vector<std::string_view> loop = {"loop:default"};
    auto cycled = resolve_permissions(looping, loop);
    ASSERT_FALSE(cycled.has_value());
    EXPECT_EQ(cycled.error(), "permission sets nest too deep at `default`");
}

TEST(CommandCheck, AdmitsEveryGrantedKeyFromLocalPagesOfBothWindowsInBothBuilds) {
    for (GrantMode mode : {GrantMode::Release, GrantMode::Development}) {
        const CommandCheck check(authority(), mode);
        for (const std::string& key : granted_command_keys()) {
            for (const CallOrigin& origin :
                 {local("main"), local("player", kPlayerPage), local("main", kPlayerPage),
                  local("player", "zephra://localhost/"), local("main", "ZEPHRA://LocalHost/index.html")}) {
                EXPECT_TRUE(check.admit(key, origin).has_value())
                    << key << " " << origin.window_label << " " << origin.page_url;
            }
        }
    }
}

TEST(CommandCheck, DevelopmentOriginCountsOnlyInDevelopmentBuilds) {
    const CommandCheck release(authority(), GrantMode::Release);
    const CommandCheck development(authority(), GrantMode::Development);
    for (const std::string& key : granted_command_keys()) {
        for (std::string_view url :
             {"http://localhost:5173/", "http://localhost:5173/index.html?desktopWindow=player",
              "http://localhost:5173/deep/path?q=1#frag", "http://localhost:5173"}) {
            for (std::string_view window : {"main", "player"}) {
                const CallOrigin origin{std::string(window), std::string(url), true};
                EXPECT_TRUE(development.admit(key, origin).has_value()) << key << " " << url;
                auto refused = release.admit(key, origin);
                ASSERT_FALSE(refused.has_value()) << key << " " << url;
                EXPECT_EQ(refused.error(), refusal(key));
                // A frame inside the development page is never admitted.
                const CallOrigin frame{std::string(window), std::string(url), false};
                auto from_frame = development.admit(key, frame);
                ASSERT_FALSE(from_frame.has_value()) << key << " " << url;
                EXPECT_EQ(from_frame.error(), refusal(key));
            }
        }
    }
}

// Calls that no grant admits, refused alike in both builds.
TEST(CommandCheck, RefusesWithTheAclMessage) {
    struct Case {
        std::string_view key;
        std::string_view window;
        std::string_view url;
        bool top_level = true;
    };
    const Case cases[] = {
        // Windows other than the program's two.
        {"desktop_settings", "splash", kMainPage},
        {"desktop_settings", "Main", kMainPage},
        {"desktop_settings", "main ", kMainPage},
        {"desktop_settings", "", kMainPage},
        {"desktop_settings", "splash", "http://localhost:5173/"},
        // Keys outside the granted list, or spelled differently.
        {"desktop_settings ", "main", kMainPage},
        {" desktop_settings", "main", kMainPage},
        {"Desktop_settings", "main", kMainPage},
        {"DESKTOP_SETTINGS", "main", kMainPage},
        {"plugin:Window|start_dragging", "main", kMainPage},
        {"plugin:core:window|start_dragging", "main", kMainPage},
        {"start_dragging", "main", kMainPage},
        {"desktop_does_not_exist", "main", kMainPage},
        {"", "main", kMainPage},
        // Commands of granted groups that are not granted.
        {"plugin:window|set_title", "main", kMainPage},
        {"plugin:window|close", "player", kPlayerPage},
        {"plugin:opener|open_path", "main", kMainPage},
        {"plugin:opener|reveal_item_in_dir", "main", kMainPage},
        {"plugin:app|app_hide", "main", kMainPage},
        {"plugin:webview|create_webview_window", "main", kMainPage},
        // Pages that are neither local nor the development origin.
        {"desktop_settings", "main", kMainPage, false},
        {"desktop_settings", "main", "https://localhost:5173/"},
        {"desktop_settings", "main", "http://localhost:5174/"},
        {"desktop_settings", "main", "http://127.0.0.1:5173/"},
        {"desktop_settings", "main", "http://localhost/"},
        {"desktop_settings", "main", "http://localhost:80/"},
        {"desktop_settings", "main", "http://localhost.:5173/"},
        {"desktop_settings", "main", "http://localhost:5173@evil.example/"},
        {"desktop_settings", "main", "http://user@localhost:5173/"},
        {"desktop_settings", "main", "http://evil.example/?http://localhost:5173/"},
        {"desktop_settings", "main", "ws://localhost:5173/"},
        {"desktop_settings", "main", "zephra://localhost@evil/"},
        {"desktop_settings", "main", "zephra://evil@localhost/"},
        {"desktop_settings", "main", "zephra://localhost:80/"},
        {"desktop_settings", "main", "zephra://localhost./"},
        {"desktop_settings", "main", "zephra://127.0.0.1/index.html"},
        {"desktop_settings", "main", "zephra:///index.html"},
        {"desktop_settings", "main", "zephra:localhost/index.html"},
        {"desktop_settings", "main", "about:blank"},
        {"desktop_settings", "main", ""},
    };
    for (GrantMode mode : {GrantMode::Release, GrantMode::Development}) {
        const CommandCheck check(authority(), mode);
        for (const Case& c : cases) {
            const CallOrigin origin{std::string(c.window), std::string(c.url), c.top_level};
            auto result = check.admit(c.key, origin);
            ASSERT_FALSE(result.has_value()) << "[" << c.key << "] [" << c.window << "] " << c.url;
            EXPECT_EQ(result.error(), refusal(c.key));
        }
    }
}

TEST(CommandCheck, WindowAndOpenerGroupsAreGrantedOnlyInPart) {
    const CommandCheck check(authority(), GrantMode::Release);
    struct Case {
        std::string_view key;
        bool admitted;
    };
    for (const Case& c :
         {Case{"plugin:window|start_dragging", true}, Case{"plugin:window|internal_toggle_maximize", true},
          Case{"plugin:window|set_title", false}, Case{"plugin:window|close", false},
          Case{"plugin:opener|open_url", true}, Case{"plugin:opener|open_path", false},
          Case{"plugin:opener|reveal_item_in_dir", false}}) {
        for (std::string_view window : {"main", "player"}) {
            EXPECT_EQ(check.admit(c.key, local(window)).has_value(), c.admitted) << c.key << " " << window;
        }
    }
}

// The check as the command dispatcher applies it to every call: a refused call never reaches its
// handler; an admitted key without a row is not found.
TEST(CommandCheck, RefusedCallNeverReachesItsHandler) {
    const CommandCheck check(authority(), GrantMode::Release);
    auto remote = check.admit("desktop_settings", {"main", "http://localhost:5173/", true});
    ASSERT_FALSE(remote.has_value());
    EXPECT_EQ(remote.error(), refusal("desktop_settings"));

    testing::FakePlatform platform;
    support::Runtime runtime(1, 1);
    std::vector<std::string> reached;
    // Knows only one of the program's own commands.
    std::vector<commands::CommandRow> rows;
    rows.push_back(
        {.name = "desktop_settings", .handler = [&](commands::CallContext& c) -> commands::CommandResult {
             reached.push_back(c.call.command);
             return nullptr;
         }});
    commands::CommandDispatcher dispatcher(platform, runtime, testing::program_facts(), authority(),
                                           std::move(rows));
    platform.set_command_handler(dispatcher);

    auto refused = platform.invoke("main", "plugin:window|set_title", nlohmann::json::object());
    ASSERT_TRUE(refused->settled);
    EXPECT_FALSE(refused->resolved);
    EXPECT_EQ(refused->value, refusal("plugin:window|set_title"));
    auto foreign = platform.invoke("splash", "desktop_settings", nlohmann::json::object());
    ASSERT_TRUE(foreign->settled);
    EXPECT_FALSE(foreign->resolved);
    EXPECT_EQ(foreign->value, refusal("desktop_settings"));
    EXPECT_TRUE(reached.empty());

    EXPECT_TRUE(
        platform.invoke("player", "desktop_settings", nlohmann::json::object(), std::string(kPlayerPage))
            ->resolved);
    EXPECT_EQ(reached, Keys{"desktop_settings"});

    auto unhandled = platform.invoke("main", "plugin:path|join", nlohmann::json::object());
    ASSERT_TRUE(unhandled->settled);
    EXPECT_FALSE(unhandled->resolved);
    EXPECT_EQ(unhandled->value, "Command plugin:path|join not found");
    EXPECT_EQ(reached, Keys{"desktop_settings"});
}

// The authority's data allows more than this program uses: a denial outweighs a grant, and without
// own_commands_need_grant the program's own commands pass unchecked while built-in ones still need one.
TEST(CommandCheck, DenialOutweighsGrantAndOwnCommandsMayGoUnchecked) {
    auto built = build_command_authority(build_permission_manifests());
    ASSERT_TRUE(built.has_value());
    CommandAuthority a = std::move(*built);
    std::vector<LabelPattern> main_only;
    main_only.push_back(*LabelPattern::compile("main"));
    a.denied["desktop_settings"].push_back(
        CommandGrant{LocalPages{}, std::move(main_only), {}, std::nullopt});

    const CommandCheck check(a, GrantMode::Release);
    auto denied = check.admit("desktop_settings", local("main"));
    ASSERT_FALSE(denied.has_value());
    EXPECT_EQ(denied.error(), refusal("desktop_settings"));
    EXPECT_TRUE(check.admit("desktop_settings", local("player")).has_value());

    a.own_commands_need_grant = false;
    EXPECT_TRUE(check.admit("desktop_not_granted", local("splash")).has_value());
    EXPECT_FALSE(check.admit("desktop_settings", local("main")).has_value());
    EXPECT_FALSE(check.admit("plugin:window|set_title", local("main")).has_value());
}

TEST(OpenerScope, OpensOnlyTheDefaultSchemes) {
    struct Case {
        std::string_view url;
        bool allowed;
    };
    for (const Case& c : {
             Case{"https://velune.example/help", true},
             Case{"http://velune.example", true},
             Case{"HTTPS://velune.example/", true},
             Case{"mailto:support@velune.example", true},
             Case{"tel:+8610123456", true},
             Case{"file:///etc/passwd", false},
             Case{"javascript:alert(1)", false},
             Case{"zephra://localhost/index.html", false},
             Case{"ftp://velune.example/", false},
             Case{"httpx://velune.example/", false},
             Case{"http:/velune.example", false},
             Case{"https://velune.example/a b", false},
             Case{"https://velune.example/\n", false},
             Case{"velune.example", false},
             Case{"", false},
         }) {
        EXPECT_EQ(opener_allows_url(authority(), c.url), c.allowed) << c.url;
    }

    auto built = build_command_authority(build_permission_manifests());
    ASSERT_TRUE(built.has_value());
    built->global_scopes["opener"].denied_entries.push_back({{"url", "https://blocked.example/*"}});
    EXPECT_FALSE(opener_allows_url(*built, "https://blocked.example/page"));
    EXPECT_TRUE(opener_allows_url(*built, "https://velune.example/page"));
    built->global_scopes.clear();
    EXPECT_FALSE(opener_allows_url(*built, "https://velune.example/page"));
}

}  // namespace
}  // namespace zephra_desktop::manifest
