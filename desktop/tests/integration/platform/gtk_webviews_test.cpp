// Web views on a real display: events reach the listening pages as data, and new-window links of web
// schemes go to the system browser.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "integration/platform/gtk_fixture.h"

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

}  // namespace
}  // namespace zephra_desktop::platform::gtk
