#pragma once
// The user's preferences ("desktop-preferences.json" in the data root): download folders, the two
// window-layout memory switches and the remembered window layouts; their loading (with the one-time
// migration from the earlier app), atomic saving, the download folder candidates and the desktop
// settings object.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host_config.h"
#include "support/app_folders.h"
#include "support/program_facts.h"

namespace zephra_desktop::preferences {

inline constexpr std::string_view kPreferencesFile = "desktop-preferences.json";
inline constexpr std::string_view kPendingFile = "desktop-preferences.pending";
// A larger file is not read: it is treated as damaged.
inline constexpr std::uint64_t kMaxPreferencesFileBytes = 4 * 1024 * 1024;

// Logical pixels; x and y from the top-left corner of the monitor's work area.
struct WindowLayout {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    std::optional<std::string> monitor;
    bool maximized = false;
    bool operator==(const WindowLayout&) const = default;
};

struct StoredDesktopPreferences {
    std::optional<std::filesystem::path> current;
    std::vector<std::filesystem::path> previous;
    bool remember_window_size = true;
    bool remember_window_position = true;
    std::map<std::string, WindowLayout> windows;  // by label, in byte order
    bool operator==(const StoredDesktopPreferences&) const = default;
};

// Where the preferences and the download folders live: the file and the default download folder
// under the data root; the host configuration names the earlier app's folder beside it.
struct PreferencesLocation {
    support::AppFolders folders;
    host::HostConfig host = host::program_host_config();
};

// The managed preferences: one mutex over the stored value.
class DesktopPreferences {
  public:
    explicit DesktopPreferences(PreferencesLocation location);

    // The value under the lock, held for the guard's lifetime.
    class Locked {
      public:
        StoredDesktopPreferences& value() { return owner_->value_; }
        // Writes `value` as the file; the held value is not changed (install it after a successful
        // save). A file that could not be read or parsed at load is moved aside first, never
        // overwritten.
        std::expected<void, std::string> save(const StoredDesktopPreferences& value);

      private:
        friend class DesktopPreferences;
        explicit Locked(DesktopPreferences& owner) : owner_(&owner), lock_(owner.mutex_) {}
        DesktopPreferences* owner_;
        std::unique_lock<std::mutex> lock_;
    };

    Locked lock() { return Locked(*this); }
    const PreferencesLocation& location() const { return location_; }

  private:
    friend std::expected<void, std::string> load_preferences(DesktopPreferences& preferences);
    PreferencesLocation location_;
    std::mutex mutex_;
    StoredDesktopPreferences value_;
    bool set_aside_before_save_ = false;  // the file on disk could not be read or parsed at load
};

std::expected<std::filesystem::path, std::string> preferences_path(const PreferencesLocation& location);

// Reads the file (migrating the earlier app's file when there is none) into the held value. On any
// failure the held value stays as it was. Called once by set-up before other users run.
std::expected<void, std::string> load_preferences(DesktopPreferences& preferences);

// The reading rules: one object, unknown members skipped, a repeated member refused, the legacy
// "remember_window_layout" switch filling in absent switches.
std::expected<StoredDesktopPreferences, std::string> read_preferences_json(std::string_view text);
// The compact written form; "path contains invalid UTF-8 characters" for a path that is not text.
std::expected<std::string, std::string> serialize_preferences(const StoredDesktopPreferences& value);
std::string serialize_window_layout(const WindowLayout& layout);
std::string serialize_window_layouts_field(const std::map<std::string, WindowLayout>& windows);

// Equal as paths: the same components one by one (separators and a trailing separator aside).
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The chosen (else the default) folder, the earlier folders oldest first, the default, the earlier
// app's default; each once. Never empty.
std::expected<std::vector<std::filesystem::path>, std::string> download_directory_candidates(
    DesktopPreferences& preferences);
// Maps "downloads/R" onto the first candidate that already holds R's first component, else the first
// candidate. Only existence is tested.
std::expected<std::filesystem::path, std::string> resolve_download_relative_path(
    DesktopPreferences& preferences, const std::filesystem::path& relative);

// Versions of the resource state's bundles, as far as the state records them.
struct ResourceVersions {
    std::optional<std::string> good;
    std::optional<std::string> testing;
    std::optional<std::string> pending;
};

// What the settings object reports beside the preferences.
struct SettingsDeps {
    const support::ProgramFacts& facts;  // the version and the bundle id
    std::uint32_t sdk_build;
    // Reads the resource state; a failure counts as an empty state.
    std::function<std::expected<ResourceVersions, std::string>()> read_resource_state;
};

// The fourteen-member settings object (members in byte order). Creates the download folder when it
// is missing.
std::expected<nlohmann::json, std::string> desktop_settings(DesktopPreferences& preferences,
                                                            const SettingsDeps& deps);

}  // namespace zephra_desktop::preferences
