/*
 * Tests the window layout memory against a fake platform with two monitors. restore_window_layout
 * places a newly built hidden window from a remembered layout, or centres it when there is none.
 * It records the result in WindowMemory and the preferences, and it flags a pending maximize.
 * record_window_layout and the listener that the restore attaches keep the memory current as the
 * window moves. capture_window_layout turns physical geometry into logical units relative to the
 * monitor. save_window_layouts writes the preferences file, and show_window_with_pending_maximize
 * uses up the flag on the first show.
 */
#include "windows/window_state.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/fake_platform.h"
#include "support/fixed_folders.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace zephra_desktop::window_state {
namespace {

namespace fs = std::filesystem;
using platform::Monitor;
using testing::FakePlatform;
using testing::FakeWindow;
using testing::LogCapture;
using testing::TempDir;

}  // namespace
}  // namespace zephra_desktop::window_state

namespace zephra_desktop::preferences {
// Lets gtest print a layout on failure as size, logical position, monitor name or '-', and a max
// marker.
void PrintTo(const WindowLayout& l, std::ostream* os) {
    *os << "{" << l.width << "x" << l.height << " @" << l.x << "," << l.y << " " << l.monitor.value_or("-")
        << (l.maximized ? " max" : "") << "}";
}
}  // namespace zephra_desktop::preferences

namespace zephra_desktop::platform {
// Printers for the platform geometry types, so failed comparisons show readable values; logical
// sizes carry an L suffix.
void PrintTo(const PhysicalSize& s, std::ostream* os) {
    *os << s.width << "x" << s.height;
}
void PrintTo(const PhysicalPosition& p, std::ostream* os) {
    *os << "(" << p.x << "," << p.y << ")";
}
void PrintTo(const LogicalSize& s, std::ostream* os) {
    *os << s.width << "x" << s.height << "L";
}
}  // namespace zephra_desktop::platform

namespace zephra_desktop::window_state {
namespace {

// DISPLAY1 is listed first at scale 1 and is where windows without a usable layout are centred;
// its work area is 1920x1040.
const Monitor kLeft{"DISPLAY1", {0, 0}, {1920, 1040}, 1.0};
// DISPLAY2 starts at physical x 1920 with scale 1.5, so a logical offset of 100 on it lands at
// 1920 + 150.
const Monitor kRight{"DISPLAY2", {1920, 0}, {2560, 1400}, 1.5};

// Each test gets fresh memory and preferences backed by a temporary folder; stores holds
// references to both, so the Fixture must outlive every call that is given stores.
struct Fixture {
    TempDir dir{"velune-layout"};
    FakePlatform fake;
    WindowMemory memory;
    preferences::DesktopPreferences preferences{
        preferences::PreferencesLocation{testing::data_folders(dir / "com.velune.desktop")}};
    LayoutDeps stores{memory, preferences};

    Fixture() { fake.monitors = {kLeft, kRight}; }

    // Built as the program builds its windows: hidden, centred on the primary monitor.
    std::shared_ptr<FakeWindow> build(const std::string& label) {
        platform::WindowOptions options;
        options.label = label;
        options.visible = false;
        options.center = true;
        // The player starts at 1440x860 logical and other windows at 1152.5x714, each with its own
        // minimum, as the restore expects.
        options.inner_size =
            label == "player" ? platform::LogicalSize{1440, 860} : platform::LogicalSize{1152.5, 714};
        options.min_inner_size =
            label == "player" ? platform::LogicalSize{1080, 680} : platform::LogicalSize{960, 640};
        (void)fake.create_window(options);
        return fake.fake_window(label);
    }
    void remember(const std::string& label, WindowLayout layout) {
        // Puts a layout straight into the preferences, as though an earlier run had saved it.
        preferences.lock().value().windows[label] = layout;
    }
    std::optional<WindowLayout> in_memory(const std::string& label) {
        // Reads under the same mutex the code uses and returns a copy, so the lock is released
        // before the comparison.
        std::lock_guard lock(memory.layouts_mutex);
        auto it = memory.layouts.find(label);
        return it == memory.layouts.end() ? std::nullopt : std::optional(it->second);
    }
    std::optional<WindowLayout> in_preferences(const std::string& label) {
        auto locked = preferences.lock();
        auto it = locked.value().windows.find(label);
        return it == locked.value().windows.end() ? std::nullopt : std::optional(it->second);
    }
    bool pending(const std::string& label) {
        std::lock_guard lock(memory.pending_mutex);
        // True while a maximize waits for the window's first show.
        return memory.pending_maximize.contains(label);
    }
};

// Centring uses the whole-pixel width: (1920 - 1153) / 2 = 383.5 is recorded as the logical x,
// while the window lands at 384; y is (1040 - 714) / 2 = 163. The player gets (1920 - 1440) / 2 =
// 240 and (1040 - 860) / 2 = 90, and on first start it is recorded as maximized with a pending
// maximize.
TEST(LayoutRestore, FirstStartCentresBothWindowsAndOpensThePlayerMaximized) {
    Fixture f;
    auto main = f.build("main");
    auto player = f.build("player");
    restore_window_layout(*main, f.stores);
    restore_window_layout(*player, f.stores);

    // Built at 1152.5 logical pixels, which the window holds as 1153 whole pixels at scale 1.
    EXPECT_EQ(main->inner, (platform::PhysicalSize{1153, 714}));
    EXPECT_EQ(main->position, (platform::PhysicalPosition{384, 163}));  // 383.5 rounds half away
    EXPECT_EQ(main->min_inner, (platform::LogicalSize{960, 640}));
    EXPECT_EQ(f.in_memory("main"), (WindowLayout{1153, 714, 383.5, 163, "DISPLAY1", false}));
    // With the memory switches at their default, the restore also copies the recorded layout into
    // the preferences.
    EXPECT_EQ(f.in_preferences("main"), f.in_memory("main"));
    EXPECT_FALSE(f.pending("main"));

    EXPECT_EQ(player->position, (platform::PhysicalPosition{240, 90}));
    EXPECT_EQ(f.in_memory("player"), (WindowLayout{1440, 860, 240, 90, "DISPLAY1", true}));
    EXPECT_TRUE(f.pending("player"));
    EXPECT_FALSE(player->visible);  // restore never shows
}

TEST(LayoutRestore, PlacesStoredLayoutsWithinTheChosenMonitor) {
    struct Case {
        const char* name;
        WindowLayout stored;
        platform::PhysicalSize frame;
        platform::PhysicalPosition position;
        WindowLayout recorded;
    };
    // Kept: the offsets 100,50 times 1.5 give 1920 + 150, 75. Gone monitor: the window is centred
    // on DISPLAY1 at (1920 - 1000) / 2 = 460 and (1040 - 700) / 2 = 170, and that new spot is
    // recorded. Far off: the logical area is 2560 / 1.5 ≈ 1706.67 wide, and taking away the 16
    // frame and the 1200 width leaves x ≈ 490.67, which is 736 physical; y -300 is lifted to 0. A
    // zero width makes the layout invalid, so the default centred placement is used.
    const Case cases[] = {
        {"kept where it was",
         {1000, 700, 100, 50, "DISPLAY2", false},
         {0, 0},
         {1920 + 150, 75},
         {1000, 700, 100, 50, "DISPLAY2", false}},
        {"monitor gone: centred on the current one, size kept",
         {1000, 700, 100, 50, "GONE", false},
         {0, 0},
         {460, 170},
         {1000, 700, 460, 170, "DISPLAY1", false}},
        {"far off: clamped so the frame stays inside",
         {1200, 800, 5000, -300, "DISPLAY2", false},
         {16, 39},
         {1920 + 736, 0},  // x = 2560/1.5 - 16 - 1200, rounded after scaling
         {1200, 800, 2560 / 1.5 - 16 - 1200, 0, "DISPLAY2", false}},
        {"too large: shrunk to the area",
         {4000, 3000, 0, 0, "DISPLAY1", false},
         {0, 0},
         {0, 0},
         {1920, 1040, 0, 0, "DISPLAY1", false}},
        {"invalid stored layout is ignored",
         {0, 700, 10, 10, "DISPLAY2", false},
         {0, 0},
         {384, 163},
         {1153, 714, 383.5, 163, "DISPLAY1", false}},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.remember("main", c.stored);
        auto main = f.build("main");
        // A non-zero frame matters only in the clamping case, where it is subtracted together with
        // the width.
        main->frame = c.frame;
        restore_window_layout(*main, f.stores);
        EXPECT_EQ(main->position, c.position) << c.name;
        auto recorded = f.in_memory("main");
        ASSERT_TRUE(recorded) << c.name;
        // The clamped x is not a whole number, so it is compared with a tolerance first and then
        // overwritten, which leaves the exact comparison to check the other fields.
        EXPECT_DOUBLE_EQ(recorded->x, c.recorded.x) << c.name;
        recorded->x = c.recorded.x;
        EXPECT_EQ(*recorded, c.recorded) << c.name;
    }
}

// When the work area is smaller than the window's minimum, the minimum is lowered to the area in
// logical pixels and the window fills the area at its origin.
TEST(LayoutRestore, ATinyWorkAreaLowersTheMinimumAndTheWindowFillsIt) {
    struct Case {
        platform::PhysicalSize area;
        platform::LogicalSize minimum;
        platform::PhysicalSize inner;
    };
    const Case cases[] = {
        {{800, 500}, {800, 500}, {800, 500}},
        {{1, 1}, {1, 1}, {2, 2}},  // half a logical pixel at scale 2 counts as one
    };
    for (const auto& c : cases) {
        Fixture f;
        f.fake.monitors = {Monitor{"SMALL", {0, 0}, c.area, c.area.width == 1 ? 2.0 : 1.0}};
        auto main = f.build("main");
        restore_window_layout(*main, f.stores);
        EXPECT_EQ(main->min_inner, c.minimum) << c.area.width;
        EXPECT_EQ(main->inner, c.inner) << c.area.width;
        EXPECT_EQ(main->position, (platform::PhysicalPosition{0, 0})) << c.area.width;
    }
}

TEST(LayoutRestore, EachMemorySwitchOff) {
    const WindowLayout stored{1000, 700, 100, 50, "DISPLAY2", true};
    struct Case {
        const char* name;
        bool size;
        bool position;
        platform::PhysicalPosition at;
        platform::PhysicalSize inner;
        bool maximized;
    };
    // Size off keeps the remembered position but uses the built size: 1153 x 1.5 = 1729.5 rounds
    // to 1730 and 714 x 1.5 = 1071, and the maximized flag is dropped along with the size.
    // Position off keeps the size and the maximize, but centres on DISPLAY1 at 460,170. Both off
    // gives the first-start placement, 384,163.
    const Case cases[] = {
        {"both on", true, true, {1920 + 150, 75}, {1500, 1050}, true},
        {"size off", false, true, {1920 + 150, 75}, {1730, 1071}, false},
        {"position off", true, false, {460, 170}, {1000, 700}, true},
        {"both off", false, false, {384, 163}, {1153, 714}, false},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.remember("main", stored);
        // Both switches are set before the restore, which reads them.
        f.preferences.lock().value().remember_window_size = c.size;
        f.preferences.lock().value().remember_window_position = c.position;
        auto main = f.build("main");
        restore_window_layout(*main, f.stores);
        EXPECT_EQ(main->position, c.at) << c.name;
        EXPECT_EQ(main->inner, c.inner) << c.name;
        EXPECT_EQ(f.pending("main"), c.maximized) << c.name;
        ASSERT_TRUE(f.in_memory("main")) << c.name;
        // With both switches off the preferences keep what they held.
        EXPECT_EQ(f.in_preferences("main"), c.size || c.position ? f.in_memory("main") : stored) << c.name;
    }
}

// Where the platform cannot tell a window's position (Wayland) the restore still applies the layout,
// but records the remembered position, not one the window may never have reached.
TEST(LayoutRestore, AnUnknownPositionRecordsTheRememberedOne) {
    struct Case {
        const char* name;
        std::optional<WindowLayout> stored;
        WindowLayout recorded;
    };
    // With the position unknown, the remembered layout is recorded unchanged, including its
    // vanished monitor and its unclamped -300; with nothing remembered, the built size is recorded
    // at 0,0 with no monitor.
    const Case cases[] = {
        {"monitor gone",
         WindowLayout{1000, 700, 100, 50, "GONE", false},
         {1000, 700, 100, 50, "GONE", false}},
        {"far off, not clamped",
         WindowLayout{1200, 800, 5000, -300, "DISPLAY2", true},
         {1200, 800, 5000, -300, "DISPLAY2", true}},
        {"none remembered: none recorded", std::nullopt, {1153, 714, 0, 0, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        Fixture f;
        if (c.stored) {
            f.remember("main", *c.stored);
        }
        auto main = f.build("main");
        main->position_known = false;
        restore_window_layout(*main, f.stores);
        EXPECT_EQ(f.in_memory("main"), c.recorded) << c.name;
        EXPECT_EQ(f.in_preferences("main"), c.recorded) << c.name;
    }
}

TEST(LayoutRestore, NoMonitorAtAllAppliesNothing) {
    Fixture f;
    f.fake.monitors.clear();
    auto player = f.build("player");
    // The calls made while building are cleared, so any setter found afterwards came from the
    // restore.
    f.fake.clear_calls();
    restore_window_layout(*player, f.stores);
    for (const auto& call : f.fake.calls()) {
        EXPECT_EQ(call.find("set_"), std::string::npos) << call;
    }
    EXPECT_FALSE(f.in_memory("player"));
    EXPECT_FALSE(f.pending("player"));
}

// A failing monitor query stops placement with one logged warning and leaves the memory empty, yet
// the listener is still attached: a later Moved event on a visible window records the built size
// at 10,20 on DISPLAY1.
TEST(LayoutRestore, AFailedQueryIsLoggedAndTheWindowStillGetsItsListener) {
    Fixture f;
    LogCapture log("zephra_desktop::window_state");
    auto main = f.build("main");
    main->failures.set("available_monitors", "monitor list unavailable");
    f.remember("main", {1000, 700, 100, 50, "DISPLAY2", false});
    const auto before = main->position;
    restore_window_layout(*main, f.stores);
    EXPECT_EQ(log.count("warning: window layout restore failed: monitor list unavailable"), 1u);
    EXPECT_EQ(main->position, before);
    EXPECT_FALSE(f.in_memory("main"));

    // Later moves are recorded through the listener.
    main->visible = true;
    main->position = {10, 20};
    main->fire({platform::WindowEvent::Kind::Moved});
    EXPECT_EQ(f.in_memory("main"), (WindowLayout{1153, 714, 10, 20, "DISPLAY1", false}));
}

TEST(LayoutRecording, AMaximizedWindowKeepsItsNormalGeometry) {
    Fixture f;
    auto main = f.build("main");
    restore_window_layout(*main, f.stores);
    main->visible = true;
    main->position = {100, 50};
    main->fire({platform::WindowEvent::Kind::Moved});
    const WindowLayout normal{1153, 714, 100, 50, "DISPLAY1", false};
    EXPECT_EQ(f.in_memory("main"), normal);

    // Maximizing reports a 1920x1040 inner size at 0,0, yet the memory keeps the normal 1153x714
    // at 100,50 and only sets the flag, in both memory and preferences.
    main->maximized = true;
    main->position = {0, 0};
    main->inner = {1920, 1040};
    main->fire({platform::WindowEvent::Kind::Resized});
    WindowLayout maximized = normal;
    maximized.maximized = true;
    EXPECT_EQ(f.in_memory("main"), maximized);
    EXPECT_EQ(f.in_preferences("main"), maximized);

    // Restoring it next time gives the normal geometry back and maximizes at the first show.
    Fixture next;
    next.remember("main", maximized);
    auto again = next.build("main");
    restore_window_layout(*again, next.stores);
    EXPECT_EQ(again->position, (platform::PhysicalPosition{100, 50}));
    ASSERT_TRUE(show_window_with_pending_maximize(*again, next.memory));
    EXPECT_TRUE(again->maximized);
    EXPECT_TRUE(again->visible);
}

// A window whose position the platform cannot tell keeps the position it had in the memory (or none)
// while its size and maximized state follow the window.
TEST(LayoutRecording, AnUnknownPositionKeepsTheRememberedOne) {
    struct Case {
        const char* name;
        std::optional<WindowLayout> before;
        WindowLayout recorded;
    };
    const Case cases[] = {
        {"remembered",
         WindowLayout{1000, 700, 100, 50, "DISPLAY2", false},
         {1200, 800, 100, 50, "DISPLAY2", false}},
        {"remembered without a monitor",
         WindowLayout{1000, 700, 30, 40, std::nullopt, false},
         {1200, 800, 30, 40, std::nullopt, false}},
        {"none remembered", std::nullopt, {1200, 800, 0, 0, std::nullopt, false}},
    };
    for (const auto& c : cases) {
        Fixture f;
        auto main = f.build("main");
        if (c.before) {
            f.memory.layouts["main"] = *c.before;
        }
        main->visible = true;
        main->position_known = false;
        main->position = {500, 300};  // on DISPLAY1, as the platform sees it
        main->inner = {1200, 800};
        record_window_layout(*main, f.stores);
        EXPECT_EQ(f.in_memory("main"), c.recorded) << c.name;
        EXPECT_EQ(f.in_preferences("main"), c.recorded) << c.name;

        // Maximizing changes only the flag: 1200x800 stays recorded although the inner size is now
        // 1920x1040.
        main->maximized = true;
        main->inner = {1920, 1040};
        record_window_layout(*main, f.stores);
        WindowLayout maximized = c.recorded;
        maximized.maximized = true;
        EXPECT_EQ(f.in_memory("main"), maximized) << c.name;
    }

    // A layout recorded without a position is restored centred on the primary monitor.
    Fixture next;
    next.remember("main", {1200, 800, 0, 0, std::nullopt, false});
    auto main = next.build("main");
    restore_window_layout(*main, next.stores);
    // Centred on DISPLAY1: (1920 - 1200) / 2 = 360 and (1040 - 800) / 2 = 120.
    EXPECT_EQ(main->position, (platform::PhysicalPosition{360, 120}));
}

// Only a visible window that is neither minimized nor fullscreen is recorded, the label other is
// never recorded, and a failing is_visible query records nothing either.
TEST(LayoutRecording, HiddenMinimizedFullscreenAndForeignWindowsAreNotRecorded) {
    Fixture f;
    struct Case {
        const char* label;
        bool visible, minimized, fullscreen;
    };
    const Case cases[] = {
        {"main", false, false, false},
        {"main", true, true, false},
        {"main", true, false, true},
        {"other", true, false, false},
    };
    for (const auto& c : cases) {
        // The fake keeps one window per label, so the main window built in the first case is
        // reused by the next two.
        auto window = f.fake.fake_window(c.label) ? f.fake.fake_window(c.label) : f.build(c.label);
        window->visible = c.visible;
        window->minimized = c.minimized;
        window->fullscreen = c.fullscreen;
        record_window_layout(*window, f.stores);
        EXPECT_FALSE(f.in_memory(c.label)) << c.label << c.visible << c.minimized << c.fullscreen;
    }
    auto main = f.fake.fake_window("main");
    main->fullscreen = false;
    main->minimized = false;
    main->failures.set("is_visible");
    record_window_layout(*main, f.stores);
    EXPECT_FALSE(f.in_memory("main"));
}

// The memory is updated on every record, but the preferences copy follows it only while at least
// one switch is on.
TEST(LayoutRecording, PreferencesFollowOnlyWhileASwitchIsOn) {
    Fixture f;
    f.preferences.lock().value().remember_window_size = false;
    f.preferences.lock().value().remember_window_position = false;
    auto main = f.build("main");
    main->visible = true;
    record_window_layout(*main, f.stores);
    EXPECT_TRUE(f.in_memory("main"));
    EXPECT_FALSE(f.in_preferences("main"));
    // Turning on one switch is enough for the next record to copy the memory into the preferences.
    f.preferences.lock().value().remember_window_position = true;
    record_window_layout(*main, f.stores);
    EXPECT_EQ(f.in_preferences("main"), f.in_memory("main"));
}

// Physical 2160x1290 at scale 1.5 is 1440x860 logical, and the position is measured from
// DISPLAY2's origin: 301 / 1.5 and 151 / 1.5. The result is an expected that holds an optional,
// and success with no layout means the position lies on no monitor.
TEST(LayoutCapture, UsesTheWindowsScaleAndWholePixelOffsets) {
    Fixture f;
    auto player = f.build("player");
    player->position = {1920 + 301, 151};
    player->inner = {2160, 1290};
    auto layout = capture_window_layout(*player);
    ASSERT_TRUE(layout && *layout);
    EXPECT_EQ(**layout, (WindowLayout{1440, 860, 301 / 1.5, 151 / 1.5, "DISPLAY2", false}));
    player->scale = 2.0;  // the window's own factor wins over the monitor's
    // 2160 / 2 = 1080.
    EXPECT_DOUBLE_EQ(capture_window_layout(*player).value()->width, 1080);
    player->position = {-5000, -5000};
    EXPECT_EQ(capture_window_layout(*player).value(), std::nullopt);
}

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Main, moved while visible, is saved at 7,8, while the player, never shown, is saved with the
// layout its restore recorded. A preferences store whose folder lookup fails turns the save into
// one logged warning that carries the lookup's text.
TEST(LayoutSave, WritesEveryVisibleWindowAndLogsAFailure) {
    Fixture f;
    auto main = f.build("main");
    auto player = f.build("player");
    restore_window_layout(*main, f.stores);
    restore_window_layout(*player, f.stores);
    main->visible = true;
    main->position = {7, 8};
    save_window_layouts(f.fake, f.stores);
    auto saved = preferences::read_preferences_json(
        read_text(f.dir / "com.velune.desktop" / "desktop-preferences.json"));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->windows.at("main"), (WindowLayout{1153, 714, 7, 8, "DISPLAY1", false}));
    EXPECT_EQ(saved->windows.at("player"), (WindowLayout{1440, 860, 240, 90, "DISPLAY1", true}));

    LogCapture log("zephra_desktop::window_state");
    preferences::DesktopPreferences nowhere{
        preferences::PreferencesLocation{testing::data_folders(std::unexpected(std::string("no root")))}};
    save_window_layouts(f.fake, LayoutDeps{f.memory, nowhere});
    EXPECT_EQ(log.count("warning: window layout save failed: no root"), 1u);
}

TEST(PendingMaximize, MaximizesOnceAndReportsAVanishedWindow) {
    Fixture f;
    auto player = f.build("player");
    restore_window_layout(*player, f.stores);
    // The first show maximizes and clears the flag, so the second show only calls show.
    ASSERT_TRUE(show_window_with_pending_maximize(*player, f.memory));
    EXPECT_TRUE(player->maximized);
    player->maximized = false;
    player->visible = false;
    f.fake.clear_calls();
    ASSERT_TRUE(show_window_with_pending_maximize(*player, f.memory));
    EXPECT_FALSE(player->maximized);
    EXPECT_EQ(f.fake.calls(), std::vector<std::string>{"player.show"});

    {
        // The flag is put back by hand under the same mutex the code uses.
        std::lock_guard lock(f.memory.pending_mutex);
        f.memory.pending_maximize.insert("player");
    }
    player->gone = true;
    player->visible = false;
    // For a vanished window the call returns an error, leaves the window hidden and has removed
    // the flag.
    auto shown = show_window_with_pending_maximize(*player, f.memory);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "window is no longer available");
    EXPECT_FALSE(player->visible);
    EXPECT_FALSE(f.pending("player"));  // taken off before anything else
}

// Null means no dimension; the lower-case names and an object keyed by a name are accepted. Any
// other string or type is an error whose text quotes the bad input.
TEST(MemoryDimension, ReadsNullNamesAndTheObjectForm) {
    using D = WindowMemoryDimension;
    EXPECT_EQ(read_window_memory_dimension(nullptr).value(), std::nullopt);
    EXPECT_EQ(read_window_memory_dimension("size").value(), D::Size);
    EXPECT_EQ(read_window_memory_dimension("position").value(), D::Position);
    EXPECT_EQ(read_window_memory_dimension(nlohmann::json{{"position", nullptr}}).value(), D::Position);
    auto unknown = read_window_memory_dimension("Size");
    ASSERT_FALSE(unknown);
    EXPECT_NE(unknown.error().find("unknown variant `Size`, expected `size` or `position`"),
              std::string::npos)
        << unknown.error();
    auto wrong = read_window_memory_dimension(3);
    ASSERT_FALSE(wrong);
    EXPECT_NE(wrong.error().find("invalid type: integer `3`"), std::string::npos) << wrong.error();
}

// Turning size off saves the switch and answers with rememberWindowLayout false as soon as one
// switch is off, and the remembered layout stays in the file. Turning memory on with no dimension
// sets both switches and records the open window before saving, so 30,40 reaches the file.
TEST(RememberLayoutCommand, SwitchesSaveAndAnswerTheSettings) {
    Fixture f;
    const auto facts = testing::test_facts({});
    preferences::SettingsDeps sources{facts, 1, nullptr};
    auto main = f.build("main");
    restore_window_layout(*main, f.stores);
    const auto file = f.dir / "com.velune.desktop" / "desktop-preferences.json";

    auto off =
        desktop_set_remember_window_layout(f.fake, f.stores, sources, false, WindowMemoryDimension::Size);
    ASSERT_TRUE(off) << off.error();
    EXPECT_EQ((*off)["rememberWindowSize"], false);
    EXPECT_EQ((*off)["rememberWindowPosition"], true);
    EXPECT_EQ((*off)["rememberWindowLayout"], false);
    auto saved = preferences::read_preferences_json(read_text(file)).value();
    EXPECT_FALSE(saved.remember_window_size);
    EXPECT_EQ(saved.windows.at("main"), *f.in_memory("main"));  // turning off forgets nothing

    // Turning memory on records the open window first.
    main->visible = true;
    main->position = {30, 40};
    // Position is switched off here to show that a null dimension turns both switches on.
    f.preferences.lock().value().remember_window_position = false;
    auto on = desktop_set_remember_window_layout(f.fake, f.stores, sources, true, std::nullopt);
    ASSERT_TRUE(on) << on.error();
    EXPECT_EQ((*on)["rememberWindowLayout"], true);
    saved = preferences::read_preferences_json(read_text(file)).value();
    EXPECT_TRUE(saved.remember_window_size && saved.remember_window_position);
    EXPECT_EQ(saved.windows.at("main"), (WindowLayout{1153, 714, 30, 40, "DISPLAY1", false}));
}

TEST(RememberLayoutCommand, AFailedSaveChangesNothing) {
    Fixture f;
    // A directory at the preferences file's path makes the write fail; the error carries the OS
    // text and both switches keep their earlier true values in memory.
    fs::create_directories(f.dir / "com.velune.desktop" / "desktop-preferences.json" / "blocker");
    const auto facts = testing::test_facts({});
    preferences::SettingsDeps sources{facts, 1, nullptr};
    auto result = desktop_set_remember_window_layout(f.fake, f.stores, sources, false, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().find("os error"), std::string::npos) << result.error();
    EXPECT_TRUE(f.preferences.lock().value().remember_window_size);
    EXPECT_TRUE(f.preferences.lock().value().remember_window_position);
}

}  // namespace
}  // namespace zephra_desktop::window_state
