#pragma once
// The command authority: the permission manifests together with the commands the pages of the windows
// "main" and "player" may call, their grants and scopes; and the check the shell applies to every
// command call before any handler runs.
//
// Command keys: an own command by its bare name ("desktop_settings"); a built-in group's command as
// "plugin:{group without core:}|{command}" ("plugin:window|start_dragging").
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/patterns.h"
#include "manifest/permissions.h"

namespace zephra_desktop::manifest {

// The program's own pages: what the shell serves from the "zephra" scheme at host "localhost".
struct LocalPages {};
struct RemoteUrl {
    UrlPattern pattern;
    std::string text;
};
using GrantOrigin = std::variant<LocalPages, RemoteUrl>;

struct CommandGrant {
    GrantOrigin origin;
    std::vector<LabelPattern> window_patterns;
    std::vector<LabelPattern> webview_patterns;
    std::optional<std::uint64_t> scope_id;
};

struct ScopeLists {
    std::vector<ScopeEntry> allowed_entries;
    std::vector<ScopeEntry> denied_entries;
};

struct CommandAuthority {
    ManifestMap manifests;
    ByteOrderedMap<std::vector<CommandGrant>> allowed;
    ByteOrderedMap<std::vector<CommandGrant>> denied;
    std::map<std::uint64_t, ScopeLists> command_scopes;
    ByteOrderedMap<ScopeLists> global_scopes;
    bool own_commands_need_grant = true;
};

inline constexpr std::string_view kLocalScheme = "zephra";
inline constexpr std::string_view kLocalHost = "localhost";
inline constexpr std::string_view kDevelopmentUrlPattern = "http://localhost:5173/*";

// "plugin:window|start_dragging" for ("core:window", "start_dragging"); a bare name for "__app-acl__".
std::string command_key(std::string_view group, std::string_view command);

// The granted command keys, in byte order (115): what the capability's permissions expand to in the
// program's permission manifests.
std::vector<std::string> granted_command_keys();

// The permissions the capability names ("core:default", "opener:allow-open-url", ... and the 21 bare
// allow permissions of the program's own commands).
std::span<const std::string_view> capability_permissions();

// Builds the authority over the given manifests: the capability's permissions resolved through them
// give every granted (and denied) key with its two grants and the global scopes (the opener's);
// own_commands_need_grant is set. Fails when a permission does not resolve or a pattern does not
// compile.
std::expected<CommandAuthority, std::string> build_command_authority(ManifestMap manifests);

// What a list of permission references amounts to: the allowed and denied command keys and the scope
// entries each group contributes. A bare reference names a permission of the program's own group;
// "{group}:{identifier}" one of that group; "default" a group's default set.
struct ResolvedCapability {
    std::vector<std::string> allowed_keys;  // byte order, each once
    std::vector<std::string> denied_keys;
    ByteOrderedMap<ScopeLists> global_scopes;
};
std::expected<ResolvedCapability, std::string> resolve_permissions(
    const ManifestMap& manifests, std::span<const std::string_view> references);

// Where a call comes from, as the engine reports it (never as the message claims).
struct CallOrigin {
    std::string window_label;
    std::string page_url;
    bool top_level_frame = false;
};

// Whether RemoteUrl grants count. Release builds ignore them: any local process serving the development
// port could otherwise drive every command of a window that loads its page.
enum class GrantMode { Release, Development };
// The build's choice: Development only when built with VELUNE_DEV_GRANTS.
GrantMode default_grant_mode();

// A local page: scheme "zephra", host "localhost", no port, no user information, top-level frame.
bool is_local_page(const CallOrigin& origin);

class CommandCheck {
  public:
    explicit CommandCheck(const CommandAuthority& authority, GrantMode mode = default_grant_mode());

    // Nothing, or "Command {key} not allowed by ACL".
    std::expected<void, std::string> admit(std::string_view key, const CallOrigin& origin) const;

  private:
    const CommandAuthority& authority_;
    GrantMode mode_;
};

// The URL opener's scope: whether `url` may be opened. It must match an allowed "url" pattern of the
// opener's global scope and no denied one; the scheme is compared in lower case, and a URL with white
// space or control characters is never opened.
bool opener_allows_url(const CommandAuthority& authority, std::string_view url);

}  // namespace zephra_desktop::manifest
