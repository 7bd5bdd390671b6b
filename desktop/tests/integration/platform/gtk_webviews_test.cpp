// Web views on a real display: events reach the listening pages as data, new-window links of web
// schemes go to the system browser, and a web process that the program itself ended is no crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/platform/gtk_fixture.h"
#include "platform/gtk/webviews.h"
#include "support/fake_platform.h"

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;

TEST_F(GtkPlatformTest, EventsReachListeningPagesAsDataFromAnyThread) {
    auto first = open_page("main", "/events.html");
    auto second = open_page("player", "/events.html");
    ASSERT_TRUE(first && second);
    auto listening = [&] {
        return std::count_if(calls_.begin(), calls_.end(),
                             [](auto& c) { return c.command == "listening"; }) == 2;
    };
    ASSERT_TRUE(spin_until(listening));

    const json payload = {{"text", "</script><script>throw 1</script>\u2028\u2029'\"\\`${x}"},
                          {"n", 1.5},
                          {"list", {nullptr, true}}};
    std::thread sender([&] {
        EXPECT_TRUE(platform_->emit({"gone"}, 1));
        EXPECT_TRUE(platform_->emit({"evt"}, payload));
    });
    sender.join();
    auto seen = [&] {
        return std::count_if(calls_.begin(), calls_.end(),
                             [](auto& c) { return c.command == "event_seen"; }) == 2;
    };
    // "gone" was emitted before "evt" and a page's calls arrive in order: an ended subscription's
    // call would have come before the events seen.
    ASSERT_TRUE(spin_until(seen));
    std::set<std::string> labels;
    for (const auto& call : calls_) {
        EXPECT_NE(call.command, "should_not_arrive") << "an ended subscription still received an event";
        if (call.command != "event_seen")
            continue;
        labels.insert(call.window_label);
        EXPECT_EQ(call.payload, json({{"event", "evt"}, {"payload", payload}}));
    }
    EXPECT_EQ(labels, (std::set<std::string>{"main", "player"}));
}

// An event for one window reaches that window's page only; one for every page reaches both. A page
// hears its events in the order they were sent, so once both pages have heard the last one, every
// event sent before it has arrived where it was going to.
TEST_F(GtkPlatformTest, EventsReachOnlyThePagesTheyAreFor) {
    ASSERT_TRUE(open_page("main", "/events.html"));
    ASSERT_TRUE(open_page("player", "/events.html"));
    auto count = [&](const std::string& command) {
        return std::count_if(calls_.begin(), calls_.end(), [&](auto& c) { return c.command == command; });
    };
    ASSERT_TRUE(spin_until([&] { return count("listening") == 2; }));

    EXPECT_TRUE(platform_->emit({"evt", "player"}, "player only"));
    EXPECT_TRUE(platform_->emit({"evt"}, "every page"));
    EXPECT_TRUE(platform_->emit({"evt", "main"}, "main only"));
    EXPECT_TRUE(platform_->emit({"evt", "splash"}, "no such window"));
    EXPECT_TRUE(platform_->emit({"evt"}, "last"));
    ASSERT_TRUE(spin_until([&] {
        return std::count_if(calls_.begin(), calls_.end(), [](auto& c) {
                   return c.command == "event_seen" && c.payload["payload"] == "last";
               }) == 2;
    }));
    std::map<std::string, std::vector<std::string>> heard;
    for (const auto& call : calls_)
        if (call.command == "event_seen")
            heard[call.window_label].push_back(call.payload["payload"].get<std::string>());
    EXPECT_EQ(heard["main"], (std::vector<std::string>{"every page", "main only", "last"}));
    EXPECT_EQ(heard["player"], (std::vector<std::string>{"player only", "every page", "last"}));
}

TEST_F(GtkPlatformTest, NewWindowLinksOfWebSchemesGoToTheSystemBrowser) {
    platform_->enable_link_handler([this](const std::string& url) { (void)platform_->open_url(url); });
    auto window = open_page("main", "/links.html");
    ASSERT_TRUE(window);
    ASSERT_TRUE(spin_until([&] { return find_call("laid_out") != nullptr; }));
    spin_for(std::chrono::milliseconds(200));
    auto origin = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(origin);
    // Row centre -> modifier held while clicking ("" for none).
    const std::vector<std::pair<int, std::string>> clicks = {{200, ""},    {120, ""},     {15, ""},
                                                             {55, "ctrl"}, {95, "shift"}, {175, ""}};
    for (const auto& [row, modifier] : clicks) {
        std::vector<std::string> command{"xdotool", "mousemove", std::to_string(origin->x + 20),
                                         std::to_string(origin->y + row)};
        if (!modifier.empty())
            command.insert(command.end(), {"keydown", modifier});
        command.insert(command.end(), {"click", "1"});
        if (!modifier.empty())
            command.insert(command.end(), {"keyup", modifier});
        ASSERT_EQ(run_program(command), 0);
        spin_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(spin_until([&] { return read_lines(opener_log_).size() >= 4; })) << [&] {
        std::string seen;
        for (const auto& line : read_lines(opener_log_))
            seen += line + "\n";
        return seen;
    }();
    spin_for(std::chrono::milliseconds(300));
    auto opened = read_lines(opener_log_);
    std::sort(opened.begin(), opened.end());
    // One argument each, exactly the address; ftp and a click the page handled stay in the page.
    EXPECT_EQ(opened,
              (std::vector<std::string>{"1:https://example.com/a?x=1&y=2", "1:https://example.com/ctrl",
                                        "1:mailto:someone@example.com", "1:tel:+123"}));
}

// The web processes this test process runs (through WebKit's sandbox), the newest last.
std::vector<pid_t> own_web_processes() {
    auto field = [](pid_t pid, const std::string& name) -> long {
        std::ifstream in("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(in, line);) {
            if (line.rfind(name + ":", 0) == 0)
                return std::stol(line.substr(name.size() + 1));
        }
        return -1;
    };
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string program;
        std::getline(cmdline, program, '\0');
        if (std::filesystem::path(program).filename() != "WebKitWebProcess")
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        long at = field(pid, "PPid");
        for (int depth = 0; at > 1 && at != ::getpid() && depth < 64; ++depth)
            at = field(static_cast<pid_t>(at), "PPid");
        if (at == ::getpid())
            found.push_back(pid);
    }
    // Process ids grow with time here: no test runs long enough for them to wrap.
    std::sort(found.begin(), found.end());
    return found;
}

// A web process that ends because the program asked for it (WebKit's terminate, an end "by the API"),
// or once the program's end has begun, is no crash: its page is not loaded again, nothing is logged
// and the window hears of nothing.
TEST_F(GtkPlatformTest, AWebProcessEndThatTheProgramCausedLoadsNothing) {
    testing::LogCapture log("zephra_desktop");
    auto window = open_page("main", "/white.html");
    ASSERT_TRUE(window);
    ASSERT_TRUE(spin_until([&] { return count_calls("loaded") == 1; }));
    int lost = 0;
    window->add_listener(
        [&lost](Window&, WindowEvent& event) { lost += event.kind == WindowEvent::Kind::PageLost; });
    WebKitWebView* view = static_cast<GtkWebviewImpl*>(platform_->webview("main").get())->view();
    // Connected after the backend's handler, so it runs once that one has.
    std::vector<WebKitWebProcessTerminationReason> ends;
    g_signal_connect(
        view, "web-process-terminated",
        G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer seen) {
            static_cast<std::vector<WebKitWebProcessTerminationReason>*>(seen)->push_back(reason);
        }),
        &ends);
    auto expect_nothing_loaded = [&] {
        EXPECT_FALSE(webkit_web_view_is_loading(view));
        EXPECT_EQ(log.count("web process of window"), 0u) << ::testing::PrintToString(log.lines());
        EXPECT_EQ(lost, 0);
    };

    webkit_web_view_terminate_web_process(view);
    ASSERT_TRUE(spin_until([&] { return ends.size() == 1; }));
    EXPECT_EQ(ends.back(), WEBKIT_WEB_PROCESS_TERMINATED_BY_API);
    expect_nothing_loaded();

    // The page again, then the program's end begins and its web process is killed meanwhile.
    webkit_web_view_load_uri(view, "zephra://localhost/white.html");
    ASSERT_TRUE(spin_until([&] { return count_calls("loaded") == 2; }));
    const auto processes = own_web_processes();
    ASSERT_FALSE(processes.empty());
    platform_->exit(0);
    ASSERT_EQ(::kill(processes.back(), SIGKILL), 0);
    ASSERT_TRUE(spin_until([&] { return ends.size() == 2; }));
    EXPECT_EQ(ends.back(), WEBKIT_WEB_PROCESS_CRASHED);
    expect_nothing_loaded();
    g_signal_handlers_disconnect_by_data(view, &ends);
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
