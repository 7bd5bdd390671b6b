/*
 * Unit tests for the installer skin's pure helpers: argument text and control kind mapping, window
 * style rewrites, DPI scaling and page layout, progress fractions and their eased animation, and
 * popping arguments off an installer-style string stack. The animation tests go through Bar, which
 * answers each TimerAction as a window procedure would and feeds timer ticks back in, so the timer
 * state the helpers report is checked against the harness's own record. The stack tests use
 * FakeStack, a singly linked list of malloc'd items whose frees are counted, so popped items,
 * leaks and double frees all show in its depth and free count.
 */
#include "skin_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace zephra_desktop::installer_skin {
namespace {

// ---- argument text ----

TEST(SkinHandleText, ReadsLeadingDigitsOnlyAndWrapsAt32Bits) {
    // Each case pairs a text with its expected value: digits are read up to the first non-digit,
    // with no sign or leading space accepted, and the result is taken modulo 2^32, so 99999999999
    // - 23 * 4294967296 gives 1215752191.
    struct Case {
        const char16_t* text;
        uint32_t value;
    };
    const Case cases[] = {
        {u"", 0},
        {u"0", 0},
        {u"132456", 132456},
        {u"4242abc", 4242},
        {u"12 34", 12},
        {u"abc12", 0},
        {u"-15", 0},
        {u" 15", 0},
        {u"4294967295", 4294967295u},
        {u"4294967296", 0},  // 2^32 wraps to 0
        {u"4294967301", 5},  // 2^32 + 5
        {u"99999999999", 1215752191u},
    };
    for (const Case& c : cases) {
        // The streamed text length identifies the failing case, since a char16_t text cannot be
        // printed directly.
        EXPECT_EQ(parse_handle_text(c.text), c.value) << std::u16string(c.text).size();
    }
}

TEST(SkinKinds, OnlyTheFirstKindCharacterCounts) {
    struct Case {
        // The rule is called with just the first character, widened to 32 bits; whatever follows
        // it in the kind text never matters.
        int32_t (*rule)(uint32_t);
        char16_t first;
        int32_t kind;
    };
    // Page, label and input kinds have a fallback for every character, so '\0' and unknown digits
    // land on the installer page, gray label or edit box, while button_kind has no fallback and
    // answers kNoKind outside '0' to '4'.
    const Case cases[] = {
        {page_kind, u'\0', kInstallerPage},
        {page_kind, u'1', kInstallerPage},
        {page_kind, u'2', kUninstallerPage},
        {label_kind, u'\0', kGrayLabel},
        {label_kind, u'0', kGrayLabel},
        {label_kind, u'1', kWhiteLabel},
        {input_kind, u'\0', kEditBox},
        {input_kind, u'0', kEditBox},
        {input_kind, u'1', kCheckBox},
        {input_kind, u'2', kProgressBar},
        {input_kind, u'3', kEditBox},
        {button_kind, u'0', kPrimaryButton},
        {button_kind, u'1', kSecondaryButton},
        {button_kind, u'2', kCloseButton},
        {button_kind, u'3', kTextButton},
        {button_kind, u'4', kSmallButton},
        // Anything else would alias a page, label, edit, check box or progress kind: not a button.
        {button_kind, u'(', kNoKind},
        {button_kind, u'/', kNoKind},
        {button_kind, u'5', kNoKind},
        {button_kind, u'\0', kNoKind},
        {button_kind, u'a', kNoKind},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.rule(c.first), c.kind) << "character " << static_cast<int>(c.first);
    }
    // A progress bar is an input kind, not a button, even though its code sits beside the button
    // kinds.
    EXPECT_FALSE(is_button_kind(kProgressBar));
    EXPECT_TRUE(is_button_kind(kPrimaryButton));
    EXPECT_TRUE(is_button_kind(kSmallButton));
}

// ---- styles ----

TEST(SkinStyles, FrameBecomesABorderlessClippingPopupAndKeepsOtherBits) {
    // The expected frame style drops caption, thick frame and both size boxes, keeps the system
    // menu, visibility, sibling clipping and the dialog font flag, and always adds popup and child
    // clipping.
    constexpr uint32_t kCaption = 0x00C00000, kSysMenu = 0x00080000, kThick = 0x00040000,
                       kMinBox = 0x00020000, kMaxBox = 0x00010000, kVisible = 0x10000000, kPopup = 0x80000000,
                       kClipChildren = 0x02000000, kClipSiblings = 0x04000000, kDsSetFont = 0x40;
    const uint32_t stock =
        kCaption | kSysMenu | kThick | kMinBox | kMaxBox | kVisible | kClipSiblings | kDsSetFont;
    EXPECT_EQ(frame_style(stock), kSysMenu | kVisible | kClipSiblings | kDsSetFont | kPopup | kClipChildren);
    // Even a zero style gets popup and child clipping.
    EXPECT_EQ(frame_style(0), kPopup | kClipChildren);
    // dialog-modal frame, window edge, client edge go; layered and the rest stay
    EXPECT_EQ(frame_ex_style(0x00080301u | 0x00010000u), 0x00090000u);
    // Only bit 0x00800000 is cleared here; every other bit of the edit style passes through.
    EXPECT_EQ(edit_style(0x50810080u), 0x50010080u);
    // Bits 0x00020300 are cleared and 0x4 kept.
    EXPECT_EQ(edit_ex_style(0x00020304u), 0x00000004u);
}

// ---- sizes ----

TEST(SkinSizes, DipsTruncateTowardZero) {
    // dip scales a 96-dpi length by dpi / 96 and truncates, so 478 at 120 dpi is 597.5 and becomes
    // 597.
    EXPECT_EQ(dip(680, 96), 680);
    EXPECT_EQ(dip(680, 144), 1020);
    EXPECT_EQ(dip(478, 144), 717);
    EXPECT_EQ(dip(478, 120), 597);  // 597.5
    EXPECT_EQ(dip(14, 144), 21);
    EXPECT_EQ(skin_font_height(120), -17);
    // rescale(value, to, from) multiplies by to / from and truncates toward zero, so -13 * 1.5 =
    // -19.5 becomes -19, not -20.
    EXPECT_EQ(rescale(-13, 144, 96), -19);  // -19.5 toward zero
    EXPECT_EQ(rescale(7, 144, 96), 10);
    EXPECT_EQ(rescale(-19, 96, 144), -12);
    // Each of the four fields is rescaled on its own: 3, 5, 101 and 21 times 1.5 give 4.5, 7.5,
    // 151.5 and 31.5, all truncated.
    EXPECT_EQ(rescale_placement({3, 5, 101, 21}, 144, 96), (Placement{4, 7, 151, 31}));
}

TEST(SkinSizes, DpiChangeTakesTheHighWordAndDefaultsTo96) {
    // Only the high 16 bits of the word carry the DPI; the low word is ignored.
    EXPECT_EQ(dpi_from_wparam((144u << 16) | 144u), 144);
    EXPECT_EQ(dpi_from_wparam((120u << 16) | 144u), 120);
    // A zero high word is not a usable DPI and falls back to 96, as dpi_or_default does for zero.
    EXPECT_EQ(dpi_from_wparam(144u), 96);
    EXPECT_EQ(dpi_or_default(0), 96);
}

TEST(SkinSizes, FrameKeepsTheCentreOfItsOldRectangle) {
    // The frame is 680 x 478 dip; the expected positions follow (left + right - size) / 2, e.g.
    // (100 + 600 - 680) / 2 = 10 and (50 + 450 - 478) / 2 = 11.
    EXPECT_EQ(frame_placement({100, 50, 600, 450}, 96), (Placement{10, 11, 680, 478}));
    // At 144 dpi the height is 717, and (0 + 800 - 717) / 2 = 41.5 truncates to 41.
    EXPECT_EQ(frame_placement({0, 0, 1000, 800}, 144), (Placement{-10, 41, 1020, 717}));
    // odd sums truncate toward zero, also when negative
    EXPECT_EQ(frame_placement({-301, -201, 300, 200}, 96), (Placement{-340, -239, 680, 478}));
}

TEST(SkinSizes, LayoutAt96And144) {
    // The check box is 16 dip, so 20 pixels at 120 dpi.
    EXPECT_EQ(check_box_pixels(96), 16);
    EXPECT_EQ(check_box_pixels(144), 24);
    EXPECT_EQ(check_box_pixels(120), 20);
    EXPECT_EQ(check_outline_pixels(96), 1);
    EXPECT_EQ(check_outline_pixels(144), 2);
    // Header and logo rectangles are given as left, top, right, bottom in pixels of a client
    // width.
    EXPECT_EQ(page_header_rect(1020, 144), (Rect{36, 0, 948, 72}));
    // The logo is a 76-dip square centred on the width: at 1020 pixels and 144 dpi it spans 453 to
    // 567, centre 510.
    EXPECT_EQ(page_logo_rect(1020, 144), (Rect{453, 109, 567, 223}));
    EXPECT_EQ(page_logo_rect(680, 96), (Rect{302, 73, 378, 149}));
    // The footer begins 44 dip above the bottom edge of a 478-pixel client.
    EXPECT_EQ(page_footer_top(478, 96), 434);
    // The header band is everything above 48 dip, so 47 is in and 48 out at 96 dpi, 71 in at 144;
    // negative positions also count as inside.
    EXPECT_TRUE(in_header_band(47, 96));
    EXPECT_FALSE(in_header_band(48, 96));
    EXPECT_TRUE(in_header_band(71, 144));
    EXPECT_TRUE(in_header_band(-3, 96));
}

TEST(SkinSizes, EditClientIsOneCentredLineInsideTwelveDipMargins) {
    // Twelve-dip side margins, and one line of the given height centred vertically: (40 - 19) / 2
    // = 10.5 truncates to a top of 10, bottom 29.
    EXPECT_EQ(edit_client_rect({0, 0, 300, 40}, 19, 96), (Rect{12, 10, 288, 29}));
    EXPECT_EQ(edit_client_rect({0, 0, 300, 40}, 19, 144), (Rect{18, 10, 282, 29}));
    // a line taller than the box fills it
    EXPECT_EQ(edit_client_rect({5, 7, 200, 22}, 30, 96), (Rect{17, 7, 188, 22}));
}

TEST(SkinText, DefaultFontHeightAndWeightBecomeRealValues) {
    // A negative height is a pixel size taken as its magnitude, a positive one is kept, and zero
    // falls back to the second argument.
    EXPECT_EQ(text_size_pixels(-21, 0), 21.0f);
    EXPECT_EQ(text_size_pixels(18, 0), 18.0f);
    EXPECT_EQ(text_size_pixels(0, 13), 13.0f);
    // Weight 0 means the normal weight 400.
    EXPECT_EQ(text_weight(0), 400);
    EXPECT_EQ(text_weight(600), 600);
}

// ---- progress ----

TEST(SkinProgress, FractionOfTheRangeIsClamped) {
    // A fraction of the range, clamped to 0 to 1; an empty or reversed range gives 0.
    struct Case {
        int32_t low, high, pos;
        float t;
    };
    // Differences such as 2'000'000'000 - (-2'000'000'000) do not fit in 32 bits, so these cases
    // show the helper computes wider: 3e9 / 4e9 = 0.75.
    const Case cases[] = {
        {0, 100, 40, 0.4f},
        {0, 100, 0, 0.0f},
        {0, 100, 100, 1.0f},
        {0, 100, 150, 1.0f},
        {0, 100, -5, 0.0f},
        {50, 50, 70, 0.0f},
        {80, 20, 50, 0.0f},
        {10, 30, 15, 0.25f},
        {-100, 100, 0, 0.5f},
        // Ranges and positions whose differences leave 32 bits.
        {-2'000'000'000, 2'000'000'000, 0, 0.5f},
        {-2'000'000'000, 2'000'000'000, 1'000'000'000, 0.75f},
        {-2'000'000'000, 2'000'000'000, INT32_MAX, 1.0f},
        {-2'000'000'000, 2'000'000'000, INT32_MIN, 0.0f},
        {INT32_MIN, INT32_MAX, 0, 0.5f},
        {INT32_MIN, INT32_MAX, INT32_MIN, 0.0f},
        {INT32_MIN, INT32_MAX, INT32_MAX, 1.0f},
        {1, 100, INT32_MIN, 0.0f},
        {-100, 100, INT32_MAX, 1.0f},
    };
    for (const Case& c : cases) {
        EXPECT_FLOAT_EQ(progress_fraction(c.low, c.high, c.pos), c.t)
            << c.low << ".." << c.high << " @" << c.pos;
    }
}

TEST(SkinProgress, EaseOutCurve) {
    // The curve is from + (to - from) * (1 - (1 - e / 220)^3) over 220 ticks; at 110 that is 1 -
    // 0.125 = 0.875 of the rise.
    EXPECT_EQ(eased_value(0.0f, 0.4f, 0), 0.0f);
    EXPECT_NEAR(eased_value(0.0f, 0.4f, 110), 0.4f * 0.875f, 1e-6);
    EXPECT_NEAR(eased_value(0.0f, 0.4f, 120), 0.4f * (1.0f - std::pow(100.0f / 220.0f, 3.0f)), 1e-6);
    EXPECT_LT(eased_value(0.0f, 0.4f, 219), 0.4f);
    EXPECT_EQ(eased_value(0.0f, 0.4f, 220), 0.4f);
    // Long past the period the target is returned exactly, not a value still approaching it.
    EXPECT_EQ(eased_value(0.2f, 0.4f, 100000), 0.4f);
}

// Drives the animation as the window procedure does: ticks given, the timer's state tracked.
struct Bar {
    // The animation under test; Bar only drives it.
    ProgressAnimation a;
    // Whether the harness believes a timer is running, kept apart from the animation's own flag.
    bool timer = false;
    // Set false to simulate a timer that cannot be created.
    bool timer_works = true;
    // Counts kStart requests, including ones whose timer then fails.
    int starts = 0;

    void set(float t, uint64_t now) {
        switch (update_progress(a, t, now)) {
            case TimerAction::kStart:
                ++starts;
                timer = timer_works;
                // The animation must be told whether its timer came up, so that a failed timer
                // leaves it showing the target at once.
                timer_started(a, timer_works);
                break;
            case TimerAction::kStop:
                timer = false;
                break;
            case TimerAction::kNone:
                break;
        }
        // After every update the animation's timer_running flag must agree with what the harness
        // did.
        EXPECT_EQ(timer, a.timer_running);
    }
    void tick(uint64_t now) {
        // Ticks only arrive while a timer runs; a tick without one is a harness misuse.
        ASSERT_TRUE(timer);
        // A false return means the animation finished and the timer should be killed.
        if (!progress_timer_step(a, now)) {
            timer = false;
        }
    }
};

// A large start keeps tick arithmetic clear of the zero reset value.
constexpr uint64_t kNow = 5'000'000;  // a tick count long after the reset value 0

TEST(SkinProgress, FreshBarAtZeroShowsZeroWithoutTimer) {
    Bar bar;
    bar.set(0.0f, kNow);
    EXPECT_FALSE(bar.timer);
    EXPECT_EQ(displayed_value(bar.a, kNow), 0.0f);
}

TEST(SkinProgress, RiseAnimatesFromZeroAndTheTimerStopsAtTheEnd) {
    Bar bar;
    bar.set(0.4f, kNow);
    EXPECT_TRUE(bar.timer);
    EXPECT_EQ(displayed_value(bar.a, kNow), 0.0f);
    float previous = 0.0f;
    // Ticks every 16 up to 208 stay inside the 220-tick period, so each value must rise but stay
    // below the target.
    for (uint64_t e = 16; e < 220; e += 16) {
        bar.tick(kNow + e);
        EXPECT_TRUE(bar.timer) << e;
        const float v = displayed_value(bar.a, kNow + e);
        EXPECT_GT(v, previous) << e;
        EXPECT_LT(v, 0.4f) << e;
        previous = v;
    }
    // 224 is past 220, so this tick ends the animation.
    bar.tick(kNow + 224);
    EXPECT_FALSE(bar.timer);
    EXPECT_EQ(displayed_value(bar.a, kNow + 224), 0.4f);
    // repeating the same position changes nothing and starts no timer
    bar.set(0.4f, kNow + 300);
    EXPECT_FALSE(bar.timer);
    EXPECT_EQ(bar.starts, 1);
}

TEST(SkinProgress, RepeatingThePositionWhileRisingKeepsTheAnimation) {
    Bar bar;
    bar.set(progress_fraction(0, 100, 40), kNow);
    // A repeated target must leave from and started_at untouched, or the animation would restart.
    const ProgressAnimation before = bar.a;
    bar.set(progress_fraction(0, 100, 40), kNow + 100);
    EXPECT_EQ(bar.a.from, before.from);
    EXPECT_EQ(bar.a.started_at, kNow);
    EXPECT_TRUE(bar.timer);
    EXPECT_EQ(bar.starts, 1);
    EXPECT_LT(displayed_value(bar.a, kNow + 100), 0.4f);
}

TEST(SkinProgress, SecondRiseStartsFromTheValueShownAndRunsAFullPeriod) {
    Bar bar;
    bar.set(0.4f, kNow);
    bar.set(0.6f, kNow + 100);
    // The new start is what was on screen at elapsed 100: 0.4 * (1 - (120 / 220)^3), about 0.335.
    const float expected_from = 0.4f * (1.0f - std::pow(120.0f / 220.0f, 3.0f));
    EXPECT_NEAR(bar.a.from, expected_from, 1e-6);
    EXPECT_NEAR(bar.a.from, 0.335f, 0.001f);
    EXPECT_TRUE(bar.timer);
    EXPECT_EQ(bar.starts, 1);  // the running timer is kept
    EXPECT_LT(displayed_value(bar.a, kNow + 300), 0.6f);
    // The restarted animation runs a full 220 from +100, ending exactly at +320.
    EXPECT_EQ(displayed_value(bar.a, kNow + 320), 0.6f);
}

TEST(SkinProgress, RiseAfterAFinishedAnimationStartsFromTheOldTarget) {
    Bar bar;
    bar.set(0.4f, kNow);
    bar.tick(kNow + 230);
    bar.set(0.5f, kNow + 1000);
    // A finished animation shows its target, so the next rise starts from that target.
    EXPECT_EQ(bar.a.from, 0.4f);
    EXPECT_TRUE(bar.timer);
}

TEST(SkinProgress, FallsAndArrivalAtFullShowAtOnce) {
    struct Case {
        float first, second;
    };
    // A fall, or any rise that reaches 1.0, skips the animation and shows the new value
    // immediately with the timer stopped.
    for (const Case c : {Case{0.6f, 0.3f}, Case{0.99f, 1.0f}, Case{0.2f, 1.0f}}) {
        Bar bar;
        bar.set(c.first, kNow);
        ASSERT_TRUE(bar.timer);
        bar.set(c.second, kNow + 50);
        EXPECT_EQ(displayed_value(bar.a, kNow + 50), c.second) << c.first << " -> " << c.second;
        EXPECT_FALSE(bar.timer) << c.first << " -> " << c.second;
    }
    Bar full;
    full.set(1.0f, kNow);
    EXPECT_EQ(displayed_value(full.a, kNow), 1.0f);
    EXPECT_FALSE(full.timer);
}

TEST(SkinProgress, WithoutATimerEveryChangeShowsAtOnce) {
    Bar bar;
    bar.timer_works = false;
    bar.set(0.4f, kNow);
    EXPECT_EQ(displayed_value(bar.a, kNow), 0.4f);
    bar.set(0.7f, kNow + 10);
    EXPECT_EQ(displayed_value(bar.a, kNow + 10), 0.7f);
    EXPECT_FALSE(bar.timer);
    // Each change still asks for a timer, so two starts are recorded even though neither ran.
    EXPECT_EQ(bar.starts, 2);
}

// ---- string stack ----

struct Item {
    Item* next;
    // A one-unit array standing for text that runs past the struct; the allocation sizes it.
    char16_t text[1];
};

// An installer-shaped stack; freeing is recorded so that leaks and double frees show.
class FakeStack {
  public:
    ~FakeStack() {
        while (top_ != nullptr) {
            Item* next = top_->next;
            std::free(top_);
            top_ = next;
        }
    }
    void push(const std::u16string& text) {
        // sizeof(Item) already holds one char16_t, so adding text.size() units leaves room for the
        // terminator copied below.
        auto* item = static_cast<Item*>(std::malloc(sizeof(Item) + text.size() * sizeof(char16_t)));
        std::memcpy(item->text, text.c_str(), (text.size() + 1) * sizeof(char16_t));
        item->next = top_;
        top_ = item;
    }
    // Returns the address of the head pointer so pop helpers can unlink the top item.
    Item** top() { return &top_; }
    int depth() const {
        int n = 0;
        for (Item* i = top_; i != nullptr; i = i->next) {
            ++n;
        }
        return n;
    }
    // The lambda captures this, so the stack must outlive every use of the freer.
    auto freer() {
        return [this](Item* item) {
            ++freed_;
            std::free(item);
        };
    }
    int freed() const { return freed_; }

  private:
    Item* top_ = nullptr;
    int freed_ = 0;
};

TEST(SkinStack, PopCutsLongTextsAndLeavesTheRest) {
    FakeStack stack;
    stack.push(u"below");
    stack.push(std::u16string(40, u'7'));
    char16_t buffer[kHandleTextUnits];
    // The 40-unit text comes back cut to 31 units, the item is unlinked and freed, and the item
    // below stays.
    EXPECT_TRUE(pop_stack_string(stack.top(), buffer, kHandleTextUnits, stack.freer()));
    EXPECT_EQ(std::u16string(buffer), std::u16string(31, u'7'));
    EXPECT_EQ(stack.depth(), 1);
    EXPECT_EQ(stack.freed(), 1);

    char16_t tiny[kKindTextUnits];
    EXPECT_TRUE(pop_stack_string(stack.top(), tiny, kKindTextUnits, stack.freer()));
    EXPECT_EQ(std::u16string(tiny), u"below");
    // An empty stack gives false and an empty buffer, and frees nothing.
    EXPECT_FALSE(pop_stack_string(stack.top(), tiny, kKindTextUnits, stack.freer()));
    EXPECT_EQ(tiny[0], 0);
    EXPECT_EQ(stack.freed(), 2);
}

TEST(SkinStack, HandleAndKindPopTwoAndOnlyTwo) {
    FakeStack stack;
    stack.push(u"installer's own");
    stack.push(u"21extra-long-kind");
    stack.push(u"66052");
    HandleAndKind<char16_t> args;
    // The handle is popped first from the top and the kind second; the third item is left for the
    // caller.
    pop_handle_and_kind(stack.top(), args, stack.freer());
    EXPECT_EQ(std::u16string(args.handle), u"66052");
    // The kind is cut to the kind buffer's capacity, here seven units.
    EXPECT_EQ(std::u16string(args.kind), u"21extra");
    EXPECT_EQ(stack.depth(), 1);

    FakeStack single;
    single.push(u"12");
    // With a single item only the handle is filled and the kind comes back empty.
    pop_handle_and_kind(single.top(), args, single.freer());
    EXPECT_EQ(std::u16string(args.handle), u"12");
    EXPECT_EQ(args.kind[0], 0);
    EXPECT_EQ(single.depth(), 0);

    FakeStack empty;
    pop_handle_and_kind(empty.top(), args, empty.freer());
    EXPECT_EQ(args.handle[0], 0);
    EXPECT_EQ(args.kind[0], 0);
    EXPECT_EQ(empty.freed(), 0);
}

TEST(SkinStack, ArgumentsArePoppedWhetherOrNotBindingSucceeds) {
    for (const bool bound : {false, true}) {
        FakeStack stack;
        stack.push(u"caller's value");
        stack.push(u"1");
        stack.push(u"4242");
        int depth_seen_by_bind = -1;
        HandleAndKind<char16_t> args;
        // Both arguments are popped and freed before bind runs, and the result is bind's, so a
        // failed bind never leaves arguments on the stack.
        const bool go_on = take_handle_and_kind(stack.top(), args, stack.freer(), [&] {
            depth_seen_by_bind = stack.depth();
            return bound;
        });
        EXPECT_EQ(go_on, bound);
        EXPECT_EQ(depth_seen_by_bind, 1) << "bound=" << bound;
        EXPECT_EQ(stack.depth(), 1) << "bound=" << bound;
        ASSERT_EQ(stack.freed(), 2);
        char16_t rest[32];
        pop_stack_string(stack.top(), rest, 32, stack.freer());
        EXPECT_EQ(std::u16string(rest), u"caller's value");
    }
}

TEST(SkinStack, IconPathIsPoppedWhetherOrNotBindingSucceeds) {
    for (const bool bound : {false, true}) {
        FakeStack stack;
        stack.push(u"caller's value");
        stack.push(u"C:\\logo.ico" + std::u16string(2000, u'x'));
        char16_t path[kIconPathUnits];
        // The path is popped and cut to 1023 units whether binding succeeds or not.
        EXPECT_EQ(take_icon_path(stack.top(), path, stack.freer(), [&] { return bound; }), bound);
        EXPECT_EQ(std::u16string(path).size(), 1023u);
        EXPECT_EQ(stack.depth(), 1);
    }
    FakeStack empty;
    char16_t path[kIconPathUnits];
    // With nothing to pop the result is false and the path empty.
    EXPECT_FALSE(take_icon_path(empty.top(), path, empty.freer(), [] { return false; }));
    EXPECT_EQ(path[0], 0);
}

}  // namespace
}  // namespace zephra_desktop::installer_skin
