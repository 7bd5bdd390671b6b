/*
 * Keeps each program window's layout (logical size, position relative to the monitor's work area,
 * monitor name, maximized flag) in WindowMemory and, while either memory switch is on, in the
 * preferences. restore_window_layout applies the stored layout, checked by validate_window_layout,
 * to a freshly built window through apply_layout, fitting it into a monitor's work area, then
 * registers a listener that calls record_window_layout on every move, resize and scale change.
 * record_window_layout captures geometry only for a window that is not maximized, so a maximized
 * window keeps its last normal size. A maximized restore marks the label in pending_maximize,
 * which show_window_with_pending_maximize consumes at the first show.
 */
#include "windows/window_state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cmath>

#include "support/expected.h"
#include "support/json.h"
#include "support/log.h"

namespace zephra_desktop::window_state {

namespace {

constexpr std::string_view kLogTarget = "zephra_desktop::window_state";

bool is_program_window(const std::string& label) {
    return label == platform::kMainWindowLabel || label == "player";
}

platform::LogicalSize minimum_client_size(const std::string& label) {
    // Logical client minimums; apply_layout shrinks them to the work area when it is smaller.
    return label == "player" ? platform::LogicalSize{1080, 680} : platform::LogicalSize{960, 640};
}

// When low exceeds high, low wins: value 50, low 100, high 80 gives 100.
double clamp_between(double value, double low, double high) {
    return std::max(low, std::min(value, high));
}

// For a window whose position the platform cannot tell: the position `previous` held, or none.
void keep_position(WindowLayout& layout, const std::optional<WindowLayout>& previous) {
    // Without `previous` this gives 0, 0 and no monitor, which a later restore centres because no
    // named monitor is found.
    layout.x = previous ? previous->x : 0;
    layout.y = previous ? previous->y : 0;
    layout.monitor = previous ? previous->monitor : std::nullopt;
}

// Stores a restored layout in memory, in the preferences while a switch is on, and marks a maximized
// one for its first show.
void record_restored(const std::string& label, const std::optional<WindowLayout>& layout, bool maximized,
                     LayoutDeps deps) {
    // A null layout stores nothing, yet a maximized request still marks the label for its first
    // show.
    if (layout) {
        {
            std::lock_guard lock(deps.memory.layouts_mutex);
            deps.memory.layouts[label] = *layout;
        }
        auto locked = deps.preferences.lock();
        auto& value = locked.value();
        // The in-memory layout is always kept; the preferences copy only while either switch is
        // on.
        if (value.remember_window_size || value.remember_window_position) {
            value.windows[label] = *layout;
        }
    }
    if (maximized) {
        std::lock_guard lock(deps.memory.pending_mutex);
        deps.memory.pending_maximize.insert(label);
    }
}

std::expected<void, std::string> apply_layout(platform::Window& window, LayoutDeps deps) {
    const std::string& label = window.label();
    std::optional<WindowLayout> stored;
    bool remember_size = true;
    bool remember_position = true;
    {
        auto locked = deps.preferences.lock();
        const auto& value = locked.value();
        if (auto it = value.windows.find(label); it != value.windows.end()) {
            // An invalid stored layout counts as none, so the window keeps its current size and is
            // centred.
            stored = validate_window_layout(it->second);
        }
        remember_size = value.remember_window_size;
        remember_position = value.remember_window_position;
    }

    // `stored` is passed so a position the platform cannot tell falls back to the remembered one.
    VELUNE_ASSIGN_OR_RETURN(auto current, capture_window_layout(window, stored));

    // Without any monitor nothing can be placed: keep what the window has and remember that.
    auto record_unplaced = [&](bool maximized) -> std::expected<void, std::string> {
        VELUNE_ASSIGN_OR_RETURN(auto again, capture_window_layout(window, stored));
        std::optional<WindowLayout> layout = again;
        if (layout) {
            layout->maximized = maximized;
        }
        record_restored(label, layout, maximized, deps);
        return {};
    };
    if (!current) {
        return record_unplaced(false);
    }

    WindowLayout target = *current;
    // Cleared so only a remembered position names a monitor; otherwise the current or primary
    // monitor is used and the window is centred.
    target.monitor.reset();
    if (stored && remember_size) {
        target.width = stored->width;
        target.height = stored->height;
    }
    if (stored && remember_position) {
        target.x = stored->x;
        target.y = stored->y;
        target.monitor = stored->monitor;
    }
    // Maximized only while size memory is on; without a stored layout the player starts maximized
    // and other windows do not.
    target.maximized = remember_size && (stored ? stored->maximized : label == "player");

    std::optional<platform::Monitor> monitor;
    bool named_found = false;
    if (target.monitor) {
        VELUNE_ASSIGN_OR_RETURN(auto monitors, window.available_monitors());
        for (const auto& candidate : monitors) {
            if (candidate.name && *candidate.name == *target.monitor) {
                monitor = candidate;
                named_found = true;
                break;
            }
        }
    }
    if (!monitor) {
        VELUNE_ASSIGN_OR_RETURN(monitor, window.current_monitor());
    }
    if (!monitor) {
        VELUNE_ASSIGN_OR_RETURN(monitor, window.primary_monitor());
    }
    if (!monitor) {
        return record_unplaced(target.maximized);
    }

    VELUNE_ASSIGN_OR_RETURN(auto scale, window.scale_factor());
    VELUNE_ASSIGN_OR_RETURN(auto outer, window.outer_size());
    VELUNE_ASSIGN_OR_RETURN(auto inner, window.inner_size());
    // Frame size is outer minus inner in physical pixels over the window's scale, never negative:
    // outer 1940, inner 1920, scale 2 gives 10.
    const double frame_width =
        std::max(0.0, static_cast<double>(outer.width) - static_cast<double>(inner.width)) / scale;
    const double frame_height =
        std::max(0.0, static_cast<double>(outer.height) - static_cast<double>(inner.height)) / scale;
    // The work area in the monitor's logical pixels less the frame, at least 1: a 2560 work area
    // at scale 2 with frame 10 gives 1270.
    const double area_width =
        std::max(1.0, monitor->work_area_size.width / monitor->scale_factor - frame_width);
    const double area_height =
        std::max(1.0, monitor->work_area_size.height / monitor->scale_factor - frame_height);
    const auto built_minimum = minimum_client_size(label);
    // A 960 minimum in a 900-wide area becomes 900, so the minimum never exceeds the area.
    const double min_width = std::min(built_minimum.width, area_width);
    const double min_height = std::min(built_minimum.height, area_height);

    const FittedLayout fitted =
        fit_layout_into_area(target, area_width, area_height, min_width, min_height, named_found);

    VELUNE_RETURN_IF_ERROR(window.set_min_inner_size(platform::LogicalSize{min_width, min_height}));
    // Logical offsets times the monitor's scale, rounded, added to the work area's physical
    // origin: x 100 at scale 1.5 with origin 1920 gives 2070.
    const platform::PhysicalPosition position{
        static_cast<std::int32_t>(monitor->work_area_position.x +
                                  std::lround(fitted.x * monitor->scale_factor)),
        static_cast<std::int32_t>(monitor->work_area_position.y +
                                  std::lround(fitted.y * monitor->scale_factor))};
    VELUNE_RETURN_IF_ERROR(window.set_outer_position(position));
    VELUNE_RETURN_IF_ERROR(window.set_inner_size(platform::LogicalSize{fitted.width, fitted.height}));
    // Records the fitted values and the chosen monitor's name rather than reading the geometry
    // back.
    WindowLayout restored{fitted.width, fitted.height, fitted.x, fitted.y, monitor->name, target.maximized};
    // Where the platform cannot tell the position (Wayland) the move may have been ignored: the
    // remembered position stays.
    VELUNE_ASSIGN_OR_RETURN(auto placed, window.outer_position());
    if (!placed) {
        keep_position(restored, stored);
    }
    record_restored(label, restored, target.maximized, deps);
    return {};
}

}  // namespace

std::optional<WindowLayout> validate_window_layout(const std::optional<WindowLayout>& layout) {
    if (!layout) {
        return std::nullopt;
    }
    const bool finite = std::isfinite(layout->width) && std::isfinite(layout->height) &&
                        std::isfinite(layout->x) && std::isfinite(layout->y);
    // NaN and infinities fail the finite test; a zero or negative size fails the size test.
    if (!finite || !(layout->width > 0) || !(layout->height > 0)) {
        return std::nullopt;
    }
    return layout;
}

std::expected<std::optional<WindowLayout>, std::string> capture_window_layout(
    platform::Window& window, const std::optional<WindowLayout>& previous) {
    VELUNE_ASSIGN_OR_RETURN(auto monitor, window.current_monitor());
    // No current monitor is an empty result, not an error.
    if (!monitor) {
        return std::optional<WindowLayout>{};
    }
    VELUNE_ASSIGN_OR_RETURN(auto scale, window.scale_factor());
    VELUNE_ASSIGN_OR_RETURN(auto inner, window.inner_size());
    VELUNE_ASSIGN_OR_RETURN(auto position, window.outer_position());
    VELUNE_ASSIGN_OR_RETURN(auto maximized, window.is_maximized());
    const auto& area = monitor->work_area_position;
    WindowLayout layout;
    layout.width = inner.width / scale;
    layout.height = inner.height / scale;
    // Position 2070 with work area origin 1920 at scale 1.5 gives x 100.
    if (position) {
        // Whole-pixel differences first, then the window's own scale.
        layout.x = static_cast<double>(static_cast<std::int64_t>(position->x) - area.x) / scale;
        layout.y = static_cast<double>(static_cast<std::int64_t>(position->y) - area.y) / scale;
        layout.monitor = monitor->name;
    } else {
        keep_position(layout, previous);
    }
    layout.maximized = maximized;
    return std::optional<WindowLayout>(std::move(layout));
}

void record_window_layout(platform::Window& window, LayoutDeps deps) {
    const std::string& label = window.label();
    if (!is_program_window(label)) {
        return;
    }
    // A failing query, fullscreen, minimized or hidden window records nothing, since its geometry
    // is not a normal layout.
    auto fullscreen = window.is_fullscreen();
    if (!fullscreen || *fullscreen) {
        return;
    }
    auto minimized = window.is_minimized();
    if (!minimized || *minimized) {
        return;
    }
    auto visible = window.is_visible();
    if (!visible || !*visible) {
        return;
    }
    auto maximized = window.is_maximized();
    if (!maximized) {
        return;
    }
    std::optional<WindowLayout> previous;
    {
        // The lock is released before capturing, which queries the window.
        std::lock_guard layouts_lock(deps.memory.layouts_mutex);
        if (auto it = deps.memory.layouts.find(label); it != deps.memory.layouts.end()) {
            previous = it->second;
        }
    }
    std::optional<WindowLayout> geometry;
    // A maximized window captures no geometry; only the flag of the entry already held is updated
    // below.
    if (!*maximized) {
        // A failed capture, no monitor or an invalid layout leaves the held entry as it was.
        if (auto captured = capture_window_layout(window, previous); captured && *captured) {
            geometry = validate_window_layout(*captured);
        }
    }
    // Held while the preferences are locked, following the layouts-before-preferences order.
    std::lock_guard layouts_lock(deps.memory.layouts_mutex);
    if (geometry) {
        deps.memory.layouts[label] = *geometry;
    }
    auto it = deps.memory.layouts.find(label);
    // A window first seen maximized has no entry yet, so nothing is recorded.
    if (it == deps.memory.layouts.end()) {
        return;
    }
    it->second.maximized = *maximized;
    auto locked = deps.preferences.lock();
    auto& value = locked.value();
    if (value.remember_window_size || value.remember_window_position) {
        value.windows[label] = it->second;
    }
}

FittedLayout fit_layout_into_area(const WindowLayout& layout, double area_width, double area_height,
                                  double min_width, double min_height, bool keep_position) {
    // Capping the lower bound at the area keeps the clamp range ordered: area 900, minimum 960,
    // width 1200 gives 900.
    const double lower_width = std::min(min_width, area_width);
    const double lower_height = std::min(min_height, area_height);
    FittedLayout fitted;
    fitted.width = clamp_between(layout.width, lower_width, area_width);
    fitted.height = clamp_between(layout.height, lower_height, area_height);
    if (keep_position) {
        // Width never exceeds the area, so the range starts at 0: x 500, area 1270, width 1000
        // gives 270.
        fitted.x = clamp_between(layout.x, 0, area_width - fitted.width);
        fitted.y = clamp_between(layout.y, 0, area_height - fitted.height);
    } else {
        // Centring: area 1270, width 1000 gives x 135.
        fitted.x = (area_width - fitted.width) * 0.5;
        fitted.y = (area_height - fitted.height) * 0.5;
    }
    return fitted;
}

void restore_window_layout(platform::Window& window, LayoutDeps deps) {
    if (auto applied = apply_layout(window, deps); !applied) {
        support::logger(kLogTarget)->warn("window layout restore failed: {}", applied.error());
    }
    // Registered also after a failure, so later moves and resizes are still remembered.
    window.add_listener([deps](platform::Window& changed, platform::WindowEvent& event) {
        using Kind = platform::WindowEvent::Kind;
        if (event.kind == Kind::Resized || event.kind == Kind::Moved ||
            event.kind == Kind::ScaleFactorChanged) {
            record_window_layout(changed, deps);
        }
    });
}

void save_window_layouts(platform::WindowSystem& windows, LayoutDeps deps) {
    for (const auto& window : windows.windows()) {
        record_window_layout(*window, deps);
    }
    auto locked = deps.preferences.lock();
    // A failed save is logged; the recorded layouts stay in memory.
    const auto value = locked.value();
    if (auto saved = locked.save(value); !saved) {
        support::logger(kLogTarget)->warn("window layout save failed: {}", saved.error());
    }
}

platform::Result<void> show_window_with_pending_maximize(platform::Window& window, WindowMemory& memory) {
    bool pending = false;
    {
        std::lock_guard lock(memory.pending_mutex);
        // Erasing makes the maximize happen once; the lock is released before any window call.
        pending = memory.pending_maximize.erase(window.label()) > 0;
    }
    if (pending) {
        // A failing maximize returns before the show, and the mark is already gone.
        VELUNE_RETURN_IF_ERROR(window.send_system_command(platform::SystemCommand::Maximize));
    }
    return window.show();
}

std::expected<std::optional<WindowMemoryDimension>, std::string> read_window_memory_dimension(
    const nlohmann::json& value) {
    if (value.is_null()) {
        return std::optional<WindowMemoryDimension>{};
    }
    // Reparsed into the support node so the shared enum reader and its error text apply.
    VELUNE_ASSIGN_OR_RETURN(auto node, support::json::parse(support::json::dump(value)));
    if (node.kind != support::json::Node::Kind::String && node.kind != support::json::Node::Kind::Object) {
        return std::unexpected(support::json::invalid_type(node, "enum WindowMemoryDimension"));
    }
    // Index 0 is "size", 1 is "position".
    VELUNE_ASSIGN_OR_RETURN(auto index, support::json::read_enum(node, {"size", "position"}));
    return index == 0 ? WindowMemoryDimension::Size : WindowMemoryDimension::Position;
}

std::expected<nlohmann::json, std::string> desktop_set_remember_window_layout(
    platform::WindowSystem& windows, LayoutDeps deps, const preferences::SettingsDeps& settings_deps,
    bool enabled, std::optional<WindowMemoryDimension> dimension) {
    std::map<std::string, WindowLayout> remembered;
    // Only turning memory on records windows and copies layouts; turning it off leaves stored
    // layouts in the preferences.
    if (enabled) {
        for (const char* label : {platform::kMainWindowLabel, "player"}) {
            if (auto window = windows.window(label)) {
                record_window_layout(*window, deps);
            }
        }
        // The snapshot is taken under the layouts lock, released before the preferences lock.
        std::lock_guard lock(deps.memory.layouts_mutex);
        remembered = deps.memory.layouts;
    }
    {
        auto locked = deps.preferences.lock();
        auto copy = locked.value();
        // No dimension sets both switches.
        if (!dimension || *dimension == WindowMemoryDimension::Size) {
            copy.remember_window_size = enabled;
        }
        if (!dimension || *dimension == WindowMemoryDimension::Position) {
            copy.remember_window_position = enabled;
        }
        for (const auto& [label, layout] : remembered) {
            copy.windows[label] = layout;
        }
        // The copy is saved first; a failed save returns its error and leaves the held preferences
        // unchanged.
        VELUNE_RETURN_IF_ERROR(locked.save(copy));
        locked.value() = std::move(copy);
    }
    return preferences::desktop_settings(deps.preferences, settings_deps);
}

}  // namespace zephra_desktop::window_state
