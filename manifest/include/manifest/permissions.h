#pragma once
// The permission model shared by every command group, and the twelve manifests the program carries:
// its own desktop commands ("__app-acl__") and the shell's built-in groups ("core", "core:app", ...,
// "core:window", "opener"). Maps are ordered by the bytes of their keys.
#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zephra_desktop::manifest {

// One scope value; here always an object {"url": pattern}.
using ScopeEntry = nlohmann::json;

struct PermissionEntry {
    std::string identifier;
    std::vector<std::string> allowed_commands;
    std::vector<std::string> denied_commands;
    std::optional<std::string> description;
    std::optional<std::vector<ScopeEntry>> allowed_scope;
    std::optional<std::vector<ScopeEntry>> denied_scope;
    std::optional<std::vector<std::string>> platforms;
    std::optional<std::uint64_t> version;
};

struct PermissionSet {
    std::string identifier;
    std::string description;
    // Same-group members bare ("allow-version"), others qualified ("core:path:default"); stored order.
    std::vector<std::string> members;
};

template <class T>
using ByteOrderedMap = std::map<std::string, T, std::less<>>;

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    ByteOrderedMap<PermissionEntry> permissions;
    ByteOrderedMap<PermissionSet> other_sets;
    std::optional<nlohmann::json> scope_schema;

    const PermissionEntry* find_permission(std::string_view identifier) const;
    const PermissionSet* find_set(std::string_view identifier) const;  // other_sets only
};

using ManifestMap = ByteOrderedMap<PermissionManifest>;

inline constexpr std::string_view kAppManifestKey = "__app-acl__";

// "allow" + "set_title" -> "allow-set-title".
std::string permission_identifier(std::string_view action, std::string_view command);

// The desktop commands, in byte order.
std::span<const std::string_view> desktop_commands();

// The twelve manifests, keyed by group.
ManifestMap build_permission_manifests();

}  // namespace zephra_desktop::manifest
