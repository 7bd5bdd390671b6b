#pragma once
// The program's icon: a cyan rounded square with a white play mark and transparent corners. One
// drawing serves the window icon table and the icon files, at any size. Integer geometry only, so the
// compile-time table and the build tool's pixels are the same bytes.
#include <array>
#include <cstdint>

namespace zephra_desktop::manifest::icon {

inline constexpr std::uint8_t kCyan[3] = {0, 209, 250};
inline constexpr std::uint8_t kWhite[3] = {255, 255, 255};
inline constexpr int kSubsamples = 4;  // per axis

// The shapes in thousandths of the icon's side.
inline constexpr std::int64_t kCornerRadius = 225;
inline constexpr std::int64_t kMark[3][2] = {{380, 280}, {380, 720}, {740, 500}};

// Writes size * size RGBA pixels, rows from the top.
constexpr void draw(std::uint32_t size, std::uint8_t* out) {
    // Sample centres in units of 1 / (2 * kSubsamples) pixel, scaled by 1000 so that design
    // coordinates (thousandths) compare in whole numbers.
    const std::int64_t extent = 2 * kSubsamples * static_cast<std::int64_t>(size);
    const std::int64_t full = 1000 * extent;
    const std::int64_t radius = kCornerRadius * extent;
    auto clamp = [](std::int64_t v, std::int64_t lo, std::int64_t hi) {
        return v < lo ? lo : (v > hi ? hi : v);
    };
    auto in_square = [&](std::int64_t x, std::int64_t y) {
        const std::int64_t dx = x - clamp(x, radius, full - radius);
        const std::int64_t dy = y - clamp(y, radius, full - radius);
        return dx * dx + dy * dy <= radius * radius;
    };
    auto edge = [&](int a, int b, std::int64_t x, std::int64_t y) {
        const std::int64_t ax = kMark[a][0] * extent, ay = kMark[a][1] * extent;
        const std::int64_t bx = kMark[b][0] * extent, by = kMark[b][1] * extent;
        return (bx - ax) * (y - ay) - (by - ay) * (x - ax);
    };
    auto in_mark = [&](std::int64_t x, std::int64_t y) {
        const std::int64_t e0 = edge(0, 1, x, y), e1 = edge(1, 2, x, y), e2 = edge(2, 0, x, y);
        return (e0 >= 0 && e1 >= 0 && e2 >= 0) || (e0 <= 0 && e1 <= 0 && e2 <= 0);
    };

    constexpr int kSamples = kSubsamples * kSubsamples;
    for (std::uint32_t py = 0; py < size; ++py) {
        for (std::uint32_t px = 0; px < size; ++px) {
            int covered = 0;
            int white = 0;
            for (int sy = 0; sy < kSubsamples; ++sy) {
                for (int sx = 0; sx < kSubsamples; ++sx) {
                    const std::int64_t x =
                        1000 * (2 * (static_cast<std::int64_t>(px) * kSubsamples + sx) + 1);
                    const std::int64_t y =
                        1000 * (2 * (static_cast<std::int64_t>(py) * kSubsamples + sy) + 1);
                    if (!in_square(x, y))
                        continue;
                    ++covered;
                    if (in_mark(x, y))
                        ++white;
                }
            }
            std::uint8_t* pixel = out + (static_cast<std::size_t>(py) * size + px) * 4;
            for (int c = 0; c < 3; ++c) {
                pixel[c] =
                    covered == 0
                        ? 0
                        : static_cast<std::uint8_t>(
                              (white * kWhite[c] + (covered - white) * kCyan[c] + covered / 2) / covered);
            }
            pixel[3] = static_cast<std::uint8_t>((covered * 255 + kSamples / 2) / kSamples);
        }
    }
}

template <std::uint32_t N>
constexpr std::array<std::uint8_t, static_cast<std::size_t>(N) * N * 4> draw_array() {
    std::array<std::uint8_t, static_cast<std::size_t>(N) * N * 4> pixels{};
    draw(N, pixels.data());
    return pixels;
}

}  // namespace zephra_desktop::manifest::icon
