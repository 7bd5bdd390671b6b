#pragma once
// Window layout memory: capture a window's layout, record it in memory (and in the preferences while
// a memory switch is on), restore it onto a freshly built hidden window within its monitor's work
// area, save every layout to the preferences file, and maximize a window at its first show.
//
// Lock order: the player state (held by callers of restore) before `layouts`, `layouts` before the
// preferences; `pending_maximize` is always taken alone.
#include <expected>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "platform/window.h"
#include "windows/preferences.h"

namespace zephra_desktop::window_state {

using preferences::WindowLayout;

// The managed window memory, empty at start.
struct WindowMemory {
    std::mutex layouts_mutex;
    std::map<std::string, WindowLayout> layouts;
    std::mutex pending_mutex;
    std::set<std::string> pending_maximize;  // labels maximized at their next show
};

// What every operation here works on: the window memory and the preferences, both living as long as
// the program.
struct LayoutDeps {
    WindowMemory& memory;
    preferences::DesktopPreferences& preferences;
};

enum class WindowMemoryDimension { Size, Position };

// Finite numbers and a positive size; anything else counts as no layout.
std::optional<WindowLayout> validate_window_layout(const std::optional<WindowLayout>& layout);

// The window's layout in logical pixels relative to its monitor's work area; nothing when the window
// is on no monitor. Where the platform cannot tell the window's position (Wayland), x, y and monitor
// are those of `previous`, or none (0, 0 and no monitor: restored centred) without one, so a position
// remembered elsewhere survives.
std::expected<std::optional<WindowLayout>, std::string> capture_window_layout(
    platform::Window& window, const std::optional<WindowLayout>& previous = std::nullopt);

// Records "main" and "player" while visible, not minimized and not fullscreen; a maximized window keeps
// its last normal geometry. Never fails.
void record_window_layout(platform::Window& window, LayoutDeps deps);

struct FittedLayout {
    double width = 0;
    double height = 0;
    double x = 0;
    double y = 0;
    bool operator==(const FittedLayout&) const = default;
};
// Clamps the size into [min(minimum, area), area]; keeps the position within the area, or centres.
FittedLayout fit_layout_into_area(const WindowLayout& layout, double area_width, double area_height,
                                  double min_width, double min_height, bool keep_position);

// Applies the remembered (or the current) layout to a window that was just built and is still hidden,
// then keeps recording it on move, resize and scale change. Failures are logged.
void restore_window_layout(platform::Window& window, LayoutDeps deps);
inline void restore_player_window_layout(platform::Window& window, LayoutDeps deps) {
    restore_window_layout(window, deps);
}

// Records every window and writes the preferences file; failures are logged.
void save_window_layouts(platform::WindowSystem& windows, LayoutDeps deps);

// Shows the window, first maximizing it when its restore asked for that (once).
platform::Result<void> show_window_with_pending_maximize(platform::Window& window, WindowMemory& memory);

// The optional `dimension` argument: null gives none, "size" or "position" (or the one-member object
// naming one) gives it; anything else is the reader's error.
std::expected<std::optional<WindowMemoryDimension>, std::string> read_window_memory_dimension(
    const nlohmann::json& value);

// Sets one or both memory switches; turning memory on first records the open windows and stores every
// remembered layout. Gives the fresh settings object.
std::expected<nlohmann::json, std::string> desktop_set_remember_window_layout(
    platform::WindowSystem& windows, LayoutDeps deps, const preferences::SettingsDeps& settings_deps,
    bool enabled, std::optional<WindowMemoryDimension> dimension);

}  // namespace zephra_desktop::window_state
