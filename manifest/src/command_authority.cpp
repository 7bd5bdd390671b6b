/*
 * Decides which commands a calling page may invoke and which URLs the opener may open.
 * resolve_permissions uses a Resolver to expand the capability's permission references through the
 * permission manifests, collecting allowed and denied command keys and per-group scope lists.
 * build_command_authority then attaches the same two grants to every key: one for local pages and
 * one for the development URL pattern, each limited to the windows "main" and "player". At call
 * time, CommandCheck::admit reads the caller once, refuses the key if any deny grant admits the
 * caller, and otherwise requires an allow grant. opener_allows_url separately matches a URL
 * against the opener group's global scope.
 */
#include "manifest/command_authority.h"

#include <fmt/format.h>
#include <algorithm>
#include <set>

#include "manifest/url.h"

namespace zephra_desktop::manifest {
namespace {

using Names = std::span<const std::string_view>;

// Window labels that every grant covers; build_grants compiles them as label patterns.
constexpr std::string_view kGrantWindows[] = {"main", "player"};

// What the capability names. The program's own commands are granted one allow permission each.
const std::vector<std::string_view>& capability_table() {
    // Built once, on first call. The inner static `own` keeps the generated strings alive, because
    // the returned table holds views into them.
    static const std::vector<std::string_view> table = [] {
        static std::vector<std::string> own;
        // Each of the program's own commands gets its allow identifier, e.g. desktop_player_ready
        // becomes allow-desktop-player-ready. Having no colon, it resolves in the app manifest.
        for (std::string_view command : desktop_commands())
            own.push_back(permission_identifier("allow", command));
        std::vector<std::string_view> refs(own.begin(), own.end());
        // The group comes before the last colon: "core:window:allow-start-dragging" names
        // permission allow-start-dragging in group core:window, and "core:default" names the
        // default set of group core.
        for (std::string_view ref : {"core:default", "core:window:allow-start-dragging",
                                     "opener:allow-open-url", "opener:allow-default-urls"}) {
            refs.push_back(ref);
        }
        return refs;
    }();
    return table;
}

// Stops at the first label that fails to compile and returns its error.
std::expected<std::vector<LabelPattern>, std::string> compile_labels(Names labels) {
    std::vector<LabelPattern> patterns;
    for (std::string_view label : labels) {
        auto pattern = LabelPattern::compile(label);
        if (!pattern)
            return std::unexpected(pattern.error());
        patterns.push_back(std::move(*pattern));
    }
    return patterns;
}

// Builds a fresh pair of grants. The first admits only local pages. The second admits pages whose
// URL matches the development pattern, which grant_admits honours only in development mode. Both
// carry window patterns and no webview patterns.
std::expected<std::vector<CommandGrant>, std::string> build_grants() {
    std::vector<CommandGrant> grants;
    auto local_windows = compile_labels(kGrantWindows);
    if (!local_windows)
        return std::unexpected(local_windows.error());
    grants.push_back(CommandGrant{LocalPages{}, std::move(*local_windows), {}, std::nullopt});

    auto pattern = UrlPattern::compile(kDevelopmentUrlPattern);
    if (!pattern)
        return std::unexpected(pattern.error());
    auto remote_windows = compile_labels(kGrantWindows);
    if (!remote_windows)
        return std::unexpected(remote_windows.error());
    grants.push_back(CommandGrant{RemoteUrl{std::move(*pattern), std::string(kDevelopmentUrlPattern)},
                                  std::move(*remote_windows),
                                  {},
                                  std::nullopt});
    return grants;
}

// Lowercases ASCII letters only; every other byte, including UTF-8 sequences, passes through
// unchanged.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Expands permission references through the manifests.
class Resolver {
  public:
    explicit Resolver(const ManifestMap& manifests) : manifests_(manifests) {}

    // "default" means the group's default set. Any other identifier is looked up first as a
    // permission entry, then as a named set. An entry adds its commands and scopes directly. A set
    // recurses into each member at depth + 1, so a cyclic set ends with an error once depth passes
    // 16 instead of looping. A group without a default set makes "default" an unknown permission.
    std::expected<void, std::string> add(std::string_view group, std::string_view identifier, int depth) {
        if (depth > 16)
            return std::unexpected(fmt::format("permission sets nest too deep at `{}`", identifier));
        auto manifest_it = manifests_.find(group);
        if (manifest_it == manifests_.end())
            return std::unexpected(fmt::format("unknown permission group `{}`", group));
        const PermissionManifest& manifest = manifest_it->second;

        const PermissionSet* set = nullptr;
        if (identifier == "default") {
            if (manifest.default_set)
                set = &*manifest.default_set;
        } else if (const PermissionEntry* entry = manifest.find_permission(identifier)) {
            add_entry(group, *entry);
            return {};
        } else {
            set = manifest.find_set(identifier);
        }
        if (set == nullptr)
            return std::unexpected(fmt::format("unknown permission `{}:{}`", group, identifier));
        for (const std::string& member : set->members) {
            // Members without a colon resolve in the set's own group.
            auto added = add_reference(member, group, depth + 1);
            if (!added)
                return added;
        }
        return {};
    }

    // A reference without a colon belongs to `home`.
    std::expected<void, std::string> add_reference(std::string_view reference, std::string_view home,
                                                   int depth) {
        // Splits at the last colon so the group itself may contain colons: "core:window:allow-x"
        // gives group "core:window" and identifier "allow-x".
        const std::size_t colon = reference.rfind(':');
        if (colon == std::string_view::npos)
            return add(home, reference, depth);
        return add(reference.substr(0, colon), reference.substr(colon + 1), depth);
    }

    // Called once at the end on an rvalue. It copies the sorted, deduplicated key sets into the
    // result and moves the result out.
    ResolvedCapability finish() && {
        result_.allowed_keys.assign(allowed_.begin(), allowed_.end());
        result_.denied_keys.assign(denied_.begin(), denied_.end());
        return std::move(result_);
    }

  private:
    // Keys go into sets, so a command reached through several paths is recorded once. A group's
    // scope lists are created only when the entry carries a scope, and a value already in a list
    // is not appended again.
    void add_entry(std::string_view group, const PermissionEntry& entry) {
        for (const std::string& command : entry.allowed_commands)
            allowed_.insert(command_key(group, command));
        for (const std::string& command : entry.denied_commands)
            denied_.insert(command_key(group, command));
        if (!entry.allowed_scope && !entry.denied_scope)
            return;
        // operator[] creates empty lists the first time a group contributes a scope.
        ScopeLists& scope = result_.global_scopes[std::string(group)];
        auto append = [](std::vector<ScopeEntry>& to, const std::optional<std::vector<ScopeEntry>>& from) {
            if (!from)
                return;
            for (const ScopeEntry& value : *from) {
                if (std::find(to.begin(), to.end(), value) == to.end())
                    to.push_back(value);
            }
        };
        append(scope.allowed_entries, entry.allowed_scope);
        append(scope.denied_entries, entry.denied_scope);
    }

    const ManifestMap& manifests_;
    // Sorted sets with a transparent comparator; finish writes them out in this order.
    std::set<std::string, std::less<>> allowed_;
    std::set<std::string, std::less<>> denied_;
    ResolvedCapability result_;
};

}  // namespace

// Builds the key that the checks look up. App-manifest commands keep their bare name. Other groups
// become plugin:<group>|<command> with any leading "core:" dropped, e.g. (core:window,
// start_dragging) gives plugin:window|start_dragging and (opener, open_url) gives
// plugin:opener|open_url.
std::string command_key(std::string_view group, std::string_view command) {
    if (group == kAppManifestKey)
        return std::string(command);
    if (group.starts_with("core:"))
        group.remove_prefix(5);
    return fmt::format("plugin:{}|{}", group, command);
}

// A resolution error yields an empty list rather than an error.
std::vector<std::string> granted_command_keys() {
    auto resolved = resolve_permissions(build_permission_manifests(), capability_permissions());
    return resolved ? std::move(resolved->allowed_keys) : std::vector<std::string>{};
}

std::span<const std::string_view> capability_permissions() {
    return capability_table();
}

// Takes the manifests by value and keeps them in the authority after resolving.
std::expected<CommandAuthority, std::string> build_command_authority(ManifestMap manifests) {
    // The granted keys and scopes are what the capability's permissions expand to in these manifests.
    auto resolved = resolve_permissions(manifests, capability_permissions());
    if (!resolved)
        return std::unexpected(resolved.error());
    CommandAuthority authority;
    // build_grants runs once per key, so each key owns its own grant vector.
    for (std::string& key : resolved->allowed_keys) {
        auto grants = build_grants();
        if (!grants)
            return std::unexpected(grants.error());
        authority.allowed.insert_or_assign(std::move(key), std::move(*grants));
    }
    for (std::string& key : resolved->denied_keys) {
        auto grants = build_grants();
        if (!grants)
            return std::unexpected(grants.error());
        authority.denied.insert_or_assign(std::move(key), std::move(*grants));
    }
    authority.global_scopes = std::move(resolved->global_scopes);
    // The opener checks its scope on every URL: an empty one refuses them all.
    authority.global_scopes.try_emplace("opener");
    // With this set, keys without the plugin: prefix also need an allow grant in
    // CommandCheck::admit.
    authority.own_commands_need_grant = true;
    authority.manifests = std::move(manifests);
    return authority;
}

std::expected<ResolvedCapability, std::string> resolve_permissions(
    const ManifestMap& manifests, std::span<const std::string_view> references) {
    Resolver resolver(manifests);
    for (std::string_view reference : references) {
        auto added = resolver.add_reference(reference, kAppManifestKey, 0);
        if (!added)
            return std::unexpected(added.error());
    }
    return std::move(resolver).finish();
}

// Development only when the build defines the development-grants macro to a true value. Otherwise
// Release, in which remote-URL grants never match.
GrantMode default_grant_mode() {
#if defined(VELUNE_DEV_GRANTS) && VELUNE_DEV_GRANTS
    return GrantMode::Development;
#else
    return GrantMode::Release;
#endif
}

namespace {

// A local URL has an authority, no userinfo and no explicit port, and exactly the local scheme and
// host.
bool is_local_url(const Url& url) {
    return url.has_authority && !url.userinfo && url.scheme == kLocalScheme && url.host == kLocalHost &&
           !url.port;
}

// The calling page, read once per call.
struct Caller {
    const CallOrigin& origin;
    std::optional<Url> url;  // absent when the page URL does not parse
    bool local = false;
};

// A page counts as local only in the top-level frame. A page URL that does not parse leaves url
// empty and local false, so neither kind of grant admits it.
Caller read_caller(const CallOrigin& origin) {
    Caller caller{origin, std::nullopt, false};
    if (auto url = parse_url(origin.page_url))
        caller.url = std::move(*url);
    caller.local = origin.top_level_frame && caller.url && is_local_url(*caller.url);
    return caller;
}

// A LocalPages grant needs a local caller. A RemoteUrl grant matches nothing in Release mode. In
// Development mode it needs a non-local, top-level caller whose parsed URL fits the pattern. The
// caller's window label must then match a window or webview pattern.
bool grant_admits(const CommandGrant& grant, const Caller& caller, GrantMode mode) {
    bool origin_matches = false;
    if (std::holds_alternative<LocalPages>(grant.origin)) {
        origin_matches = caller.local;
    } else if (mode == GrantMode::Development) {
        // A frame inside the development page is no more the page than a frame inside a local one.
        origin_matches = !caller.local && caller.origin.top_level_frame && caller.url &&
                         std::get<RemoteUrl>(grant.origin).pattern.matches(*caller.url);
    }
    if (!origin_matches)
        return false;
    // Every window holds one web view under its own label, so the window label stands for both.
    auto label_matches = [&](const LabelPattern& pattern) {
        return pattern.matches(caller.origin.window_label);
    };
    return std::any_of(grant.window_patterns.begin(), grant.window_patterns.end(), label_matches) ||
           std::any_of(grant.webview_patterns.begin(), grant.webview_patterns.end(), label_matches);
}

// A key absent from the map has no grants, so nothing admits it.
bool any_grant_admits(const ByteOrderedMap<std::vector<CommandGrant>>& grants, std::string_view key,
                      const Caller& caller, GrantMode mode) {
    auto it = grants.find(key);
    if (it == grants.end())
        return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const CommandGrant& grant) { return grant_admits(grant, caller, mode); });
}

}  // namespace

bool is_local_page(const CallOrigin& origin) {
    return read_caller(origin).local;
}

CommandCheck::CommandCheck(const CommandAuthority& authority, GrantMode mode)
    : authority_(authority), mode_(mode) {}

// For example, an allowed and not denied key called from a local page in the main window passes.
// The same key called from a subframe of that page fails, because the caller is not local.
std::expected<void, std::string> CommandCheck::admit(std::string_view key, const CallOrigin& origin) const {
    const Caller caller = read_caller(origin);
    // A matching denial outweighs any grant.
    const bool denied = any_grant_admits(authority_.denied, key, caller, mode_);
    // build_command_authority sets own_commands_need_grant to true, so under that authority every
    // key needs an allow grant.
    const bool own_free = !authority_.own_commands_need_grant && !key.starts_with("plugin:");
    if (!denied && (own_free || any_grant_admits(authority_.allowed, key, caller, mode_)))
        return {};
    return std::unexpected(fmt::format("Command {} not allowed by ACL", key));
}

bool opener_allows_url(const CommandAuthority& authority, std::string_view url) {
    for (char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    const std::size_t colon = url.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string subject = lower_ascii(url.substr(0, colon)) + std::string(url.substr(colon));

    // Without an opener scope, nothing is allowed.
    auto scope = authority.global_scopes.find("opener");
    if (scope == authority.global_scopes.end())
        return false;
    auto any_matches = [&](const std::vector<ScopeEntry>& entries) {
        return std::any_of(entries.begin(), entries.end(), [&](const ScopeEntry& entry) {
            // An entry that is not an object with a string url member is ignored. A url that fails
            // to compile as a glob matches nothing.
            if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string())
                return false;
            auto pattern = Glob::compile(entry["url"].get<std::string>());
            return pattern && pattern->matches(subject);
        });
    };
    return any_matches(scope->second.allowed_entries) && !any_matches(scope->second.denied_entries);
}

}  // namespace zephra_desktop::manifest
