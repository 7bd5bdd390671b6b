// The shell's built-in window commands of the undecorated windows ("plugin:window|start_dragging",
// "plugin:window|internal_toggle_maximize") on the fake platform, behind the command authority.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/commands.h"
#include "support/shell_fixture.h"

namespace zephra_desktop::commands {
namespace {

using nlohmann::json;
using testing::ShellFixture;

// The keys as the authority matches them. The near-miss cases below depend on this exact spelling.
constexpr const char* kDrag = "plugin:window|start_dragging";
constexpr const char* kToggle = "plugin:window|internal_toggle_maximize";
constexpr const char* kMainPage = "zephra://localhost/index.html";
// The player's page must carry this query to be admitted.
constexpr const char* kPlayerPage = "zephra://localhost/index.html?desktopWindow=player";

class WindowCommandsTest : public ::testing::Test {
  protected:
    WindowCommandsTest() {
        shell.make_app();
        shell.open_window("main");
        shell.open_window("player");
        // "other" has no grant, so calls from it show the ACL refusal.
        shell.open_window("other");
        // Drops the calls recorded while opening the windows, so only calls made by the tests are
        // seen.
        shell.platform.clear_calls();
    }

    testing::FakePlatform::CommandOutcome call(const std::string& key, const std::string& label = "main",
                                               const std::string& page = kMainPage, bool top_frame = true) {
        // These window commands are always called with an empty payload.
        auto outcome = shell.platform.invoke(label, key, json::object(), page, top_frame);
        EXPECT_TRUE(shell.settled(outcome)) << key;
        return *outcome;
    }

    // The recorded drags and system commands, in order.
    std::vector<std::string> window_calls() {
        std::vector<std::string> kept;
        for (const auto& c : shell.platform.calls()) {
            // Records read as "label.method". Only drags and system_ calls are kept.
            if (c.find(".start_dragging") != std::string::npos || c.find(".system_") != std::string::npos)
                kept.push_back(c);
        }
        return kept;
    }

    ShellFixture shell;
};

// The rejection for a key that has no grant for this caller.
std::string refused(const std::string& key) {
    return "Command " + key + " not allowed by ACL";
}

// The rejection for a key that is granted but that this program does not serve.
std::string not_found(const std::string& key) {
    return "Command " + key + " not found";
}

// Who may call which key, and what reaches the window.
TEST_F(WindowCommandsTest, AuthorityDecidesWhoReachesTheWindow) {
    struct Case {
        const char* name;
        std::string key;
        std::string label;
        std::string page;
        bool top_frame;
        // With no error, the call must resolve with null. calls lists the window records the call
        // must leave.
        std::optional<std::string> error;  // nothing: resolved with null
        std::vector<std::string> calls;
    };
    const std::vector<Case> cases = {
        {"drag from main", kDrag, "main", kMainPage, true, std::nullopt, {"main.start_dragging"}},
        {"drag from player", kDrag, "player", kPlayerPage, true, std::nullopt, {"player.start_dragging"}},
        {"toggle from player",
         kToggle,
         "player",
         kPlayerPage,
         true,
         std::nullopt,
         {"player.system_maximize"}},
        {"window without a grant", kDrag, "other", kMainPage, true, refused(kDrag), {}},
        {"toggle from a window without a grant", kToggle, "other", kMainPage, true, refused(kToggle), {}},
        {"foreign page", kToggle, "main", "https://example.com/", true, refused(kToggle), {}},
        {"child frame of the program's page", kDrag, "main", kMainPage, false, refused(kDrag), {}},
        {"port of another server", kDrag, "main", "http://localhost:5174/", true, refused(kDrag), {}},
        // Granted keys of the shell's groups that this program does not serve.
        {"granted query",
         "plugin:window|is_maximized",
         "main",
         kMainPage,
         true,
         not_found("plugin:window|is_maximized"),
         {}},
        {"granted menu command",
         "plugin:menu|new",
         "player",
         kPlayerPage,
         true,
         not_found("plugin:menu|new"),
         {}},
        // Window commands that are not granted at all, and near misses of the granted keys.
        {"plain toggle",
         "plugin:window|toggle_maximize",
         "main",
         kMainPage,
         true,
         refused("plugin:window|toggle_maximize"),
         {}},
        {"resize drag",
         "plugin:window|start_resize_dragging",
         "main",
         kMainPage,
         true,
         refused("plugin:window|start_resize_dragging"),
         {}},
        {"title", "plugin:window|set_title", "main", kMainPage, true, refused("plugin:window|set_title"), {}},
        {"trailing blank",
         std::string(kDrag) + " ",
         "main",
         kMainPage,
         true,
         refused(std::string(kDrag) + " "),
         {}},
        {"letter case",
         "plugin:Window|start_dragging",
         "main",
         kMainPage,
         true,
         refused("plugin:Window|start_dragging"),
         {}},
        {"bare command name", "start_dragging", "main", kMainPage, true, refused("start_dragging"), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case so that each case sees only its own records.
        shell.platform.clear_calls();
        auto outcome = call(c.key, c.label, c.page, c.top_frame);
        if (c.error) {
            EXPECT_FALSE(outcome.resolved);
            EXPECT_EQ(outcome.value, json(*c.error));
        } else {
            EXPECT_TRUE(outcome.resolved) << outcome.value.dump();
            EXPECT_EQ(outcome.value, json(nullptr));
        }
        // An empty list on a refusal shows that nothing reached a window.
        EXPECT_EQ(window_calls(), c.calls);
    }
}

TEST_F(WindowCommandsTest, ToggleMaximizesThenRestoresTheCallingWindowOnly) {
    // Handles to the fake windows, so their state can be read directly.
    auto main = shell.platform.fake_window("main");
    auto player = shell.platform.fake_window("player");
    ASSERT_TRUE(call(kToggle).resolved);
    EXPECT_TRUE(main->maximized);
    EXPECT_FALSE(player->maximized);
    // A second toggle restores the window, giving one maximize then one restore, with the player
    // untouched.
    ASSERT_TRUE(call(kToggle).resolved);
    EXPECT_FALSE(main->maximized);
    EXPECT_EQ(window_calls(), (std::vector<std::string>{"main.system_maximize", "main.system_restore"}));
}

TEST_F(WindowCommandsTest, ToggleLeavesAWindowThatMayNotGrowAlone) {
    struct Case {
        const char* name;
        bool resizable;
        bool maximizable;
        bool maximized;
    };
    // Toggle does nothing when the window may not grow. A maximized window that is not resizable
    // is also left maximized rather than restored.
    const Case cases[] = {
        {"not resizable", false, true, false},
        {"not maximizable", true, false, false},
        {"maximized, not resizable", false, true, true},
    };
    auto main = shell.platform.fake_window("main");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell.platform.clear_calls();
        main->resizable = c.resizable;
        main->options.maximizable = c.maximizable;
        main->maximized = c.maximized;
        auto outcome = call(kToggle);
        // Still resolves, and leaves the state and the calls unchanged.
        EXPECT_TRUE(outcome.resolved) << outcome.value.dump();
        EXPECT_EQ(main->maximized, c.maximized);
        EXPECT_TRUE(window_calls().empty());
    }
}

TEST_F(WindowCommandsTest, WindowFailuresRejectWithTheirText) {
    auto main = shell.platform.fake_window("main");
    // The named operation fails with this text, and the call rejects with it as a bare string.
    main->failures.set("start_dragging", "no pointer on this seat");
    auto drag = call(kDrag);
    EXPECT_FALSE(drag.resolved);
    EXPECT_EQ(drag.value, json("no pointer on this seat"));

    // Failing is_resizable makes the toggle reject with that text, so the toggle depends on that
    // query.
    main->failures.set("is_resizable", "query failed");
    auto query = call(kToggle);
    EXPECT_FALSE(query.resolved);
    EXPECT_EQ(query.value, json("query failed"));
    // Cleared so the next call fails only because the window is gone.
    main->failures.clear("is_resizable");

    // A gone window rejects with fixed text and stays unmaximized.
    main->gone = true;
    auto gone = call(kToggle);
    EXPECT_FALSE(gone.resolved);
    EXPECT_EQ(gone.value, json("window is no longer available"));
    EXPECT_FALSE(main->maximized);
}

}  // namespace
}  // namespace zephra_desktop::commands
