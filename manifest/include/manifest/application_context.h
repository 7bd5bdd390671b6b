#pragma once
// The application context: the one compiled-in record the program hands to the shell at start - its
// identity and settings, package record, window icon, command authority and embedded page. Built once
// on the context thread, then only read.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/command_authority.h"
#include "manifest/url.h"

namespace zephra_desktop::manifest {

struct SemanticVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string pre_release;     // empty when none
    std::string build_metadata;  // empty when none
};

// Strict "major.minor.patch[-pre][+build]": no leading zeros in numbers, non-empty dot-separated
// identifiers of [0-9A-Za-z-].
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text);
// "major.minor.patch", then "-" and the pre-release part and "+" and the build part when present.
std::string render_version(const SemanticVersion& version);

struct WindowConfig {
    std::string label;
    std::string url;
};

// A policy text or a set of directives.
using ContentSecurityPolicy = std::variant<std::string, std::map<std::string, std::vector<std::string>>>;

struct TrayIconConfig {
    std::string id;
    std::filesystem::path icon_path;
};

struct AppSettings {
    std::vector<WindowConfig> windows;  // the program creates its windows in code
    std::optional<ContentSecurityPolicy> csp;
    std::optional<ContentSecurityPolicy> dev_csp;
    bool freeze_prototype = false;
    std::optional<TrayIconConfig> tray_icon;
    std::vector<std::string> capabilities;  // the grants are compiled separately
    std::map<std::string, std::string> headers;
    std::optional<std::vector<std::string>> asset_protocol_scope;
    bool with_global_api = false;
};

struct BuildSettings {
    std::optional<Url> dev_url;
    std::optional<std::filesystem::path> frontend_dist;
    std::optional<std::string> before_dev_command;
    std::optional<std::string> before_build_command;
    std::optional<std::string> before_bundle_command;
};

// Only the icon list: the other packaging options are read by packaging tools, never by the program.
struct BundleSettings {
    std::vector<std::string> icons;
};

struct Configuration {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    AppSettings app_settings;
    BuildSettings build_settings;
    BundleSettings bundle_settings;
    std::map<std::string, nlohmann::json, std::less<>> plugin_settings;
};

struct PackageRecord {
    std::string display_name;
    SemanticVersion version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

// Four bytes per pixel (red, green, blue, alpha), rows from the top.
struct RgbaImage {
    std::span<const std::uint8_t> pixels;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct EmbeddedAssets {
    std::map<std::string, std::string_view, std::less<>> files;  // absolute path -> content
    std::vector<std::string> global_csp_hashes;
    std::map<std::string, std::vector<std::string>, std::less<>> page_csp_hashes;

    std::optional<std::string_view> get(std::string_view path) const;
};

struct ApplicationContext {
    Configuration configuration;
    PackageRecord package;
    std::optional<std::vector<std::uint8_t>> app_icon;
    std::optional<RgbaImage> window_icon;
    std::optional<RgbaImage> tray_icon;
    CommandAuthority command_authority;
    std::unique_ptr<const EmbeddedAssets> assets;
    std::optional<std::vector<std::string>> plugin_scripts;

    // The configured product name, else the package's display name.
    const std::string& product_name() const;
    // The rendered package version ("1.0.0").
    std::string version() const;
};

inline constexpr std::uint32_t kWindowIconSize = 32;
// The default window icon: 32 x 32 RGBA, drawn by the same code as the icon files.
std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_pixels();

std::expected<ApplicationContext, std::string> build_application_context();

// The body of the context thread. Exhausted memory stops the process at once; any other failure
// returns no record, and the start-up then exits with code 101.
std::expected<ApplicationContext, std::string> context_thread_main();

}  // namespace zephra_desktop::manifest
