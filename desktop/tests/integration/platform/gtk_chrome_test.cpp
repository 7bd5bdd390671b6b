// The chrome of GTK windows on a real display with openbox: the theme preference and each window's
// theme variant, the window manager's functions from the minimize/maximize switches, the border
// policy that restores them, and the player's backdrop with and without a compositing manager.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <regex>

#include "platform/gtk/gtk_platform.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

// `environ` is passed to posix_spawnp in start_compositor, so xcompmgr runs with this process's
// environment and reaches the same display the tests draw on.
extern char** environ;

namespace zephra_desktop::platform::gtk {
namespace {

using testing::TempDir;

// Pages served by the "zephra" scheme handler registered in SetUp, keyed by request path; any
// other path gets a 404. Both pages report through invoke, so their messages arrive in handle as
// CommandCalls. scheme.html reports once at start and again on every change of the dark-scheme
// query.
const std::map<std::string, std::string> kChromePages = {
    // Nothing of its own behind the content: what lies under the web view shows.
    {"/clear.html",
     R"(<!doctype html><html style="background:transparent"><body style="margin:0;background:transparent">
<script>addEventListener('load', () => window.__ZEPHRA_SHELL__.invoke('loaded', {}));</script></body></html>)"},
    {"/scheme.html", R"(<!doctype html><html><body><script>
const dark = matchMedia('(prefers-color-scheme: dark)');
const report = () => window.__ZEPHRA_SHELL__.invoke('scheme', { dark: dark.matches });
dark.addEventListener('change', report);
report();
</script></body></html>)"},
};

// The output of a command line run through the shell.
std::string output_of(const std::string& command) {
    // The text builds up line by line, at most 511 characters per read. fgets keeps the newlines,
    // so xprop's trailing newline stays in the strings the tests compare exactly.
    std::string out;
    // If popen fails, the result is an empty string, and callers see that as no match.
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 512> buffer{};
        while (std::fgets(buffer.data(), buffer.size(), pipe) != nullptr)
            out += buffer.data();
        // pclose waits for the command to end. Its exit status is ignored, so a failing command
        // shows only through its output.
        pclose(pipe);
    }
    return out;
}

// Returns the first toplevel whose title equals `title`, or null if there is none. Only the list
// is freed, since the windows in it carry no extra reference.
GtkWidget* toplevel_titled(const std::string& title) {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* item = all; item != nullptr && found == nullptr; item = item->next) {
        // A window without a title (one an earlier case left, say) has none to compare.
        const gchar* own = gtk_window_get_title(GTK_WINDOW(item->data));
        if (own != nullptr && title == own)
            found = GTK_WIDGET(item->data);
    }
    g_list_free(all);
    return found;
}

// Null when no toplevel has that title, and also while it is unrealized, since such a widget has
// no GdkWindow yet.
GdkWindow* native_of(const std::string& title) {
    GtkWidget* widget = toplevel_titled(title);
    return widget != nullptr ? gtk_widget_get_window(widget) : nullptr;
}

// One property of a window as xprop reports it.
std::string xprop(const std::string& title, const std::string& property) {
    GdkWindow* native = native_of(title);
    if (native == nullptr)
        return "(no window)";
    // Flushes first so that properties GDK has queued reach the server before the separate xprop
    // process reads them; otherwise xprop could report stale values.
    gdk_display_flush(gdk_display_get_default());
    // The decimal XID names the window to xprop. stderr is merged into the output, so a missing
    // property comes back as xprop's message rather than as an empty string.
    return output_of("xprop -id " + std::to_string(gdk_x11_window_get_xid(native)) + " " + property +
                     " 2>&1");
}

// The Motif hints GTK writes for the window manager: flags, functions, decorations, input mode,
// status; empty when the window has none.
std::vector<unsigned long> motif_hints(const std::string& title) {
    // Every hexadecimal token in the reply becomes a field, in order. For example "0x3, 0x36, 0x0,
    // 0x0, 0x0" gives {3, 0x36, 0, 0, 0}. A reply without any such token, such as "(no window)",
    // gives an empty vector.
    const auto text = xprop(title, "-notype _MOTIF_WM_HINTS");
    std::vector<unsigned long> fields;
    // Static, so the pattern is compiled once for all calls.
    static const std::regex kField("0x[0-9a-f]+");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kField); it != std::sregex_iterator(); ++it)
        fields.push_back(std::stoul(it->str(), nullptr, 16));
    return fields;
}

// The functions the window offers, by the hints' bits: MWM_FUNC_RESIZE 0x2, MOVE 0x4, MINIMIZE 0x8,
// MAXIMIZE 0x10, CLOSE 0x20; -1 when the hints carry no functions.
long motif_functions(const std::string& title) {
    const auto fields = motif_hints(title);
    // Bit 0x1 of the flags field marks the functions field as valid. Example: fields {0x3, 0x36,
    // ...} have that bit set, so the result is 0x36, which is resize, move, maximize and close
    // without minimize.
    if (fields.size() < 2 || (fields[0] & 0x1) == 0)
        return -1;
    // The field is returned unchanged, so the "all" form set through GDK_FUNC_ALL reads as 0x1,
    // not as the sum of the listed bits.
    return static_cast<long>(fields[1]);
}

// The screen's pixel at (x, y) as a screenshot of the whole display shows it.
std::array<int, 3> screen_pixel(int x, int y) {
    // Flushes pending drawing requests before import grabs the root window. The pixel still
    // depends on when the server and any compositor draw, which is why callers poll.
    gdk_display_flush(gdk_display_get_default());
    // The 1x1 crop leaves one pixel, and txt:- prints it with coordinates relative to the crop,
    // hence the "0,0:" the pattern looks for. Depth 8 keeps each channel in 0–255.
    const auto text = output_of("import -window root -crop 1x1+" + std::to_string(x) + "+" +
                                std::to_string(y) + " -depth 8 txt:- 2>/dev/null");
    std::smatch m;
    static const std::regex kPixel(R"(0,0: \((\d+),(\d+),(\d+))");
    // A missing tool or unparsable output gives {-1, -1, -1}, which near rejects for any expected
    // colour in range with a small tolerance.
    if (!std::regex_search(text, m, kPixel))
        return {-1, -1, -1};
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3])};
}

// Each channel must lie within `tolerance`, inclusive. Against 108 with tolerance 2, a red of 110
// passes and 111 fails.
bool near(const std::array<int, 3>& pixel, const std::array<int, 3>& expected, int tolerance) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (std::abs(pixel[i] - expected[i]) > tolerance)
            return false;
    }
    return true;
}

// Formats a pixel for failure messages, for example "(20, 20, 20)".
std::string describe(const std::array<int, 3>& p) {
    return "(" + std::to_string(p[0]) + ", " + std::to_string(p[1]) + ", " + std::to_string(p[2]) + ")";
}

// The fixture is its own command handler: page invokes come to handle, and tests poll calls_ for
// them through last_call.
class GtkChromeTest : public ::testing::Test, public CommandHandler {
  protected:
    void handle(CommandCall call) override {
        // Resolves before the move, because `call` must not be used once it has been moved into
        // calls_.
        call.reply->resolve(nullptr);
        calls_.push_back(std::move(call));
    }

    void SetUp() override {
        // Without a display nothing below can work, and a fatal assertion in SetUp skips the test
        // body.
        ASSERT_NE(gdk_display_get_default(), nullptr) << "no display";
        GtkPlatformOptions options;
        // Web data lives under the fixture's temporary directory, so each test starts with fresh
        // storage.
        options.web_data_dir = temp_ / "web";
        // A request the window manager refuses waits this long before it answers.
        options.state_wait_ms = 3000;
        platform_ = std::make_unique<GtkPlatform>(options);
        // The fixture itself receives every command the pages invoke.
        platform_->set_command_handler(*this);
        auto registered = platform_->register_scheme(
            "zephra", [](const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
                auto page = kChromePages.find(request.path);
                if (page == kChromePages.end()) {
                    responder->respond(SchemeResponse{404, {{"content-type", "text/plain"}}, {}});
                    return;
                }
                responder->respond(SchemeResponse{200,
                                                  {{"content-type", "text/html; charset=utf-8"}},
                                                  {page->second.begin(), page->second.end()}});
            });
        // error() is only evaluated when registration failed.
        ASSERT_TRUE(registered) << registered.error();
    }

    void TearDown() override {
        // Covers a test that failed between start_compositor and stop_compositor; after a
        // successful stop, compositor_ is 0 and nothing is signalled twice.
        if (compositor_ > 0) {
            kill(compositor_, SIGTERM);
            waitpid(compositor_, nullptr, 0);
        }
    }

    // Thin wrappers over the support helpers; by default a condition gets 20 seconds.
    bool spin_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return testing::spin_until(done, limit);
    }

    void spin_for(std::chrono::milliseconds time) { testing::spin_for(time); }

    // The program's windows are undecorated.
    static WindowOptions undecorated(const std::string& label) {
        WindowOptions options;
        options.label = label;
        // This title is what toplevel_titled, xprop and the pixel helpers use to find the window.
        options.title = "test " + label;
        options.decorations = false;
        return options;
    }

    std::shared_ptr<Window> window(const WindowOptions& options) {
        auto built = platform_->create_window(options);
        // A failed create is a non-fatal failure and yields null, so callers assert on the
        // pointer.
        EXPECT_TRUE(built) << built.error();
        return built ? *built : nullptr;
    }

    std::shared_ptr<Window> shown(const WindowOptions& options) {
        auto built = window(options);
        if (built) {
            // A failed show is recorded, but the window is still returned.
            EXPECT_TRUE(built->show());
        }
        return built;
    }

    std::shared_ptr<Webview> page(Window& window, const std::string& path, bool transparent = false) {
        WebviewOptions options;
        options.label = window.label();
        options.url = "zephra://localhost" + path;
        options.transparent = transparent;
        auto inner = window.inner_size();
        // The view fills the window from its origin; if the inner size can't be read, an empty
        // size is passed.
        auto view = platform_->attach_webview(window, options, {0, 0}, inner ? *inner : PhysicalSize{});
        EXPECT_TRUE(view) << view.error();
        if (!view)
            return nullptr;
        EXPECT_TRUE((*view)->attach_content_sizing());
        return *view;
    }

    const CommandCall* last_call(const std::string& command) const {
        // Searches newest first, so a page that reports repeatedly yields its latest state. The
        // pointer points into calls_, and a later push_back may invalidate it.
        for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
            if (it->command == command)
                return &*it;
        }
        return nullptr;
    }

    bool prefers_dark() const {
        gboolean dark = FALSE;
        // Reads the process-wide GtkSettings flag, not any window's own variant.
        g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
        return dark != FALSE;
    }

    void start_compositor() {
        std::vector<char*> argv{const_cast<char*>("xcompmgr"), nullptr};
        // posix_spawnp searches PATH, and a nonzero result fails the test before anything waits on
        // the pid.
        ASSERT_EQ(posix_spawnp(&compositor_, argv[0], nullptr, nullptr, argv.data(), environ), 0)
            << "xcompmgr is missing (scripts/install-deps installs it)";
        // Waits until GDK sees the screen composited, so later pixel checks run with the
        // compositor in charge.
        ASSERT_TRUE(spin_until([] { return gdk_screen_is_composited(gdk_screen_get_default()) != FALSE; }))
            << "the compositing manager did not take the display";
    }

    void stop_compositor() {
        ASSERT_GT(compositor_, 0);
        kill(compositor_, SIGTERM);
        // waitpid reaps the child, and resetting compositor_ keeps TearDown from signalling a pid
        // that may since have been reused.
        waitpid(compositor_, nullptr, 0);
        compositor_ = 0;
        ASSERT_TRUE(spin_until([] { return gdk_screen_is_composited(gdk_screen_get_default()) == FALSE; }));
    }

    TempDir temp_{"velune-gtk-chrome"};
    std::unique_ptr<GtkPlatform> platform_;
    std::vector<CommandCall> calls_;
    // Zero means no compositor is running; start_compositor fills it in.
    pid_t compositor_ = 0;
};

// Builds light, then dark, then a window without a theme. The process flag follows the last themed
// window, each themed window keeps its own variant, and the unthemed one takes the process's.
TEST_F(GtkChromeTest, ThemeSetsTheProcessPreferenceAndEachWindowKeepsItsOwnVariant) {
    auto light = undecorated("light");
    light.theme = Theme::Light;
    ASSERT_TRUE(shown(light));
    EXPECT_FALSE(prefers_dark());
    auto dark = undecorated("dark");
    dark.theme = Theme::Dark;
    auto dark_window = shown(dark);
    ASSERT_TRUE(dark_window);
    EXPECT_TRUE(prefers_dark()) << "the process-wide preference follows the window built last";
    auto plain = undecorated("plain");
    ASSERT_TRUE(shown(plain));

    const std::string dark_hint = "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n";
    const std::string light_hint = "_GTK_THEME_VARIANT(UTF8_STRING) = \"light\"\n";
    EXPECT_EQ(xprop("test dark", "_GTK_THEME_VARIANT"), dark_hint);
    EXPECT_EQ(xprop("test light", "_GTK_THEME_VARIANT"), light_hint) << "its own, not the process's";
    EXPECT_EQ(xprop("test plain", "_GTK_THEME_VARIANT"), dark_hint) << "without a theme: the process's";

    // The page follows the process-wide preference: its scheme cannot differ per window.
    ASSERT_TRUE(page(*dark_window, "/scheme.html"));
    ASSERT_TRUE(spin_until([&] { return last_call("scheme") != nullptr; }));
    // The default of false makes a report without the field read as light, which fails the check.
    EXPECT_EQ(last_call("scheme")->payload.value("dark", false), true);

    // The system's preference changes: GTK rewrites every window's variant, the windows with a theme
    // of their own keep theirs.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", FALSE, nullptr);
    // Polls because GTK rewrites the variants asynchronously after the settings change.
    ASSERT_TRUE(spin_until([&] {
        return xprop("test plain", "_GTK_THEME_VARIANT").find("dark") == std::string::npos;
    })) << xprop("test plain", "_GTK_THEME_VARIANT");
    // Gives any rewrite of the themed windows time to land too, before checking that they kept
    // their variants.
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(xprop("test dark", "_GTK_THEME_VARIANT"), dark_hint);
    EXPECT_EQ(xprop("test light", "_GTK_THEME_VARIANT"), light_hint);
    // Here the default is true, so a report without the field keeps the loop waiting instead of
    // passing.
    EXPECT_TRUE(spin_until([&] { return last_call("scheme")->payload.value("dark", true) == false; }))
        << "the dark window's page turns light with the process";
}

TEST_F(GtkChromeTest, MinimizeMaximizeAndCloseSwitchesBecomeTheWindowsFunctions) {
    auto locked = undecorated("locked");
    locked.minimizable = false;
    locked.maximizable = false;
    auto locked_window = shown(locked);
    auto unlocked = undecorated("free");
    auto free_window = shown(unlocked);
    ASSERT_TRUE(locked_window && free_window);

    // Listed one by one: window managers such as openbox ignore the hint's "all but" form. openbox
    // also keeps its own minimize and maximize actions whatever the hint says; that is its choice.
    EXPECT_EQ(motif_functions("test locked"), 0x2 | 0x4 | 0x20);
    EXPECT_EQ(motif_functions("test free"), 0x2 | 0x4 | 0x8 | 0x10 | 0x20);
    auto closed = undecorated("unclosable");
    closed.closable = false;
    ASSERT_TRUE(shown(closed));
    // Switching closing off drops only 0x20, which leaves 0x1e.
    EXPECT_EQ(motif_functions("test unclosable"), 0x2 | 0x4 | 0x8 | 0x10);
    EXPECT_EQ(free_window->is_maximizable(), true);
    EXPECT_EQ(locked_window->is_maximizable(), false);
}

TEST_F(GtkChromeTest, BorderPolicyRestoresTheHintsOfUndecoratedWindowsOnly) {
    auto bare = undecorated("bare");
    bare.theme = Theme::Dark;
    bare.minimizable = false;
    auto bare_window = shown(bare);
    auto framed = undecorated("framed");
    framed.theme = Theme::Dark;
    framed.decorations = true;
    // Created directly, so the result stays wrapped and is dereferenced below.
    auto framed_window = platform_->create_window(framed);
    ASSERT_TRUE(bare_window && framed_window);
    ASSERT_TRUE((*framed_window)->show());

    bare_window->apply_border_policy();  // on a window whose hints are in place: nothing changes
    // Flags 0x3 mark both the functions and the decorations fields as set. Functions 0x36 lack
    // minimize (0x8), and decorations are 0.
    EXPECT_EQ(motif_hints("test bare"), (std::vector<unsigned long>{0x3, 0x2 | 0x4 | 0x10 | 0x20, 0, 0, 0}));
    // Something else rewrites the native windows' hints.
    for (const char* title : {"test bare", "test framed"}) {
        GdkWindow* native = native_of(title);
        ASSERT_NE(native, nullptr);
        // Full decorations, all functions and a light variant stand in for a foreign rewrite of
        // both windows.
        gdk_window_set_decorations(native, GDK_DECOR_ALL);
        gdk_window_set_functions(native, GDK_FUNC_ALL);
        std::string light = "light";
        gdk_x11_window_set_theme_variant(native, light.data());
    }
    EXPECT_EQ(motif_functions("test bare"), 0x1) << "all";

    // After this, the bare window is undecorated, dark and lacks minimize again, while the framed
    // one keeps what was written over it.
    bare_window->apply_border_policy();
    (*framed_window)->apply_border_policy();
    GdkWMDecoration decorations{};
    ASSERT_TRUE(gdk_window_get_decorations(native_of("test bare"), &decorations));
    EXPECT_EQ(decorations, 0);
    EXPECT_EQ(xprop("test bare", "_GTK_THEME_VARIANT"), "_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\"\n");
    EXPECT_EQ(motif_functions("test bare"), 0x2 | 0x4 | 0x10 | 0x20) << "minimizing is switched off again";

    ASSERT_TRUE(gdk_window_get_decorations(native_of("test framed"), &decorations));
    EXPECT_EQ(decorations, GDK_DECOR_ALL) << "a decorated window is left as it is";
    EXPECT_EQ(xprop("test framed", "_GTK_THEME_VARIANT"), "_GTK_THEME_VARIANT(UTF8_STRING) = \"light\"\n");
}

// A red undecorated window, 600x500 and centred, lies under the centred 300x200 transparent
// player, so the player's centre pixel is over red.
TEST_F(GtkChromeTest, BackdropIsOpaqueWithoutACompositorAndLetsTheDesktopShowThroughWithOne) {
    // The "desktop": a red window behind the player's place.
    auto desk = undecorated("desk");
    desk.inner_size = {600, 500};
    desk.center = true;
    desk.background = Rgba{255, 0, 0, 255};
    ASSERT_TRUE(shown(desk));

    auto player = undecorated("player");
    player.inner_size = {300, 200};
    player.center = true;
    player.transparent = true;
    player.background = Rgba{0, 0, 0, 0};
    auto player_window = shown(player);
    ASSERT_TRUE(player_window);
    // The view is transparent and its page paints nothing, so only the backdrop colours the
    // player.
    ASSERT_TRUE(page(*player_window, "/clear.html", true));
    // Waits for the page's load report before applying the tint.
    ASSERT_TRUE(spin_until([&] { return last_call("loaded") != nullptr; }));
    ASSERT_TRUE(player_window->apply_backdrop(Rgba{20, 20, 20, 160}));

    // value_or(std::nullopt) turns a failed query into an empty optional, which the assertion
    // below catches.
    auto origin = player_window->outer_position().value_or(std::nullopt);
    auto size = player_window->inner_size();
    ASSERT_TRUE(origin && size);
    // The centre of the player. For example, an origin of (810, 440) and a size of 300x200 give
    // (960, 540).
    const int x = origin->x + static_cast<int>(size->width / 2);
    const int y = origin->y + static_cast<int>(size->height / 2);
    const std::array<int, 3> opaque{20, 20, 20};
    // 20 x 160/255 + 255 x 95/255 in red, 20 x 160/255 in green and blue.
    const std::array<int, 3> blended{108, 13, 13};

    // The opaque phase requires that no compositor is running when the test starts.
    ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
    EXPECT_TRUE(spin_until([&] { return near(screen_pixel(x, y), opaque, 2); }, std::chrono::seconds(30)))
        << "without a compositor the tint is opaque: " << describe(screen_pixel(x, y));

    start_compositor();
    // A tolerance of 6, looser than in the opaque phases, absorbs rounding and blending
    // differences of the compositor.
    EXPECT_TRUE(spin_until([&] { return near(screen_pixel(x, y), blended, 6); }, std::chrono::seconds(30)))
        << "the red desktop shows through the tint: " << describe(screen_pixel(x, y));

    stop_compositor();
    // Stopping the compositor must bring back the opaque tint.
    EXPECT_TRUE(spin_until([&] { return near(screen_pixel(x, y), opaque, 2); }, std::chrono::seconds(30)))
        << "opaque again once the compositor is gone: " << describe(screen_pixel(x, y));
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
