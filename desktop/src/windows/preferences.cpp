/*
 * Reads and writes the desktop preferences file. read_preferences_json parses the JSON into
 * StoredDesktopPreferences, and serialize_preferences writes it back in a fixed key order through
 * an atomic write. load_preferences first copies a file from the host's legacy data folder when
 * none exists at the current path, then loads it. A file that exists but cannot be read or parsed
 * sets set_aside_before_save_, so the next Locked::save moves it aside before writing. The stored
 * current and previous folders feed download_directory_candidates, which
 * resolve_download_relative_path and desktop_settings use to pick download folders.
 * DesktopPreferences holds the value and flag under mutex_.
 */
#include "windows/preferences.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <system_error>

#include "support/atomic_file.h"
#include "support/bounded_read.h"
#include "support/expected.h"
#include "support/json.h"
#include "support/log.h"
#include "support/os_error.h"
#include "support/utf8.h"

namespace zephra_desktop::preferences {

namespace fs = std::filesystem;
namespace json = support::json;

namespace {

constexpr std::string_view kInvalidUtf8 = "path contains invalid UTF-8 characters";

constexpr std::string_view kLogTarget = "zephra_desktop::preferences";

// Only the numeric code is passed on, and its category is not used.
std::string os_error(const std::error_code& ec) {
    return support::describe_os_error(ec.value());
}

std::expected<std::optional<std::string>, std::string> read_optional_string(const json::Node* node) {
    // A missing key and an explicit null both give an empty optional. Any other kind than a string
    // fails with read_string's error.
    if (node == nullptr || node->kind == json::Node::Kind::Null) {
        return std::optional<std::string>{};
    }
    VELUNE_ASSIGN_OR_RETURN(auto text, json::read_string(*node));
    return std::optional<std::string>(text);
}

std::expected<std::optional<bool>, std::string> read_optional_bool(const json::Node* node) {
    if (node == nullptr || node->kind == json::Node::Kind::Null) {
        return std::optional<bool>{};
    }
    VELUNE_ASSIGN_OR_RETURN(auto value, json::read_bool(*node));
    return std::optional<bool>(value);
}

// Unknown keys are ignored. monitor is looked up with find, so it may be missing or null, while
// the four numbers and maximized are read with record.read.
std::expected<WindowLayout, std::string> read_layout(const json::Node& node) {
    VELUNE_ASSIGN_OR_RETURN(
        auto record,
        json::Record::open(node, "struct WindowLayout", {"width", "height", "x", "y", "monitor", "maximized"},
                           json::Record::Unknown::Ignore));
    WindowLayout layout;
    const std::pair<std::string_view, double*> numbers[] = {
        {"width", &layout.width}, {"height", &layout.height}, {"x", &layout.x}, {"y", &layout.y}};
    for (const auto& [name, target] : numbers) {
        VELUNE_ASSIGN_OR_RETURN(*target, record.read(name, json::read_f64));
    }
    VELUNE_ASSIGN_OR_RETURN(layout.monitor, read_optional_string(record.find("monitor")));
    VELUNE_ASSIGN_OR_RETURN(layout.maximized, record.read("maximized", json::read_bool));
    return layout;
}

std::expected<std::string, std::string> path_text(const fs::path& path) {
    const std::string& native = path.native();
    // Paths whose bytes are not valid UTF-8 are refused, so serialization fails as a whole instead
    // of writing such text.
    if (!support::is_utf8(native)) {
        return std::unexpected(std::string(kInvalidUtf8));
    }
    return native;
}

// The key order is fixed by OrderedJson. A missing monitor is written as null, which
// read_optional_string reads back as none.
json::OrderedJson layout_json(const WindowLayout& layout) {
    json::OrderedJson object = json::OrderedJson::object();
    object["width"] = layout.width;
    object["height"] = layout.height;
    object["x"] = layout.x;
    object["y"] = layout.y;
    object["monitor"] = layout.monitor ? json::OrderedJson(*layout.monitor) : json::OrderedJson(nullptr);
    object["maximized"] = layout.maximized;
    return object;
}

json::OrderedJson layouts_json(const std::map<std::string, WindowLayout>& windows) {
    json::OrderedJson object = json::OrderedJson::object();
    // Keys come out in the map's sorted label order.
    for (const auto& [label, layout] : windows) {
        object[label] = layout_json(layout);
    }
    return object;
}

std::vector<fs::path> components(const fs::path& path) {
    std::vector<fs::path> parts;
    // Empty elements are skipped. Iterating a path with a trailing separator yields a final empty
    // element, so "a/b/" and "a/b" give the same parts.
    for (const auto& part : path) {
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    return parts;
}

fs::path default_download_dir(const PreferencesLocation& location, const fs::path& data_root) {
    // For example, data root D and namespace N give D/N/downloads.
    return data_root / location.folders.storage_namespace / "downloads";
}

// Whether the file system can give the entry's metadata (following links).
bool metadata_readable(const fs::path& path) {
    std::error_code ec;
    // A missing entry and one whose status cannot be read both count as unreadable.
    [[maybe_unused]] auto status = fs::status(path, ec);
    return !ec;
}

}  // namespace

DesktopPreferences::DesktopPreferences(PreferencesLocation location) : location_(std::move(location)) {}

std::expected<fs::path, std::string> preferences_path(const PreferencesLocation& location) {
    VELUNE_ASSIGN_OR_RETURN(auto data_root, location.folders.data_root());
    // The file sits directly in the data root. A failure to find the root is passed on.
    return data_root / std::string(kPreferencesFile);
}

std::expected<StoredDesktopPreferences, std::string> read_preferences_json(std::string_view text) {
    VELUNE_ASSIGN_OR_RETURN(auto root, json::parse(text));
    VELUNE_ASSIGN_OR_RETURN(
        auto record, json::Record::open(root, "struct StoredDesktopPreferences",
                                        {"current", "previous", "remember_window_size",
                                         "remember_window_position", "remember_window_layout", "windows"},
                                        json::Record::Unknown::Ignore));
    StoredDesktopPreferences value;
    // An absent or null current leaves value.current empty.
    VELUNE_ASSIGN_OR_RETURN(auto current, read_optional_string(record.find("current")));
    if (current) {
        value.current = fs::path(*current);
    }
    if (const json::Node* previous = record.find("previous")) {
        // An absent previous leaves the list empty. Any other kind than an array fails, and every
        // item must be a string.
        if (previous->kind != json::Node::Kind::Array) {
            return std::unexpected(json::invalid_type(*previous, "a sequence"));
        }
        for (const auto& item : previous->items) {
            VELUNE_ASSIGN_OR_RETURN(auto text_value, json::read_string(item));
            value.previous.emplace_back(text_value);
        }
    }
    VELUNE_ASSIGN_OR_RETURN(auto size, read_optional_bool(record.find("remember_window_size")));
    VELUNE_ASSIGN_OR_RETURN(auto position, read_optional_bool(record.find("remember_window_position")));
    VELUNE_ASSIGN_OR_RETURN(auto legacy, read_optional_bool(record.find("remember_window_layout")));
    // Each new key falls back to the old combined switch, which defaults to true. With only
    // remember_window_layout false, both are false. With remember_window_size true and the old
    // switch false, size is true and position false. With none of the three, both are true.
    const bool legacy_switch = legacy.value_or(true);
    value.remember_window_size = size.value_or(legacy_switch);
    value.remember_window_position = position.value_or(legacy_switch);
    if (const json::Node* windows = record.find("windows")) {
        if (windows->kind != json::Node::Kind::Object) {
            return std::unexpected(json::invalid_type(*windows, "a map"));
        }
        // One layout that fails to parse fails the whole file.
        for (const auto& [label, node] : windows->members) {
            VELUNE_ASSIGN_OR_RETURN(auto layout, read_layout(node));
            value.windows[label] = layout;  // a label given twice keeps the later layout
        }
    }
    return value;
}

std::string serialize_window_layout(const WindowLayout& layout) {
    return json::dump(layout_json(layout));
}

std::string serialize_window_layouts_field(const std::map<std::string, WindowLayout>& windows) {
    // A key and value fragment without the surrounding braces, "windows":{…}, for splicing into a
    // larger object.
    return "\"windows\":" + json::dump(layouts_json(windows));
}

// Writes current (null when unset), previous (always an array), both remember switches and
// windows. The old remember_window_layout key is not written, so a rewritten file carries only the
// two new switches.
std::expected<std::string, std::string> serialize_preferences(const StoredDesktopPreferences& value) {
    json::OrderedJson object = json::OrderedJson::object();
    if (value.current) {
        VELUNE_ASSIGN_OR_RETURN(auto text, path_text(*value.current));
        object["current"] = text;
    } else {
        object["current"] = nullptr;
    }
    json::OrderedJson previous = json::OrderedJson::array();
    for (const auto& path : value.previous) {
        VELUNE_ASSIGN_OR_RETURN(auto text, path_text(path));
        previous.push_back(text);
    }
    object["previous"] = std::move(previous);
    object["remember_window_size"] = value.remember_window_size;
    object["remember_window_position"] = value.remember_window_position;
    object["windows"] = layouts_json(value.windows);
    return json::dump(object);
}

namespace {

// Folder creation and the atomic write shared by saving and the migration.
std::expected<void, std::string> write_preferences_file(const fs::path& path,
                                                        const StoredDesktopPreferences& value,
                                                        bool set_aside_existing, bool* set_aside_done) {
    const fs::path folder = path.parent_path();
    // A path without a parent folder is refused before anything is touched.
    if (folder.empty()) {
        return std::unexpected(std::string("missing preferences directory"));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(os_error(ec));
    }
    // Serialized before any file is moved, so a serialization failure leaves the old file in
    // place.
    VELUNE_ASSIGN_OR_RETURN(auto bytes, serialize_preferences(value));
    if (set_aside_existing) {
        // The file on disk could not be read at start; keep it for the user instead of replacing it.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        const fs::path aside = folder / fmt::format("desktop-preferences.invalid-{}.json", ms);
        fs::rename(path, aside, ec);
        // A file that is already gone counts as success, and the flag is still marked done.
        if (ec && ec != std::errc::no_such_file_or_directory) {
            auto error = fmt::format("failed to move invalid desktop preferences aside: {}", os_error(ec));
            support::logger(kLogTarget)->warn("{}", error);
            return std::unexpected(error);
        }
        if (!ec) {
            support::logger(kLogTarget)
                ->warn("moved invalid desktop preferences aside to {}", aside.string());
        }
        *set_aside_done = true;
    }
    // Passes kPendingFile to the atomic write, and the file is readable and writable only by its
    // owner.
    return support::write_file_atomically(path, kPendingFile, support::as_bytes(bytes),
                                          fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::expected<void, std::string> DesktopPreferences::Locked::save(const StoredDesktopPreferences& value) {
    VELUNE_ASSIGN_OR_RETURN(auto path, preferences_path(owner_->location_));
    bool set_aside_done = false;
    // The flag is cleared only when the move aside has been done, even if the write after it
    // failed. A failed move keeps it for the next save, and a moved file is never moved twice.
    auto written = write_preferences_file(path, value, owner_->set_aside_before_save_, &set_aside_done);
    if (set_aside_done) {
        owner_->set_aside_before_save_ = false;
    }
    return written;
}

std::expected<void, std::string> load_preferences(DesktopPreferences& preferences) {
    VELUNE_ASSIGN_OR_RETURN(auto path, preferences_path(preferences.location()));
    // The legacy file is looked at only when nothing is readable at the current path.
    if (!metadata_readable(path)) {
        const fs::path folder = path.parent_path();
        auto legacy_dir =
            folder.empty() ? std::nullopt : host::legacy_data_dir(preferences.location().host, folder);
        if (legacy_dir) {
            const fs::path legacy_file = *legacy_dir / std::string(kPreferencesFile);
            std::error_code legacy_ec;
            // Only a regular file counts. A legacy file that cannot be read or parsed, or cannot
            // be written to the new path, fails the load. The legacy file itself is left where it
            // is.
            if (fs::is_regular_file(legacy_file, legacy_ec)) {
                VELUNE_ASSIGN_OR_RETURN(auto bytes,
                                        support::read_file(legacy_file, kMaxPreferencesFileBytes));
                VELUNE_ASSIGN_OR_RETURN(auto legacy, read_preferences_json(support::as_text(bytes)));
                bool unused = false;
                VELUNE_RETURN_IF_ERROR(write_preferences_file(path, legacy, false, &unused));
            }
        }
    }
    // Still nothing there: the defaults stay, and loading succeeds.
    if (!metadata_readable(path)) {
        return {};
    }
    auto bytes = support::read_bounded_file(path, kMaxPreferencesFileBytes);
    if (!bytes) {
        // A file that is there but cannot be read is kept like a damaged one: moved aside before the
        // first save instead of being replaced by the defaults.
        std::lock_guard lock(preferences.mutex_);
        preferences.set_aside_before_save_ = true;
        // Only invalid content gets the "invalid desktop preferences" prefix. Other read errors
        // pass on their own text.
        if (bytes.error().invalid_content())
            return std::unexpected("invalid desktop preferences: " + bytes.error().text);
        return std::unexpected(bytes.error().text);
    }
    // Parsed outside the lock, which is taken only to change the shared state.
    auto parsed = read_preferences_json(support::as_text(*bytes));
    std::lock_guard lock(preferences.mutex_);
    if (!parsed) {
        preferences.set_aside_before_save_ = true;
        return std::unexpected("invalid desktop preferences: " + parsed.error());
    }
    // The value is replaced only on success. On failure, the value held before stays.
    preferences.value_ = std::move(*parsed);
    return {};
}

bool same_path(const fs::path& a, const fs::path& b) {
    // Compares element by element with no normalization: "a/./b" differs from "a/b", while a
    // trailing separator makes no difference.
    return components(a) == components(b);
}

std::expected<std::vector<fs::path>, std::string> download_directory_candidates(
    DesktopPreferences& preferences) {
    const auto& location = preferences.location();
    VELUNE_ASSIGN_OR_RETURN(auto data_root, location.folders.data_root());
    const fs::path default_dir = default_download_dir(location, data_root);
    std::vector<fs::path> list;
    // A stored folder that is not absolute (a damaged or edited file) would be taken from wherever
    // the program runs: it is left out. The program's own folders come from its data root.
    auto add = [&](const fs::path& path, bool stored) {
        if (stored && !path.is_absolute()) {
            return;
        }
        for (const auto& existing : list) {
            if (same_path(existing, path)) {
                return;
            }
        }
        list.push_back(path);
    };
    {
        // The lock is held only while the stored folders are read.
        auto locked = preferences.lock();
        const auto& value = locked.value();
        // The current folder leads; without a usable one, the default takes its place.
        if (value.current && value.current->is_absolute()) {
            add(*value.current, true);
        } else {
            add(default_dir, false);
        }
        for (const auto& previous : value.previous) {
            add(previous, true);
        }
    }
    add(default_dir, false);
    if (auto legacy = host::legacy_data_dir(location.host, data_root)) {
        add(default_download_dir(location, *legacy), false);
    }
    return list;
}

std::expected<fs::path, std::string> resolve_download_relative_path(DesktopPreferences& preferences,
                                                                    const fs::path& relative) {
    VELUNE_ASSIGN_OR_RETURN(auto candidates, download_directory_candidates(preferences));
    auto parts = components(relative);
    // The relative path must begin with "downloads". For downloads/show/ep1.mp4, rest is
    // show/ep1.mp4, and the first candidate holding show wins; if none does, the first candidate
    // is used. Only the element right after downloads is probed.
    if (parts.empty() || parts.front() != "downloads") {
        return std::unexpected(std::string("prefix not found"));
    }
    if (parts.size() == 1) {
        // "downloads" alone maps to the leading candidate.
        return candidates.front();
    }
    fs::path rest;
    for (std::size_t i = 1; i < parts.size(); ++i) {
        rest /= parts[i];
    }
    for (const auto& candidate : candidates) {
        if (metadata_readable(candidate / parts[1])) {
            return candidate / rest;
        }
    }
    return candidates.front() / rest;
}

std::expected<nlohmann::json, std::string> desktop_settings(DesktopPreferences& preferences,
                                                            const SettingsDeps& deps) {
    VELUNE_ASSIGN_OR_RETURN(auto candidates, download_directory_candidates(preferences));
    // The leading candidate is the current folder, or the default, and it is created when missing.
    const fs::path& folder = candidates.front();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        return std::unexpected(os_error(ec));
    }
    ResourceVersions resources;
    if (deps.read_resource_state) {
        // An unset reader, or one that gives nothing, leaves all resource versions empty.
        if (auto state = deps.read_resource_state()) {
            resources = std::move(*state);
        }
    }
    VELUNE_ASSIGN_OR_RETURN(auto folder_text, path_text(folder));
    const bool cached = resources.good.has_value() || resources.testing.has_value();
    // A good version takes precedence over a testing one. With neither, the version shows a dash
    // and the mode is remote-required.
    auto active = resources.good ? resources.good : resources.testing;

    nlohmann::json settings = nlohmann::json::object();
    settings["version"] = deps.facts.identity.version;
    settings["sdkVersion"] = "0.1.0";
    settings["sdkBuild"] = deps.sdk_build;
    settings["bundleId"] = deps.facts.identity.bundle_id;
    settings["platform"] = "windows";
    settings["architecture"] = "x86_64";
    settings["resourceVersion"] = active.value_or("\u2014");
    settings["resourceMode"] = cached ? "cached" : "remote-required";
    settings["pendingVersion"] =
        resources.pending ? nlohmann::json(*resources.pending) : nlohmann::json(nullptr);
    settings["downloadDirectory"] = folder_text;

    auto locked = preferences.lock();
    // The lock is held from here to the end. The free space is that of the leading folder, and
    // failing to read it fails the whole answer.
    auto space = fs::space(folder, ec);
    if (ec) {
        return std::unexpected(os_error(ec));
    }
    const auto& value = locked.value();
    settings["availableBytes"] = static_cast<std::uint64_t>(space.available);
    settings["rememberWindowSize"] = value.remember_window_size;
    settings["rememberWindowPosition"] = value.remember_window_position;
    // The combined switch is true only when both size and position are remembered.
    settings["rememberWindowLayout"] = value.remember_window_size && value.remember_window_position;
    return settings;
}

}  // namespace zephra_desktop::preferences
