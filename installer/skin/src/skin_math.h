// The installer skin's pure arithmetic: argument decoding, kinds, style masks, DIP sizes, rectangles,
// rescaling, the eased progress value and the string-stack pops. No Windows types, so the host compiler
// builds it for the unit tests and the freestanding plug-in uses the very same code.
#pragma once

#include <stdint.h>

namespace zephra_desktop::installer_skin {

enum SkinKind : int32_t {
    kNoKind = 0,
    kInstallerPage = 1,
    kUninstallerPage = 2,
    kMainFrame = 3,
    kGrayLabel = 4,
    kWhiteLabel = 5,
    kRescaledChild = 6,
    kEditBox = 7,
    kCheckBox = 8,
    kProgressBar = 9,
    kPrimaryButton = 10,
    kSecondaryButton = 11,
    kCloseButton = 12,
    kTextButton = 13,
    kSmallButton = 14,
};

inline constexpr int32_t kBaseDpi = 96;
inline constexpr int32_t kFrameWidthDip = 680;
inline constexpr int32_t kFrameHeightDip = 478;

// Buffer sizes of the popped strings, in UTF-16 units including the terminator.
inline constexpr int kHandleTextUnits = 32;
inline constexpr int kKindTextUnits = 8;
inline constexpr int kIconPathUnits = 1024;

// ---- argument text ----

// Decimal digits from the first character on, stopping at the first non-digit; wraps at 32 bits.
template <class Unit>
constexpr uint32_t parse_handle_text(const Unit* text) {
    uint32_t value = 0;
    for (; *text >= Unit('0') && *text <= Unit('9'); ++text) {
        value = value * 10u + static_cast<uint32_t>(*text - Unit('0'));
    }
    return value;
}

constexpr int32_t page_kind(uint32_t first) {
    return first == '2' ? kUninstallerPage : kInstallerPage;
}
constexpr int32_t label_kind(uint32_t first) {
    return first == '1' ? kWhiteLabel : kGrayLabel;
}
constexpr int32_t input_kind(uint32_t first) {
    return first == '2' ? kProgressBar : first == '1' ? kCheckBox : kEditBox;
}
// Only "0" to "4" name a button look; any other character would land on a page, label or progress
// kind, so such a call leaves the button alone (kNoKind).
constexpr int32_t button_kind(uint32_t first) {
    return first >= '0' && first <= '4' ? static_cast<int32_t>(first) - 38 : kNoKind;
}
constexpr bool is_button_kind(int32_t kind) {
    return kind >= kPrimaryButton;
}

// ---- styles ----

// Drops caption, thick frame, minimize and maximize boxes; adds popup and clip-children.
constexpr uint32_t frame_style(uint32_t style) {
    return (style & 0x7D38FFFFu) | 0x82000000u;
}
// Drops dialog-modal frame, window edge and client edge.
constexpr uint32_t frame_ex_style(uint32_t ex_style) {
    return ex_style & ~0x301u;
}
constexpr uint32_t kWsBorder = 0x00800000u;
constexpr uint32_t kWsExEdges = 0x00020000u | 0x00000200u | 0x00000100u;  // static, client, window edge
constexpr uint32_t edit_style(uint32_t style) {
    return style & ~kWsBorder;
}
constexpr uint32_t edit_ex_style(uint32_t ex_style) {
    return ex_style & ~kWsExEdges;
}

// ---- sizes ----

// n DIP in pixels at dpi, in 32-bit integers truncated toward zero.
constexpr int32_t dip(int32_t n, int32_t dpi) {
    return n * dpi / kBaseDpi;
}
constexpr int32_t dpi_or_default(uint32_t dpi) {
    return dpi == 0 ? kBaseDpi : static_cast<int32_t>(dpi);
}
// WM_DPICHANGED carries the y-axis DPI in the high word.
constexpr int32_t dpi_from_wparam(uint64_t wparam) {
    return dpi_or_default(static_cast<uint32_t>((wparam >> 16) & 0xFFFFu));
}
constexpr int32_t rescale(int32_t value, int32_t new_dpi, int32_t old_dpi) {
    return old_dpi == 0 ? value : value * new_dpi / old_dpi;
}
// Character height of 14 DIP as a CreateFontW height.
constexpr int32_t skin_font_height(int32_t dpi) {
    return -dip(14, dpi);
}

struct Rect {
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    constexpr int32_t width() const { return right - left; }
    constexpr int32_t height() const { return bottom - top; }
    constexpr bool operator==(const Rect&) const = default;
};

struct Placement {
    int32_t x = 0, y = 0, width = 0, height = 0;
    constexpr bool operator==(const Placement&) const = default;
};

// The frame keeps the centre of its old window rectangle.
constexpr Placement frame_placement(Rect window, int32_t dpi) {
    const int32_t w = dip(kFrameWidthDip, dpi);
    const int32_t h = dip(kFrameHeightDip, dpi);
    return {(window.left + window.right - w) / 2, (window.top + window.bottom - h) / 2, w, h};
}

constexpr Placement rescale_placement(Placement p, int32_t new_dpi, int32_t old_dpi) {
    return {rescale(p.x, new_dpi, old_dpi), rescale(p.y, new_dpi, old_dpi),
            rescale(p.width, new_dpi, old_dpi), rescale(p.height, new_dpi, old_dpi)};
}

// A press in the top 48 DIP of a page drags the installer window.
constexpr bool in_header_band(int32_t y, int32_t dpi) {
    return y < dpi / 2;
}

// Edit box client area: one text line, centred vertically, 12 DIP in from each side.
constexpr Rect edit_client_rect(Rect r, int32_t line_height, int32_t dpi) {
    const int32_t available = r.bottom - r.top;
    const int32_t line = line_height < available ? line_height : available;
    r.left += dpi / 8;
    r.right -= dpi / 8;
    r.top = r.top + (available - line) / 2;
    r.bottom = r.top + line;
    return r;
}

// Page layout in pixels for a client area of w x h.
constexpr Rect page_header_rect(int32_t w, int32_t dpi) {
    return {dpi / 4, 0, w - dpi / 2, dpi / 2};
}
constexpr int32_t page_footer_top(int32_t h, int32_t dpi) {
    return h - 44 * dpi / 96;
}
constexpr Rect page_logo_rect(int32_t w, int32_t dpi) {
    const int32_t s = dip(76, dpi);
    const int32_t top = dip(73, dpi);
    return {(w - s) / 2, top, (w - s) / 2 + s, top + s};
}

// Check box square, 16 DIP rounded to whole pixels, and its one-pixel outline.
constexpr int32_t check_box_pixels(int32_t dpi) {
    return (16 * dpi + 48) / 96;
}
constexpr int32_t check_outline_pixels(int32_t dpi) {
    return (dpi + 48) / 96;
}

// A font height of 0 asks for the default size: the caller supplies the DC's real text height.
constexpr float text_size_pixels(int32_t lf_height, int32_t metrics_height) {
    const int32_t h = lf_height < 0 ? -lf_height : lf_height;
    return static_cast<float>(h != 0 ? h : metrics_height);
}
// DirectWrite refuses weight 0 ("don't care"); that means normal.
constexpr int32_t text_weight(int32_t lf_weight) {
    return lf_weight <= 0 ? 400 : lf_weight;
}

// ---- progress animation ----

inline constexpr uint32_t kProgressTimerId = 21322;
inline constexpr uint32_t kProgressTimerPeriodMs = 16;
inline constexpr uint64_t kAnimationMs = 220;

struct ProgressAnimation {
    float from = 0.0f;
    float target = 0.0f;
    uint64_t started_at = 0;
    bool timer_running = false;
};

// The stock control's position as a fraction of its range, clamped to 0..1. The differences are taken
// in 64 bits, as doubles: a range as wide as the 32-bit limits does not fit a 32-bit difference, and a
// double holds every difference of two 32-bit values exactly (a 64-bit integer would go through the x87
// unit on x86, a double stays on SSE2).
constexpr float progress_fraction(int32_t low, int32_t high, int32_t pos) {
    const double offset = static_cast<double>(pos) - static_cast<double>(low);
    const double span = static_cast<double>(high) - static_cast<double>(low);
    float t = high > low ? static_cast<float>(offset) / static_cast<float>(span) : 0.0f;
    if (t < 0.0f) {
        t = 0.0f;
    }
    if (t > 1.0f) {
        t = 1.0f;
    }
    return t;
}

// Cubic ease-out from `from` to `target` over 220 ms.
constexpr float eased_value(float from, float target, uint64_t elapsed) {
    if (elapsed >= kAnimationMs) {
        return target;
    }
    // elapsed < 220: a 32-bit conversion, which x86 does on SSE2 as x86_64 does.
    const float rest =
        1.0f - static_cast<float>(static_cast<int32_t>(elapsed)) / static_cast<float>(kAnimationMs);
    return from + (target - from) * (1.0f - rest * rest * rest);
}

constexpr float displayed_value(const ProgressAnimation& a, uint64_t now) {
    return eased_value(a.from, a.target, now - a.started_at);
}

enum class TimerAction { kNone, kStart, kStop };

// Takes the bar's new fraction t. Falls and arrival at 1 show at once; a rise starts from the value
// shown now. Tells the caller what to do with the timer; after kStart, report with timer_started.
constexpr TimerAction update_progress(ProgressAnimation& a, float t, uint64_t now) {
    if (t != a.target) {
        const uint64_t e = now - a.started_at;
        float from = a.target;
        if (t == 1.0f || t < a.target) {
            from = t;
        } else if (e < kAnimationMs) {
            from = eased_value(a.from, a.target, e);
        }
        a.from = from;
        a.target = t;
        a.started_at = now;
    }
    if (a.from == a.target || now - a.started_at >= kAnimationMs) {
        if (a.timer_running) {
            a.timer_running = false;
            return TimerAction::kStop;
        }
        return TimerAction::kNone;
    }
    return a.timer_running ? TimerAction::kNone : TimerAction::kStart;
}

// A timer that could not be set means no animation: show the target at once.
constexpr void timer_started(ProgressAnimation& a, bool ok) {
    a.timer_running = ok;
    if (!ok) {
        a.from = a.target;
    }
}

// One timer tick; false means the animation is over and the caller kills the timer.
constexpr bool progress_timer_step(ProgressAnimation& a, uint64_t now) {
    if (a.from != a.target && now - a.started_at < kAnimationMs) {
        return true;
    }
    a.timer_running = false;
    return false;
}

// ---- string stack ----

// Item: { Item* next; Unit text[1]; } as the installer lays it out. Copies at most units - 1 and frees
// the item; an empty stack gives the empty string. Returns whether an item was popped.
template <class Item, class Unit, class FreeItem>
bool pop_stack_string(Item** top, Unit* buffer, int units, FreeItem free_item) {
    buffer[0] = 0;
    if (top == nullptr || *top == nullptr) {
        return false;
    }
    Item* item = *top;
    int i = 0;
    for (; i < units - 1 && item->text[i] != 0; ++i) {
        buffer[i] = item->text[i];
    }
    buffer[i] = 0;
    *top = item->next;
    free_item(item);
    return true;
}

template <class Unit>
struct HandleAndKind {
    Unit handle[kHandleTextUnits];
    Unit kind[kKindTextUnits];
};

// The arguments of Page, Button, Label and Input: handle first, then the kind text; the kind is not
// popped when the stack was already empty.
template <class Item, class Unit, class FreeItem>
void pop_handle_and_kind(Item** top, HandleAndKind<Unit>& out, FreeItem free_item) {
    out.kind[0] = 0;
    if (pop_stack_string(top, out.handle, kHandleTextUnits, free_item)) {
        pop_stack_string(top, out.kind, kKindTextUnits, free_item);
    }
}

// Every export pops its declared arguments before anything can fail, so a failed binding never leaves
// them on the installer's stack to be read later as data. Returns whether the export may go on.
template <class Item, class Unit, class FreeItem, class Bind>
bool take_handle_and_kind(Item** top, HandleAndKind<Unit>& out, FreeItem free_item, Bind bind) {
    pop_handle_and_kind(top, out, free_item);
    return bind();
}

template <class Item, class Unit, class FreeItem, class Bind>
bool take_icon_path(Item** top, Unit (&path)[kIconPathUnits], FreeItem free_item, Bind bind) {
    pop_stack_string(top, path, kIconPathUnits, free_item);
    return bind();
}

}  // namespace zephra_desktop::installer_skin
