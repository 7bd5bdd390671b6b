/*
 * Tests the application context and the permission manifests. The context's configuration, package
 * record, window icon, command authority and embedded assets are each checked against fixed
 * values. Semantic versions must parse and render back strictly. Every permission group must have
 * its expected sizes and ends, follow the allow/deny naming rule, and match only whole identifiers
 * on lookup. The context calls return an expected-style value, so each test asserts has_value
 * first and prints error() on failure.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "manifest/application_context.h"

namespace zephra_desktop::manifest {
namespace {

TEST(ApplicationContext, CarriesIdentityPackageAndSettings) {
    auto context = build_application_context();
    // On failure the error text is streamed into the assertion message.
    ASSERT_TRUE(context.has_value()) << context.error();
    const Configuration& config = context->configuration;

    EXPECT_EQ(config.product_name, "Quillo");
    EXPECT_EQ(config.version, "1.0.0");
    EXPECT_EQ(config.identifier, "com.velune.desktop");
    EXPECT_EQ(context->product_name(), "Quillo");
    EXPECT_EQ(context->version(), "1.0.0");

    const PackageRecord& package = context->package;
    EXPECT_EQ(package.display_name, "Quillo");
    // The package version is held as parsed components, not as the configuration's string.
    EXPECT_EQ(package.version.major, 1u);
    EXPECT_EQ(package.version.minor, 0u);
    EXPECT_EQ(package.version.patch, 0u);
    EXPECT_TRUE(package.version.pre_release.empty());
    EXPECT_TRUE(package.version.build_metadata.empty());
    EXPECT_EQ(package.authors, "Velune");
    EXPECT_EQ(package.description, "Velune desktop host");
    EXPECT_EQ(package.package_name, "velune-desktop");

    ASSERT_TRUE(config.build_settings.dev_url.has_value());
    const Url& dev = *config.build_settings.dev_url;
    EXPECT_EQ(dev.scheme, "http");
    EXPECT_EQ(dev.host, "localhost");
    EXPECT_EQ(dev.port, 5173);
    // to_string ends a URL with an empty path in "/", so the configured host and port render with
    // a trailing slash.
    EXPECT_EQ(dev.to_string(), "http://localhost:5173/");
    EXPECT_EQ(config.build_settings.frontend_dist, std::filesystem::path("../desktop-shell"));
    // Each before_* command is optional, and the ORed bool conversion checks that all three are
    // empty at once.
    EXPECT_FALSE(config.build_settings.before_dev_command || config.build_settings.before_build_command ||
                 config.build_settings.before_bundle_command);

    EXPECT_EQ(config.bundle_settings.icons,
              (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                        "icons/icon.icns", "icons/icon.ico"}));

    const AppSettings& app = config.app_settings;
    EXPECT_TRUE(app.windows.empty());
    // All four of these optional settings must be absent.
    EXPECT_FALSE(app.csp || app.dev_csp || app.tray_icon || app.asset_protocol_scope);
    EXPECT_FALSE(app.freeze_prototype);
    EXPECT_FALSE(app.with_global_api);
    EXPECT_TRUE(app.capabilities.empty());
    EXPECT_TRUE(app.headers.empty());
    EXPECT_TRUE(config.plugin_settings.empty());
    // Plugin settings are empty even though an opener group exists in the command authority's
    // manifests below, so the two are filled independently.
    EXPECT_EQ(config.plugin_settings.find("opener"), config.plugin_settings.end());

    EXPECT_FALSE(context->app_icon.has_value());
    EXPECT_FALSE(context->tray_icon.has_value());
    EXPECT_FALSE(context->plugin_scripts.has_value());
    ASSERT_TRUE(context->window_icon.has_value());
    EXPECT_EQ(context->window_icon->width, 32u);
    EXPECT_EQ(context->window_icon->height, 32u);
    // 4096 = 32 * 32 * 4 bytes of RGBA.
    EXPECT_EQ(context->window_icon->pixels.size(), 4096u);
    // The record refers to the constant table rather than a copy.
    EXPECT_EQ(context->window_icon->pixels.data(), window_icon_pixels().data());

    const ManifestMap& manifests = context->command_authority.manifests;
    std::vector<std::string> keys;
    // Map iteration is in byte order: "__app-acl__" comes first because '_' sorts below 'c', and
    // "core" comes before "core:app" as its prefix.
    for (const auto& [key, manifest] : manifests)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                              "core:menu", "core:path", "core:resources", "core:tray",
                                              "core:webview", "core:window", "opener"}));
    std::vector<std::string> allowed;
    for (const auto& [key, grants] : context->command_authority.allowed)
        allowed.push_back(key);
    // The granted keys must equal granted_command_keys() in both content and order.
    EXPECT_EQ(allowed, granted_command_keys());
}

TEST(ApplicationContext, EmbedsOnlyTheLoadingPage) {
    auto context = context_thread_main();
    ASSERT_TRUE(context.has_value()) << context.error();
    // The assets come through a pointer, which must be set before it is dereferenced.
    ASSERT_NE(context->assets, nullptr);
    const EmbeddedAssets& assets = *context->assets;

    const std::string_view expected =
        "<!doctype html>\n"
        "<html lang=\"zh-CN\">\n"
        "  <head>\n"
        "    <meta charset=\"UTF-8\" />\n"
        "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
        "    <title>Quillo</title>\n"
        "  </head>\n"
        "  <body>Quillo桌面资源正在加载。</body>\n"
        "</html>\n";
    auto page = assets.get("/index.html");
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(*page, expected);
    // The size counts UTF-8 bytes, so the non-ASCII text in the body adds more than one byte per
    // character.
    EXPECT_EQ(page->size(), 244u);
    EXPECT_EQ(std::count(page->begin(), page->end(), '\n'), 9);

    EXPECT_EQ(assets.files.size(), 1u);
    // get matches the path exactly: a missing or extra leading or trailing slash, a different case
    // or a shorter extension all miss.
    for (std::string_view other : {"/", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/"}) {
        EXPECT_FALSE(assets.get(other).has_value()) << other;
    }
    EXPECT_TRUE(assets.global_csp_hashes.empty());
    EXPECT_TRUE(assets.page_csp_hashes.empty());
}

TEST(SemanticVersion, ParsesAndRendersStrictly) {
    struct Valid {
        std::string_view text;
        std::uint64_t major, minor, patch;
        std::string_view pre, build;
    };
    for (const Valid& c : {
             Valid{"1.0.0", 1, 0, 0, "", ""},
             Valid{"0.10.2-beta.1", 0, 10, 2, "beta.1", ""},
             Valid{"2.3.4+build.07", 2, 3, 4, "", "build.07"},
             Valid{"1.2.3-rc.1+sha.5114f85", 1, 2, 3, "rc.1", "sha.5114f85"},
             Valid{"1.2.3-x-y-z.0", 1, 2, 3, "x-y-z.0", ""},
             Valid{"18446744073709551615.0.0", UINT64_MAX, 0, 0, "", ""},
         }) {
        auto version = parse_semantic_version(c.text);
        ASSERT_TRUE(version.has_value()) << c.text << ": " << version.error();
        EXPECT_EQ(version->major, c.major) << c.text;
        EXPECT_EQ(version->minor, c.minor) << c.text;
        EXPECT_EQ(version->patch, c.patch) << c.text;
        EXPECT_EQ(version->pre_release, c.pre) << c.text;
        EXPECT_EQ(version->build_metadata, c.build) << c.text;
        // Rendering must round-trip the exact text, which keeps "build.07" with its leading zero
        // in build metadata, while "1.0.0-01" is rejected below.
        EXPECT_EQ(render_version(*version), c.text);
    }
    // These cases reject leading zeros, empty or missing parts, empty pre-release identifiers,
    // non-ASCII characters, surrounding spaces and a "v" prefix.
    for (std::string_view invalid :
         {"", "1.0", "1.0.0.0", "01.0.0", "1.00.0", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a.",
          "v1.0.0", "1.0.0 ", " 1.0.0", "1.-1.0", "1..0", "1.0.0-é", "18446744073709551616.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(invalid).has_value()) << invalid;
    }
}

// Sizes and ends of every group of the framework's commands, in the map's byte order (the program's own
// group follows its desktop commands: EveryEntryFollowsTheAllowDenyRule).
TEST(PermissionManifests, GroupsHoldTheirEntriesAndDefaultSets) {
    // The expected counts, ends and default-set sizes are checked group by group.
    const ManifestMap manifests = build_permission_manifests();
    struct Case {
        std::string_view key;
        std::size_t permissions;
        // A value of -1 means the group has no default set.
        int default_members;  // -1: no default set
        std::string_view first, last;
    };
    for (const Case& c : {
             // "core" has no permissions of its own, only a default set of nine members that name
             // other groups' defaults.
             Case{"core", 0, 9, "", ""},
             Case{"core:app", 30, 8, "allow-app-hide", "deny-version"},
             Case{"core:event", 8, 4, "allow-emit", "deny-unlisten"},
             Case{"core:image", 10, 5, "allow-from-bytes", "deny-size"},
             Case{"core:menu", 44, 22, "allow-append", "deny-text"},
             Case{"core:path", 16, 8, "allow-basename", "deny-resolve-directory"},
             Case{"core:resources", 2, 1, "allow-close", "deny-close"},
             Case{"core:tray", 24, 12, "allow-get-by-id", "deny-set-visible"},
             Case{"core:webview", 36, 4, "allow-clear-all-browsing-data", "deny-webview-size"},
             Case{"core:window", 156, 28, "allow-activity-name", "deny-unminimize"},
             Case{"opener", 7, 3, "allow-default-urls", "deny-reveal-item-in-dir"},
         }) {
        SCOPED_TRACE(c.key);
        auto it = manifests.find(c.key);
        ASSERT_NE(it, manifests.end());
        const PermissionManifest& manifest = it->second;
        ASSERT_EQ(manifest.permissions.size(), c.permissions);
        // permissions is ordered by identifier, so every allow- entry sorts before every deny-
        // entry: the first entry is the smallest command's allow and the last is the largest
        // command's deny.
        if (c.permissions > 0) {
            EXPECT_EQ(manifest.permissions.begin()->first, c.first);
            EXPECT_EQ(manifest.permissions.rbegin()->first, c.last);
        }
        if (c.default_members < 0) {
            EXPECT_FALSE(manifest.default_set.has_value());
        } else {
            ASSERT_TRUE(manifest.default_set.has_value());
            EXPECT_EQ(manifest.default_set->identifier, "default");
            EXPECT_EQ(manifest.default_set->description, "");
            EXPECT_EQ(manifest.default_set->members.size(), static_cast<std::size_t>(c.default_members));
        }
        EXPECT_TRUE(manifest.other_sets.empty());
        EXPECT_FALSE(manifest.scope_schema.has_value());
        // Neither lookup finds "default", so the default set is reached only through default_set
        // and not by name.
        EXPECT_EQ(manifest.find_permission("default"), nullptr);
        EXPECT_EQ(manifest.find_set("default"), nullptr);
    }

    const auto& window = manifests.at("core:window").permissions;
    // The 156 window entries are 78 commands, each with one allow and one deny: index 77 is the
    // last allow and 78 the first deny.
    EXPECT_EQ(std::next(window.begin(), 77)->first, "allow-unminimize");
    EXPECT_EQ(std::next(window.begin(), 78)->first, "deny-activity-name");
}

// Each entry names one command of its group, by the allow/deny rule, with no optional field; every
// command of a group has both entries; default members name existing permissions or sets.
TEST(PermissionManifests, EveryEntryFollowsTheAllowDenyRule) {
    const ManifestMap manifests = build_permission_manifests();
    for (const auto& [key, manifest] : manifests) {
        SCOPED_TRACE(key);
        std::vector<std::string> allowed, denied;
        for (const auto& [identifier, entry] : manifest.permissions) {
            SCOPED_TRACE(identifier);
            EXPECT_EQ(entry.identifier, identifier);
            // None of the optional fields may be set on any entry.
            EXPECT_FALSE(entry.description || entry.platforms || entry.version || entry.denied_scope);
            // This scope-only entry has no command at all, so it is left out of the one-command
            // rule; LookupsMatchWholeIdentifiers checks it instead.
            if (key == "opener" && identifier == "allow-default-urls")
                continue;
            EXPECT_FALSE(entry.allowed_scope.has_value());
            // Each entry must name exactly one command, either allowed or denied.
            ASSERT_EQ(entry.allowed_commands.size() + entry.denied_commands.size(), 1u);
            const bool allows = !entry.allowed_commands.empty();
            const std::string& command = allows ? entry.allowed_commands[0] : entry.denied_commands[0];
            // The identifier must be built from the prefix and the command: for example, the
            // command "start_dragging" gives "allow-start-dragging".
            EXPECT_EQ(identifier, permission_identifier(allows ? "allow" : "deny", command));
            // Commands may contain only lowercase ASCII letters and underscores.
            EXPECT_EQ(command.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
            (allows ? allowed : denied).push_back(command);
        }
        // Equal lists mean every command has both an allow and a deny entry, with the commands in
        // the same order on both sides.
        EXPECT_EQ(allowed, denied);
        EXPECT_TRUE(std::is_sorted(allowed.begin(), allowed.end()));
        EXPECT_EQ(std::adjacent_find(allowed.begin(), allowed.end()), allowed.end());

        if (!manifest.default_set)
            continue;
        // Sorting a copy finds duplicates without reordering the original members, whose order is
        // checked in LookupsMatchWholeIdentifiers.
        std::vector<std::string> members = manifest.default_set->members;
        std::sort(members.begin(), members.end());
        EXPECT_EQ(std::adjacent_find(members.begin(), members.end()), members.end());
        for (const std::string& member : manifest.default_set->members) {
            // rfind splits a member such as "core:path:default" into the group "core:path" and
            // "default"; a member with no colon names a permission in this group.
            const std::size_t colon = member.rfind(':');
            if (colon == std::string::npos) {
                EXPECT_NE(manifest.find_permission(member), nullptr) << member;
                // Local default members may only be allow- entries.
                EXPECT_TRUE(member.starts_with("allow-")) << member;
            } else {
                auto group = manifests.find(member.substr(0, colon));
                ASSERT_NE(group, manifests.end()) << member;
                EXPECT_EQ(member.substr(colon + 1), "default");
                EXPECT_TRUE(group->second.default_set.has_value()) << member;
            }
        }
    }

    // The program's own group: exactly its desktop commands, with no default set.
    EXPECT_FALSE(manifests.at("__app-acl__").default_set.has_value());
    // Only allowed commands are collected, so deny entries are skipped; the result must match
    // desktop_commands() in order.
    const auto& app = manifests.at("__app-acl__").permissions;
    std::vector<std::string> commands;
    for (const auto& [identifier, entry] : app) {
        if (!entry.allowed_commands.empty())
            commands.push_back(entry.allowed_commands[0]);
    }
    EXPECT_EQ(commands, std::vector<std::string>(desktop_commands().begin(), desktop_commands().end()));
    EXPECT_EQ(commands.front(), "desktop_choose_download_directory");
}

TEST(PermissionManifests, LookupsMatchWholeIdentifiers) {
    const ManifestMap manifests = build_permission_manifests();
    auto allowed = [&](std::string_view group, std::string_view identifier) {
        const PermissionEntry* entry = manifests.at(std::string(group)).find_permission(identifier);
        return entry == nullptr ? std::vector<std::string>{"<none>"} : entry->allowed_commands;
    };
    using V = std::vector<std::string>;
    EXPECT_EQ(allowed("core:path", "allow-resolve"), V{"resolve"});
    // "allow-resolve" and "allow-resolve-directory" both exist, so the lookup must compare the
    // whole identifier and not a prefix.
    EXPECT_EQ(allowed("core:path", "allow-resolve-directory"), V{"resolve_directory"});
    EXPECT_EQ(allowed("core:app", "allow-fetch-data-store-identifiers"), V{"fetch_data_store_identifiers"});
    EXPECT_EQ(allowed("core:menu", "allow-set-as-windows-menu-for-nsapp"),
              V{"set_as_windows_menu_for_nsapp"});
    EXPECT_EQ(allowed("core:app", "allow-name"), V{"name"});
    EXPECT_EQ(allowed("core:image", "allow-new"), V{"new"});
    // The same identifier in two groups gives separate entries.
    EXPECT_EQ(allowed("core:menu", "allow-new"), V{"new"});
    EXPECT_EQ(allowed("core:window", "allow-start-dragging"), V{"start_dragging"});
    EXPECT_EQ(allowed("__app-acl__", "allow-desktop-settings"), V{"desktop_settings"});
    EXPECT_EQ(allowed("core:window", "allow-set-visible-on-all-workspaces"),
              V{"set_visible_on_all_workspaces"});
    // A truncated identifier finds nothing.
    EXPECT_EQ(allowed("core:path", "allow-resolv"), V{"<none>"});

    const PermissionEntry* deny_close = manifests.at("core:window").find_permission("deny-close");
    ASSERT_NE(deny_close, nullptr);
    EXPECT_EQ(deny_close->denied_commands, V{"close"});
    EXPECT_TRUE(deny_close->allowed_commands.empty());

    auto members = [&](std::string_view group) {
        return manifests.at(std::string(group)).default_set->members;
    };
    const V window = members("core:window");
    // start-dragging exists as a permission but is left out of the window group's default set.
    EXPECT_EQ(std::find(window.begin(), window.end(), "allow-start-dragging"), window.end());
    EXPECT_EQ(window.back(), "allow-internal-toggle-maximize");
    EXPECT_EQ(members("core:app")[2], "allow-ui-shell-version");
    EXPECT_EQ(members("core:tray").front(), "allow-new");
    EXPECT_EQ(members("core:tray").back(), "allow-set-show-menu-on-left-click");
    EXPECT_EQ(members("core:resources"), V{"allow-close"});
    // Members keep their listed order rather than a sorted one, so allow-default-urls comes last.
    EXPECT_EQ(members("opener"), (V{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
    EXPECT_EQ(members("core"), (V{"core:path:default", "core:event:default", "core:window:default",
                                  "core:webview:default", "core:app:default", "core:image:default",
                                  "core:resources:default", "core:menu:default", "core:tray:default"}));

    const PermissionEntry* urls = manifests.at("opener").find_permission("allow-default-urls");
    ASSERT_NE(urls, nullptr);
    EXPECT_TRUE(urls->allowed_commands.empty());
    EXPECT_TRUE(urls->denied_commands.empty());
    ASSERT_TRUE(urls->allowed_scope.has_value());
    // The scope is compared through its nlohmann::json dump: a list of four URL patterns.
    EXPECT_EQ(nlohmann::json(*urls->allowed_scope).dump(),
              R"([{"url":"mailto:*"},{"url":"tel:*"},{"url":"http://*"},{"url":"https://*"}])");
    EXPECT_FALSE(urls->denied_scope.has_value());
}

}  // namespace
}  // namespace zephra_desktop::manifest
