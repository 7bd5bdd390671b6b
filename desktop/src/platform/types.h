#pragma once
// Values shared by every part of the platform layer: results, geometry, colours, monitors.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace zephra_desktop::platform {

// Every platform call reports failure with the windowing layer's own error text.
template <class T>
using Result = std::expected<T, std::string>;

using Task = std::function<void()>;

struct PhysicalPosition {
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool operator==(const PhysicalPosition&) const = default;
};

struct PhysicalSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const PhysicalSize&) const = default;
};

struct LogicalSize {
    double width = 0;
    double height = 0;
    bool operator==(const LogicalSize&) const = default;
};

struct Rgba {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    std::uint8_t a = 255;
    bool operator==(const Rgba&) const = default;
};

enum class Theme { Light, Dark };

// A display as the windowing layer reports it. The work area excludes task bars and panels.
struct Monitor {
    std::optional<std::string> name;  // device name; some systems report none
    PhysicalPosition work_area_position;
    PhysicalSize work_area_size;
    double scale_factor = 1.0;  // dots per inch / 96
    bool operator==(const Monitor&) const = default;
};

}  // namespace zephra_desktop::platform
