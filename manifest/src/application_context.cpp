/*
 * Assembles the fixed application context at startup: a configuration built from compile-time
 * constants, a package record whose version is parsed from the same version text, a window icon
 * drawn at compile time, one embedded index page, and a command authority resolved from the
 * permission manifests. parse_semantic_version splits off build metadata at the first '+', then a
 * pre-release at the first '-' of what remains, then reads exactly three dot-separated numbers,
 * and render_version writes them back in that order. build_application_context returns the first
 * error any step reports, and context_thread_main wraps it so that an allocation failure aborts
 * the process.
 */
#include "manifest/application_context.h"

#include <fmt/format.h>
#include <cstdlib>
#include <new>

#include "icon_drawing.h"

namespace zephra_desktop::manifest {
namespace {

constexpr std::string_view kProductName = "Quillo";
// parse_semantic_version reads this text in build_application_context, so it must be a valid
// three-number version or building the context fails.
constexpr std::string_view kVersionText = "1.0.0";
constexpr std::string_view kIdentifier = "com.velune.desktop";
constexpr std::string_view kDevelopmentUrl = "http://localhost:5173/";
constexpr std::string_view kFrontendDist = "../desktop-shell";
// Copied into the bundle settings' icon list in this order.
constexpr std::string_view kBundleIcons[] = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                             "icons/icon.icns", "icons/icon.ico"};

// Drawn entirely at compile time. window_icon_pixels and the context's window icon both expose
// this one table of kWindowIconSize squared RGBA pixels, four bytes each.
constexpr auto kWindowIcon = icon::draw_array<kWindowIconSize>();

// Stored as is: the page is tiny and the shell serves it only to its own application address.
constexpr std::string_view kIndexHtml =
    "<!doctype html>\n"
    "<html lang=\"zh-CN\">\n"
    "  <head>\n"
    "    <meta charset=\"UTF-8\" />\n"
    "    <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
    "    <title>Quillo</title>\n"
    "  </head>\n"
    "  <body>Quillo桌面资源正在加载。</body>\n"
    "</html>\n";

// Bytes allowed in a pre-release or build identifier: ASCII digits, ASCII letters and hyphen.
// Anything else, including a second '+', rejects the version.
bool is_identifier_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// True only for a non-empty run of ASCII digits, so an empty part is never numeric.
bool is_numeric(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Reads one major, minor or patch field. `full` is the whole version text and appears only in
// error messages. A field must be digits with no leading zero, so "0" passes but "01" and "" fail.
std::expected<std::uint64_t, std::string> read_number(std::string_view text, std::string_view full) {
    if (!is_numeric(text) || (text.size() > 1 && text[0] == '0')) {
        return std::unexpected(fmt::format("invalid version `{}`", full));
    }
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying: value * 10 + digit fits in 64 bits exactly when value <= (max
        // - digit) / 10 with integer division. For example, "18446744073709551615" reads fully,
        // and "18446744073709551616" fails at its last digit.
        if (value > (UINT64_MAX - digit) / 10)
            return std::unexpected(fmt::format("version number too large `{}`", full));
        value = value * 10 + digit;
    }
    return value;
}

// Dot-separated, non-empty identifiers; numeric ones of the pre-release without leading zeros.
bool valid_identifiers(std::string_view text, bool pre_release) {
    // Each pass takes one dot-separated part. A leading, trailing or doubled dot yields an empty
    // part and fails, as in "rc..1" or "rc.".
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty())
            return false;
        for (char c : part) {
            if (!is_identifier_char(c))
                return false;
        }
        // Leading zeros are refused only in numeric pre-release parts. "01" fails as a pre-release
        // part, while build metadata "01" and the alphanumeric "0a" pass.
        if (pre_release && is_numeric(part) && part.size() > 1 && part[0] == '0')
            return false;
        if (dot == std::string_view::npos)
            return true;
        start = dot + 1;
    }
}

}  // namespace

// The '+' is split off first, so a '-' inside build metadata does not start a pre-release:
// "1.0.0+a-b" has build "a-b" and no pre-release. The first '-' of the rest then starts the
// pre-release, so "1.0.0-rc-1" keeps pre-release "rc-1".
std::expected<SemanticVersion, std::string> parse_semantic_version(std::string_view text) {
    SemanticVersion version;
    std::string_view core = text;
    if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
        version.build_metadata = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(version.build_metadata, false))
            return std::unexpected(fmt::format("invalid version `{}`", text));
    }
    if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
        version.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(version.pre_release, true))
            return std::unexpected(fmt::format("invalid version `{}`", text));
    }
    // Pointers to the three fields let one loop fill them in order.
    std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
    for (int i = 0; i < 3; ++i) {
        const std::size_t dot = core.find('.');
        if ((i < 2) != (dot != std::string_view::npos))
            return std::unexpected(fmt::format("invalid version `{}`", text));
        auto number = read_number(core.substr(0, dot), text);
        if (!number)
            return std::unexpected(number.error());
        *parts[i] = *number;
        // After the last field, core becomes empty.
        core = dot == std::string_view::npos ? std::string_view{} : core.substr(dot + 1);
    }
    return version;
}

// Writes major.minor.patch, then "-pre" and "+build" only when non-empty. For any version
// parse_semantic_version accepts, this gives back the same text, because the parser rejects empty
// pre-release and build parts.
std::string render_version(const SemanticVersion& version) {
    std::string text = fmt::format("{}.{}.{}", version.major, version.minor, version.patch);
    if (!version.pre_release.empty())
        text += "-" + version.pre_release;
    if (!version.build_metadata.empty())
        text += "+" + version.build_metadata;
    return text;
}

// Returns a view into the stored contents. Paths are stored with a leading slash, e.g.
// "/index.html".
std::optional<std::string_view> EmbeddedAssets::get(std::string_view path) const {
    auto it = files.find(path);
    if (it == files.end())
        return std::nullopt;
    return it->second;
}

// The configured product name is used when set, otherwise the package's display name. The result
// refers into this context, so it is valid only while the context lives.
const std::string& ApplicationContext::product_name() const {
    return configuration.product_name ? *configuration.product_name : package.display_name;
}

std::string ApplicationContext::version() const {
    return render_version(package.version);
}

std::span<const std::uint8_t, kWindowIconSize * kWindowIconSize * 4> window_icon_pixels() {
    return kWindowIcon;
}

std::expected<ApplicationContext, std::string> build_application_context() {
    Configuration configuration;
    configuration.product_name = std::string(kProductName);
    configuration.version = std::string(kVersionText);
    configuration.identifier = std::string(kIdentifier);

    // The constant is still parsed and checked, so a malformed development URL becomes an error
    // here rather than an invalid value in the settings.
    auto dev_url = parse_url(kDevelopmentUrl);
    if (!dev_url)
        return std::unexpected(fmt::format("invalid development URL: {}", dev_url.error()));
    configuration.build_settings.dev_url = std::move(*dev_url);
    configuration.build_settings.frontend_dist = std::filesystem::path(kFrontendDist);

    for (std::string_view path : kBundleIcons)
        configuration.bundle_settings.icons.emplace_back(path);

    auto assets = std::make_unique<EmbeddedAssets>();
    assets->files.emplace("/index.html", kIndexHtml);

    auto version = parse_semantic_version(kVersionText);
    if (!version)
        return std::unexpected(version.error());
    // The display name is copied from the configured product name, so both sources of
    // product_name() agree.
    PackageRecord package{.display_name = *configuration.product_name,
                          .version = std::move(*version),
                          .authors = "Velune",
                          .description = "Velune desktop host",
                          .package_name = "velune-desktop"};

    // An unknown permission reference or over-deep set nesting during resolution fails the whole
    // context.
    auto authority = build_command_authority(build_permission_manifests());
    if (!authority)
        return std::unexpected(authority.error());

    // No app icon, tray icon or plugin scripts are supplied, and the window icon points at the
    // compile-time pixel table.
    return ApplicationContext{
        .configuration = std::move(configuration),
        .package = std::move(package),
        .app_icon = std::nullopt,
        .window_icon = RgbaImage{.pixels = kWindowIcon, .width = kWindowIconSize, .height = kWindowIconSize},
        .tray_icon = std::nullopt,
        .command_authority = std::move(*authority),
        .assets = std::move(assets),
        .plugin_scripts = std::nullopt,
    };
}

// Only std::bad_alloc is caught, and it ends the process. Other exceptions pass to the caller, and
// ordinary failures arrive as the expected's error.
std::expected<ApplicationContext, std::string> context_thread_main() {
    try {
        return build_application_context();
    } catch (const std::bad_alloc&) {
        std::abort();
    }
}

}  // namespace zephra_desktop::manifest
