// The engine's requests on a real display: command calls with the calling frame and address, their
// arguments read away from the main thread and held to their caps, and scheme answers.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "integration/platform/gtk_fixture.h"

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;

TEST_F(GtkPlatformTest, CommandsCarryTheEngineReportedFrameAndAddress) {
    auto window = open_page("main", "/index.html", {"window.__order = [typeof window.__ZEPHRA_SHELL__];"});
    ASSERT_TRUE(window);
    ASSERT_TRUE(spin_until([&] { return find_call("report") && find_call("from_frame"); })) << [&] {
        std::string seen;
        for (const auto& call : calls_)
            seen += call.command + " " + call.payload.dump() + "\n";
        return seen;
    }();

    const CommandCall& report = *find_call("report");
    EXPECT_EQ(report.window_label, "main");
    EXPECT_EQ(report.page_url, "zephra://localhost/index.html");
    EXPECT_TRUE(report.top_frame);
    const json& facts = report.payload["facts"];
    EXPECT_EQ(facts["order"], json::array({"object"})) << "the bridge object comes before the init scripts";
    EXPECT_EQ(facts["frozen"], true);
    EXPECT_EQ(facts["kept"], true);
    EXPECT_EQ(facts["src"], "zephra://localhost/a%20b/c.html");
    EXPECT_EQ(facts["root"], "zephra://localhost/");
    // Answers travel back as JSON values; a rejection is the bare JSON error value.
    EXPECT_EQ(report.payload["echoed"], json({{"got", {{"value", "ü</script>\u2028"}}}}));
    EXPECT_EQ(report.payload["rejected"], "nope");
    EXPECT_EQ(report.payload["raw"], json({{"raw", true}, {"bytes", {1, 2, 255}}}));

    const CommandCall& frame = *find_call("from_frame");
    EXPECT_EQ(frame.window_label, "main");
    EXPECT_FALSE(frame.top_frame);
    EXPECT_EQ(frame.page_url, "zephra://localhost/frame.html");
    EXPECT_EQ(frame.payload, json({{"shell", "undefined"}, {"order", "undefined"}}))
        << "a child frame gets neither the bridge object nor the init scripts";
}

// Large arguments are read away from the main thread: the reading is held here until the quick
// command that the page sent after the large one has been answered.
class GtkHeldArgumentsTest : public GtkPlatformTest {
  protected:
    void SetUp() override {
        start_argument_reader_ = [this](std::function<void()> read) {
            std::lock_guard lock(held_mutex_);
            held_.push_back(std::move(read));
            return true;
        };
        GtkPlatformTest::SetUp();
    }
    std::size_t held_count() {
        std::lock_guard lock(held_mutex_);
        return held_.size();
    }
    void TearDown() override {
        for (auto& reader : readers_)
            reader.join();
    }

    std::mutex held_mutex_;
    std::vector<std::function<void()>> held_;
    std::vector<std::thread> readers_;
};

TEST_F(GtkHeldArgumentsTest, ALargeArgumentHoldsUpNeitherTheWindowNorTheNextCommand) {
    ASSERT_TRUE(open_page("main", "/big.html"));
    ASSERT_TRUE(spin_until([&] { return find_call("quick_settled") != nullptr; }));
    EXPECT_EQ(find_call("big"), nullptr) << "the large argument is still being read";
    ASSERT_EQ(held_count(), 1u) << "only the large argument is read away from the main thread";

    // Reading it ends on its own thread; the call then reaches the handler on the main thread.
    readers_.emplace_back([this] { held_.front()(); });
    ASSERT_TRUE(spin_until([&] { return find_call("big_settled") != nullptr; })) << [&] {
        std::string seen;
        for (const auto& call : calls_)
            seen += call.command + "\n";
        return seen;
    }();
    const CommandCall& big = *find_call("big");
    EXPECT_TRUE(big.raw_payload);
    EXPECT_EQ(big.window_label, "main");
    EXPECT_EQ(big.page_url, "zephra://localhost/big.html");
    EXPECT_TRUE(big.top_frame);
    EXPECT_EQ(find_call("big_settled")->payload, json({{"size", 32 * 1024 * 1024}, {"in_order", true}}))
        << "the view's bytes arrive as they are, from its own offset";
    std::vector<std::string> order;
    for (const auto& call : calls_)
        order.push_back(call.command);
    EXPECT_EQ(order, (std::vector<std::string>{"quick", "quick_settled", "big", "big_settled"}));
}

TEST_F(GtkPlatformTest, ArgumentsOverTheCapAreRefusedWithTheReason) {
    ASSERT_TRUE(open_page("main", "/cap.html"));
    ASSERT_TRUE(spin_until([&] { return find_call("report") != nullptr; }, std::chrono::seconds(90)));
    const std::string refused = "command arguments are larger than the limit of 100663296 bytes (96 MiB)";
    EXPECT_EQ(find_call("report")->payload["outcomes"],
              json::array({{{"rejected", refused}}, {{"rejected", refused}}}));
    EXPECT_EQ(find_call("too_big"), nullptr) << "a refused call never reaches the program";
}

// Copying or writing out a value recurses once per level: a page's deeply nested arguments must not
// reach the program, where one copy would exhaust the thread's stack.
TEST_F(GtkPlatformTest, ArgumentsNestedTooDeepAreRefused) {
    ASSERT_TRUE(open_page("main", "/deep.html"));
    ASSERT_TRUE(spin_until([&] { return find_call("report") != nullptr; }, std::chrono::seconds(30)));
    EXPECT_EQ(find_call("report")->payload["outcomes"],
              json::array({{{"resolved", nullptr}},
                           {{"rejected", "command arguments are nested deeper than 128 levels"}},
                           {{"rejected", "command arguments are nested deeper than 128 levels"}}}));
    EXPECT_EQ(count_calls("nested"), 1u) << "only the call within the limit reaches the program";
}

// The cap (96 MiB) leaves room for the Base64 text of a 64 MiB file (89,478,488 bytes) and the JSON
// around it; the bytes case shows where it lies exactly.
TEST_F(GtkPlatformTest, ArgumentsUpToTheCapArrive) {
    ASSERT_TRUE(open_page("main", "/at_cap.html"));
    ASSERT_TRUE(spin_until([&] { return find_call("report") != nullptr; }, std::chrono::seconds(90)));
    EXPECT_EQ(find_call("report")->payload["outcomes"],
              json::array({{{"resolved", 100663296}}, {{"resolved", 8 * 1024 * 1024}}}));
    ASSERT_EQ(count_calls("sized"), 2u);
    EXPECT_EQ(find_call("sized")->page_url, "zephra://localhost/at_cap.html");
}

TEST_F(GtkPlatformTest, SchemeAnswersCarryStatusHeadersAndLateBodies) {
    ASSERT_TRUE(open_page("main", "/fetch.html"));
    ASSERT_TRUE(spin_until([&] { return find_call("fetched") != nullptr; }));
    const json& fetched = find_call("fetched")->payload;
    EXPECT_EQ(fetched["status"], 404);
    EXPECT_EQ(fetched["type"], "application/json");
    EXPECT_EQ(fetched["custom"], "yes");
    EXPECT_EQ(fetched["body"], R"({"ok":true})");
    EXPECT_EQ(fetched["lateStatus"], 200) << "an answer given later from another thread";
    EXPECT_EQ(fetched["lateBody"], "later");
    EXPECT_NE(std::find(scheme_methods_.begin(), scheme_methods_.end(), "GET /data.json"),
              scheme_methods_.end());
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk
