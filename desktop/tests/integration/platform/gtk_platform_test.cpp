// The GTK backend on a real display: windows, web views on the program's scheme, commands with the
// caller's identity, events as data, dialogs, the link rule, single instance and restart.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/single_instance.h"
#include "support/fake_platform.h"
#include "support/fake_status_notifier_watcher.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"
#include "windows/rows.h"

// Last: Xlib's macros (None, Status, Bool) would otherwise meet the declarations above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

extern char** environ;

namespace zephra_desktop::platform::gtk {
namespace {

using nlohmann::json;
using testing::TempDir;

// Pages of the test site, by path.
const std::map<std::string, std::string> kPages = {
    {"/index.html", R"(<!doctype html><html><body>
<iframe src="zephra://localhost/frame.html"></iframe>
<script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const facts = {
    order: window.__order,
    frozen: Object.isFrozen(shell),
    kept: (() => { try { window.__ZEPHRA_SHELL__ = null; } catch (e) {} return window.__ZEPHRA_SHELL__ === shell; })(),
    src: shell.convertFileSrc('a b/c.html', 'zephra'),
    root: shell.convertFileSrc('', 'zephra'),
  };
  const echoed = await shell.invoke('echo', { value: 'ü<\/script>\u2028' });
  let rejected;
  try { await shell.invoke('fail'); } catch (e) { rejected = e; }
  const raw = await shell.invoke('raw', new Uint8Array([1, 2, 255]));
  await shell.invoke('report', { facts, echoed, rejected, raw });
})();
</script></body></html>)"},
    {"/frame.html", R"(<!doctype html><html><body><script>
window.__ZEPHRA_SHELL_IPC__.post('from_frame', false,
  JSON.stringify({ shell: typeof window.__ZEPHRA_SHELL__, order: typeof window.__order }), null);
</script></body></html>)"},
    {"/events.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const stop = await shell.listen('gone', () => shell.invoke('should_not_arrive', {}));
  stop();
  await shell.listen('evt', (message) => shell.invoke('event_seen', message));
  await shell.invoke('listening', {});
})();
</script></body></html>)"},
    {"/fetch.html", R"(<!doctype html><html><body><script>
(async () => {
  const data = await fetch('zephra://localhost/data.json');
  const body = await data.text();
  const late = await fetch('zephra://localhost/late');
  window.__ZEPHRA_SHELL__.invoke('fetched', {
    status: data.status, type: data.headers.get('content-type'), custom: data.headers.get('x-custom'),
    body, lateStatus: late.status, lateBody: await late.text(),
  });
})();
</script></body></html>)"},
    // Blocks at fixed places, clicked with the real pointer: the engine ignores modifiers and
    // new-window targets of script-made clicks.
    {"/links.html", R"(<!doctype html><html><head><style>
body { margin: 0; } a { position: absolute; left: 0; width: 300px; height: 30px; display: block; }
</style></head><body>
<a style="top: 0" href="https://example.com/a?x=1&y=2" target="_blank">blank</a>
<a style="top: 40px" href="https://example.com/ctrl">ctrl</a>
<a style="top: 80px" href="tel:+123">shift</a>
<a style="top: 120px" href="ftp://example.com/f" target="_blank">ftp</a>
<a style="top: 160px" href="mailto:someone@example.com" target="_blank">mail</a>
<a style="top: 200px" id="prevented" href="https://example.com/prevented" target="_blank">prevented</a>
<script>
document.getElementById('prevented').addEventListener('click', (e) => e.preventDefault());
addEventListener('load', () => window.__ZEPHRA_SHELL__.invoke('laid_out', {}));
</script></body></html>)"},
    // A title strip that asks for the move drag on a press, and a body that reports its presses.
    {"/drag.html", R"(<!doctype html><html><body style="margin:0;height:100vh;background:#303030">
<script>
addEventListener('mousedown', (e) => window.__ZEPHRA_SHELL__.invoke(e.clientY < 40 ? 'drag' : 'pressed',
  { x: e.clientX, y: e.clientY }));
addEventListener('load', () => window.__ZEPHRA_SHELL__.invoke('loaded', {}));
</script></body></html>)"},
    // A 32 MiB typed array (a view that starts one byte into its buffer), then a quick command.
    {"/big.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const buffer = new Uint8Array(32 * 1024 * 1024 + 1);
  for (let i = 0; i < buffer.length; i++) buffer[i] = i & 255;
  const big = shell.invoke('big', buffer.subarray(1));
  await shell.invoke('quick', {});
  await shell.invoke('quick_settled', {});
  const answer = await big;
  await shell.invoke('big_settled', answer);
})();
</script></body></html>)"},
    // Arguments over the cap are refused, as JSON text and as bytes.
    {"/cap.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const outcomes = [];
  const calls = [
    () => shell.invoke('too_big', { data: 'x'.repeat(96 * 1024 * 1024) }),
    () => shell.invoke('too_big', new Uint8Array(96 * 1024 * 1024 + 1)),
  ];
  for (const call of calls) {
    try { outcomes.push({ resolved: await call() }); } catch (e) { outcomes.push({ rejected: e }); }
  }
  await shell.invoke('report', { outcomes });
})();
</script></body></html>)"},
    // Arguments nested to the limit arrive; deeper ones are refused before they are read.
    {"/deep.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const nest = (levels) => { let value = 1; for (let i = 0; i < levels; i++) value = [value]; return value; };
  const outcomes = [];
  for (const levels of [127, 128, 20000]) {
    try { outcomes.push({ resolved: await shell.invoke('nested', { value: nest(levels) }) }); }
    catch (e) { outcomes.push({ rejected: String(e) }); }
  }
  await shell.invoke('report', { outcomes });
})();
</script></body></html>)"},
    // Exactly the cap in bytes, and a JSON text that is read away from the main thread.
    {"/at_cap.html", R"(<!doctype html><html><body><script>
(async () => {
  const shell = window.__ZEPHRA_SHELL__;
  const outcomes = [];
  const calls = [
    () => shell.invoke('sized', new Uint8Array(96 * 1024 * 1024)),
    () => shell.invoke('sized', { path: 'f.bin', data: 'A'.repeat(8 * 1024 * 1024), directory: 'DATA' }),
  ];
  for (const call of calls) {
    try { outcomes.push({ resolved: await call() }); } catch (e) { outcomes.push({ rejected: e }); }
  }
  await shell.invoke('report', { outcomes });
})();
</script></body></html>)"},
    {"/white.html", R"(<!doctype html><html><body style="margin:0;background:#ffffff">
<script>addEventListener('load', () => window.__ZEPHRA_SHELL__.invoke('loaded', {}));</script></body></html>)"},
};

// Runs a program to its end while the loop keeps running (the program may need this process to
// answer), or with the loop held still; gives its exit code.
int run_program(std::vector<std::string> args, bool loop_runs = true) {
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -2;
        }
        if (!loop_runs || !g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// A plain red square as the program's icon, so the splash's logo can be found on screen.
std::vector<std::uint8_t> red_icon_png() {
    GdkPixbuf* icon = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 64, 64);
    gdk_pixbuf_fill(icon, 0xff0000ff);
    gchar* buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", nullptr, nullptr);
    std::vector<std::uint8_t> png(buffer, buffer + size);
    g_free(buffer);
    g_object_unref(icon);
    return png;
}

std::string self_path() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

class GtkPlatformTest : public ::testing::Test, public CommandHandler {
  protected:
    void handle(CommandCall call) override { on_command(std::move(call)); }

    void SetUp() override {
        ASSERT_NE(gdk_display_get_default(), nullptr) << "no display";
        opener_log_ = temp_ / "opened.txt";
        const auto opener = temp_ / "opener.sh";
        std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << opener_log_.string() << "'\n";
        std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
        GtkPlatformOptions options;
        options.web_data_dir = temp_ / "web";
        options.opener_program = opener.string();
        options.state_wait_ms = state_wait_ms_;
        options.args = args_;
        options.start_argument_reader = start_argument_reader_;
        options.window_icon_png = red_icon_png();
        platform_ = std::make_unique<GtkPlatform>(options);
        platform_->set_command_handler(*this);
        auto registered = platform_->register_scheme(
            "zephra", [this](const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
                on_scheme(request, std::move(responder));
            });
        ASSERT_TRUE(registered) << registered.error();
    }

    void on_scheme(const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
        scheme_methods_.push_back(request.method + " " + request.path);
        if (request.path == "/data.json") {
            std::string body = R"({"ok":true})";
            responder->respond(SchemeResponse{404,
                                              {{"content-type", "application/json"}, {"x-custom", "yes"}},
                                              {body.begin(), body.end()}});
        } else if (request.path == "/late") {
            std::thread([responder] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                std::string body = "later";
                responder->respond(
                    SchemeResponse{200, {{"content-type", "text/plain"}}, {body.begin(), body.end()}});
            }).detach();
        } else if (auto page = kPages.find(request.path); page != kPages.end()) {
            responder->respond(SchemeResponse{200,
                                              {{"content-type", "text/html; charset=utf-8"}},
                                              {page->second.begin(), page->second.end()}});
        } else {
            responder->respond(SchemeResponse{404, {{"content-type", "text/plain"}}, {}});
        }
    }

    void on_command(CommandCall call) {
        if (call.command == "echo") {
            call.reply->resolve({{"got", call.payload}});
        } else if (call.command == "fail") {
            call.reply->reject("nope");
        } else if (call.command == "raw") {
            call.reply->resolve(
                {{"raw", call.raw_payload},
                 {"bytes", call.payload.is_binary() ? json(std::vector<int>(call.payload.get_binary().begin(),
                                                                            call.payload.get_binary().end()))
                                                    : json()}});
        } else if (call.command == "big" && call.payload.is_binary()) {
            const auto& bytes = call.payload.get_binary();
            bool in_order = true;
            for (std::size_t i = 0; i < bytes.size(); ++i)
                in_order = in_order && bytes[i] == static_cast<std::uint8_t>((i + 1) & 255);
            call.reply->resolve({{"size", bytes.size()}, {"in_order", in_order}});
        } else if (call.command == "sized") {
            // The size that arrived; the record keeps no copy of the large value.
            if (call.payload.is_binary()) {
                call.reply->resolve(call.payload.get_binary().size());
            } else {
                call.reply->resolve(call.payload.value("data", std::string()).size());
            }
            call.payload = nullptr;
        } else if (call.command == "drag") {
            // The program's own body of "plugin:window|start_dragging" on the calling window.
            auto window = platform_->window(call.window_label);
            auto dragged = window_commands::window_start_dragging(*window);
            if (dragged)
                call.reply->resolve(*dragged);
            else
                call.reply->reject(commands::error_to_json(dragged.error()));
        } else {
            call.reply->resolve(nullptr);
        }
        calls_.push_back(std::move(call));
    }

    const CommandCall* find_call(const std::string& command) const {
        for (const auto& call : calls_) {
            if (call.command == command)
                return &call;
        }
        return nullptr;
    }

    // Runs the loop until `done` holds or the limit passes.
    bool spin_until(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(40)) {
        return testing::spin_until(done, limit);
    }

    void spin_for(std::chrono::milliseconds time) { testing::spin_for(time); }

    std::shared_ptr<Window> open_page(const std::string& label, const std::string& path,
                                      std::vector<std::string> init_scripts = {}) {
        WindowOptions window_options;
        window_options.label = label;
        window_options.title = "test " + label;
        window_options.inner_size = {400, 300};
        window_options.decorations = false;
        auto window = platform_->create_window(window_options);
        EXPECT_TRUE(window) << window.error();
        if (!window)
            return nullptr;
        WebviewOptions view_options;
        view_options.label = label;
        view_options.url = "zephra://localhost" + path;
        view_options.init_scripts = std::move(init_scripts);
        auto view = platform_->attach_webview(**window, view_options, {0, 0}, {400, 300});
        EXPECT_TRUE(view) << view.error();
        if (view) {
            EXPECT_TRUE((*view)->attach_content_sizing());
        }
        return *window;
    }

    // The drag test page in the "main" window, once it has reported its load.
    std::shared_ptr<Window> open_drag_page() {
        auto window = open_page("main", "/drag.html");
        if (window && !spin_until([&] { return find_call("loaded") != nullptr; })) {
            ADD_FAILURE() << "the drag page did not load";
            return nullptr;
        }
        return window;
    }

    std::size_t count_calls(const std::string& command) const {
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.command == command; }));
    }

    // The named resize cursor the window under the pointer shows, or "" for any other.
    static std::string cursor_under_pointer() {
        GdkDisplay* display = gdk_display_get_default();
        GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
        GdkWindow* under = gdk_device_get_window_at_position(device, nullptr, nullptr);
        GdkCursor* shown = nullptr;
        for (GdkWindow* w = under; w != nullptr && shown == nullptr; w = gdk_window_get_parent(w))
            shown = gdk_window_get_cursor(w);
        for (const char* name : {"e-resize", "se-resize", "s-resize"}) {
            GdkCursor* named = gdk_cursor_new_from_name(display, name);
            const bool same = named != nullptr && named == shown;
            if (named != nullptr)
                g_object_unref(named);
            if (same)
                return name;
        }
        return "";
    }

    // Runs xdotool with these arguments while the loop keeps running.
    void pointer(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run_program(args), 0);
    }

    std::vector<std::string> read_lines(const std::filesystem::path& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    TempDir temp_{"velune-gtk"};
    std::filesystem::path opener_log_;
    std::vector<std::string> args_;
    // Generous for a loaded machine: the wait ends as soon as the window reports the state.
    int state_wait_ms_ = 10000;
    std::function<bool(std::function<void()>)> start_argument_reader_;
    std::unique_ptr<GtkPlatform> platform_;
    std::vector<CommandCall> calls_;
    std::vector<std::string> scheme_methods_;
};

// Lets the loop run until the window manager has answered the window's requests (or their bound passed).
bool settle(platform::Window& window) {
    auto settled = std::make_shared<bool>(false);
    window.when_settled([settled] { *settled = true; });
    return testing::spin_until([&] { return *settled; }, std::chrono::seconds(20));
}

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
        EXPECT_TRUE(platform_->emit("gone", 1));
        EXPECT_TRUE(platform_->emit("evt", payload));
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

TEST_F(GtkPlatformTest, RunOnMainRunsInlineOnMainPostsFromOthersAndFailsAfterTheLoop) {
    bool inline_ran = false;
    ASSERT_TRUE(platform_->run_on_main([&] { inline_ran = true; }));
    EXPECT_TRUE(inline_ran) << "a task from the main thread runs at once";

    std::vector<std::string> events;
    bool ran_on_main = false;
    std::thread worker;
    const int code = platform_->run([&](RunEvent event) {
        events.push_back(event == RunEvent::Ready ? "ready" : "exit");
        if (event != RunEvent::Ready)
            return;
        worker = std::thread([&] {
            EXPECT_FALSE(platform_->is_main_thread());
            auto posted = platform_->run_on_main([&] {
                ran_on_main = platform_->is_main_thread();
                platform_->exit(7);
            });
            EXPECT_TRUE(posted);
        });
    });
    worker.join();
    EXPECT_EQ(code, 7);
    EXPECT_TRUE(ran_on_main);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));

    std::thread late([&] {
        auto posted = platform_->run_on_main([] {});
        ASSERT_FALSE(posted);
        EXPECT_EQ(posted.error(), "the event loop is no longer running");
    });
    late.join();
}

TEST_F(GtkPlatformTest, WindowStateRequestsAnswerWithTheStateReached) {
    WindowOptions options;
    options.label = "main";
    options.title = "state";
    options.inner_size = {500, 400};
    options.min_inner_size = LogicalSize{300, 200};
    options.decorations = false;
    options.visible = false;
    auto created = platform_->create_window(options);
    ASSERT_TRUE(created);
    Window& window = **created;
    std::vector<WindowEvent::Kind> seen;
    window.add_listener([&](Window&, WindowEvent& event) { seen.push_back(event.kind); });

    EXPECT_EQ(window.is_visible(), false);
    ASSERT_TRUE(window.show());
    EXPECT_EQ(window.is_visible(), true);
    EXPECT_EQ(window.is_decorated(), false);
    EXPECT_EQ(window.inner_size(), (PhysicalSize{500, 400}));
    ASSERT_TRUE(window.set_focus());
    EXPECT_TRUE(spin_until([&] { return window.is_focused() == true; }));
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::Focused), seen.end());
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::ThemeChanged), seen.end());

    auto monitors = window.available_monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    EXPECT_EQ(monitors->front().scale_factor, 1.0);
    EXPECT_GT(monitors->front().work_area_size.width, 0u);
    auto current = window.current_monitor();
    ASSERT_TRUE(current && current->has_value());

    // Each answer is read once the window has settled: the continuation, not a wait of the test's.
    ASSERT_TRUE(window.send_system_command(SystemCommand::Maximize));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_maximized(), true);
    ASSERT_TRUE(window.send_system_command(SystemCommand::Restore));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_maximized(), false);
    ASSERT_TRUE(window.set_fullscreen(true));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_fullscreen(), true);
    ASSERT_TRUE(window.set_fullscreen(false));
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_fullscreen(), false);
    ASSERT_TRUE(window.minimize());
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_minimized(), true);
    ASSERT_TRUE(window.unminimize());
    ASSERT_TRUE(settle(window));
    EXPECT_EQ(window.is_minimized(), false);

    // A resize takes effect; the minimum size holds against a smaller request.
    ASSERT_TRUE(window.set_inner_size({350, 250}));
    EXPECT_TRUE(spin_until([&] { return window.inner_size() == PhysicalSize{350, 250}; }));
    ASSERT_TRUE(window.set_inner_size({100, 100}));
    EXPECT_TRUE(spin_until([&] {
        return window.inner_size() == PhysicalSize{300, 200};
    })) << window.inner_size()->width
        << "x" << window.inner_size()->height;
    EXPECT_NE(std::find(seen.begin(), seen.end(), WindowEvent::Kind::Resized), seen.end());

    // A prevented close keeps the window; an allowed one destroys it.
    bool prevent = true;
    int close_requests = 0;
    window.add_listener([&](Window&, WindowEvent& event) {
        if (event.kind == WindowEvent::Kind::CloseRequested) {
            event.prevent_close = prevent;
            ++close_requests;
        }
    });
    GtkWindow* native = nullptr;
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "state") == 0)
            native = GTK_WINDOW(item->data);
    }
    ASSERT_NE(native, nullptr);
    gtk_window_close(native);
    // The close is decided while the request is handled: a window still there after it stays.
    ASSERT_TRUE(spin_until([&] { return close_requests == 1; }));
    EXPECT_EQ(platform_->window("main"), *created);
    prevent = false;
    gtk_window_close(native);
    ASSERT_TRUE(spin_until([&] { return platform_->window("main") == nullptr; }));
    EXPECT_EQ(seen.back(), WindowEvent::Kind::Destroyed);
    auto gone = window.send_system_command(SystemCommand::Maximize);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), "window is no longer available");
}

// The player beside the main window: a second, transparent web-view window goes fullscreen on its own,
// and what it reports is the state the window manager gave it, also after a change made outside.
TEST_F(GtkPlatformTest, SecondWindowGoesFullscreenAloneAndReportsTheRealState) {
    auto main = open_page("main", "/events.html");
    ASSERT_TRUE(main);
    WindowOptions options;
    options.label = "player";
    options.title = "test player";
    options.inner_size = {400, 300};
    options.decorations = false;
    options.visible = false;
    options.transparent = true;
    options.background = Rgba{0, 0, 0, 0};
    auto created = platform_->create_window(options);
    ASSERT_TRUE(created) << created.error();
    Window& player = **created;
    WebviewOptions view;
    view.label = "player";
    view.url = "zephra://localhost/events.html?desktopWindow=player";
    view.transparent = true;
    auto attached = platform_->attach_webview(player, view, {0, 0}, {400, 300});
    ASSERT_TRUE(attached) << attached.error();
    ASSERT_TRUE((*attached)->attach_content_sizing());
    EXPECT_EQ(platform_->webview("player"), *attached);
    EXPECT_EQ(&(*attached)->window(), &player);
    ASSERT_TRUE(main->show());
    ASSERT_TRUE(player.show());

    ASSERT_TRUE(player.set_fullscreen(true));
    ASSERT_TRUE(settle(player));
    EXPECT_EQ(player.is_fullscreen(), true);
    EXPECT_EQ(main->is_fullscreen(), false);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor(gdk_display_get_default(), 0), &screen);
    EXPECT_TRUE(spin_until([&] {
        return player.inner_size() == PhysicalSize{static_cast<std::uint32_t>(screen.width),
                                                   static_cast<std::uint32_t>(screen.height)};
    }));

    // Left by the window system, not by a request of ours: the next answer says so.
    GtkWindow* native = nullptr;
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), "test player") == 0)
            native = GTK_WINDOW(item->data);
    }
    ASSERT_NE(native, nullptr);
    gtk_window_unfullscreen(native);
    EXPECT_TRUE(spin_until([&] { return player.is_fullscreen() == false; }));
    EXPECT_TRUE(spin_until([&] { return player.inner_size() == PhysicalSize{400, 300}; }));

    // Hidden after leaving fullscreen and shown again: still a normal window.
    ASSERT_TRUE(player.set_fullscreen(true));
    ASSERT_TRUE(player.set_fullscreen(false));
    ASSERT_TRUE(player.hide());
    EXPECT_EQ(player.is_visible(), false);
    ASSERT_TRUE(player.show());
    // A busy window manager may still be applying the earlier requests: the window settles as normal.
    EXPECT_TRUE(spin_until([&] { return player.is_fullscreen() == false; }));
    EXPECT_EQ(main->is_visible(), true);
}

// The page's press starts the window manager's move: the window follows the pointer until the button
// goes up, and the page still gets its clicks.
TEST_F(GtkPlatformTest, StartDraggingFromAPagePressMovesTheWindow) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    spin_for(std::chrono::milliseconds(200));
    auto origin = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(origin);

    // Without a button down there is nothing to drag.
    ASSERT_TRUE(window->start_dragging());
    spin_for(std::chrono::milliseconds(200));
    EXPECT_EQ(window->outer_position(), *origin);

    const int x = origin->x + 200;
    const int y = origin->y + 20;
    pointer({"mousemove", std::to_string(x), std::to_string(y), "mousedown", "1"});
    ASSERT_TRUE(spin_until([&] { return count_calls("drag") == 1; }));
    spin_for(std::chrono::milliseconds(100));
    for (int step = 1; step <= 5; ++step) {
        pointer({"mousemove", std::to_string(x + 30 * step), std::to_string(y + 20 * step)});
        spin_for(std::chrono::milliseconds(30));
    }
    pointer({"mouseup", "1"});
    const PhysicalPosition moved{origin->x + 150, origin->y + 100};
    std::optional<PhysicalPosition> at;
    EXPECT_TRUE(spin_until(
        [&] {
            at = window->outer_position().value_or(std::nullopt);
            return at == moved;
        },
        std::chrono::seconds(10)))
        << (at ? std::to_string(at->x) + "," + std::to_string(at->y) : "unknown");
    EXPECT_EQ(window->inner_size(), (PhysicalSize{400, 300})) << "a move, not a resize";

    // After the drag the page gets its presses as before.
    pointer({"mousemove", std::to_string(moved.x + 200), std::to_string(moved.y + 150), "click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 200}, {"y", 150}}));
    EXPECT_EQ(window->outer_position(), moved);
}

// The outermost pixels of an undecorated, resizable window resize it; the presses there never reach
// the page, those just inside do.
TEST_F(GtkPlatformTest, EdgesOfAnUndecoratedWindowResizeIt) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    spin_for(std::chrono::milliseconds(200));
    auto origin = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(origin);
    ASSERT_EQ(window->inner_size(), (PhysicalSize{400, 300}));

    struct Case {
        const char* name;
        int x, y;    // press, inside the window
        int dx, dy;  // pointer travel
        PhysicalSize size;
        std::string cursor;
    };
    const std::vector<Case> cases = {
        {"east edge", 398, 150, 60, 0, {460, 300}, "e-resize"},
        {"south-east corner", 455, 295, 40, 50, {500, 350}, "se-resize"},
        {"south edge", 250, 347, 0, -30, {500, 320}, "s-resize"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int x = origin->x + c.x;
        const int y = origin->y + c.y;
        pointer({"mousemove", std::to_string(x), std::to_string(y)});
        spin_for(std::chrono::milliseconds(50));
        EXPECT_EQ(cursor_under_pointer(), c.cursor);
        pointer({"mousedown", "1"});
        spin_for(std::chrono::milliseconds(150));
        for (int step = 1; step <= 4; ++step) {
            pointer({"mousemove", std::to_string(x + c.dx * step / 4), std::to_string(y + c.dy * step / 4)});
            spin_for(std::chrono::milliseconds(30));
        }
        pointer({"mouseup", "1"});
        EXPECT_TRUE(spin_until([&] { return window->inner_size() == c.size; }, std::chrono::seconds(10)))
            << window->inner_size()->width << "x" << window->inner_size()->height;
        EXPECT_EQ(window->outer_position(), *origin) << "the top-left corner stays";
    }
    EXPECT_EQ(find_call("pressed"), nullptr) << "an edge press reached the page";

    // Just inside the border the page gets the press.
    pointer({"mousemove", std::to_string(origin->x + 493), std::to_string(origin->y + 160)});
    spin_for(std::chrono::milliseconds(50));
    EXPECT_EQ(cursor_under_pointer(), "");
    pointer({"click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 493}, {"y", 160}}));
    EXPECT_EQ(window->inner_size(), (PhysicalSize{500, 320}));
}

// The program's toggle reaches the maximized state and back on a real window manager; while the
// window is maximized its edges belong to the page, and a window that may not grow stays as it is.
TEST_F(GtkPlatformTest, ToggleMaximizeReachesMaximizedAndBack) {
    auto window = open_drag_page();
    ASSERT_TRUE(window);
    auto webview = platform_->webview("main");
    ASSERT_TRUE(webview);
    auto monitor = window->current_monitor();
    ASSERT_TRUE(monitor && monitor->has_value());

    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), true);
    EXPECT_TRUE(spin_until([&] { return window->outer_size() == (*monitor)->work_area_size; },
                           std::chrono::seconds(10)))
        << window->outer_size()->width << "x" << window->outer_size()->height;
    spin_for(std::chrono::milliseconds(200));
    const auto at = window->outer_position().value_or(std::nullopt);
    ASSERT_TRUE(at);
    pointer({"mousemove", std::to_string(at->x + 1), std::to_string(at->y + 100), "click", "1"});
    ASSERT_TRUE(spin_until([&] { return find_call("pressed") != nullptr; }));
    EXPECT_EQ(find_call("pressed")->payload, json({{"x", 1}, {"y", 100}}));

    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), false);
    EXPECT_TRUE(spin_until(
        [&] {
            return window->inner_size() == PhysicalSize{400, 300};
        },
        std::chrono::seconds(10)));

    ASSERT_TRUE(window->set_resizable(false));
    EXPECT_EQ(window->is_resizable(), false);
    ASSERT_TRUE(window_commands::window_internal_toggle_maximize(*webview));
    ASSERT_TRUE(settle(*window));
    EXPECT_EQ(window->is_maximized(), false);
}

// With the program's own bound on the wait for the window manager.
class GtkSettleBoundTest : public GtkPlatformTest {
  protected:
    void SetUp() override {
        state_wait_ms_ = 600;
        GtkPlatformTest::SetUp();
    }

    // Shown, with a fixed size: openbox never maximizes such a window, so each maximize request
    // waits for its whole bound, as under a window manager that is slow to answer.
    std::shared_ptr<Window> fixed_window(const std::string& label) {
        WindowOptions options;
        options.label = label;
        options.title = "fixed " + label;
        options.inner_size = {300, 200};
        options.visible = false;
        options.resizable = false;
        auto created = platform_->create_window(options);
        EXPECT_TRUE(created) << created.error();
        if (!created)
            return nullptr;
        EXPECT_TRUE((*created)->show());
        EXPECT_TRUE(settle(**created));
        return *created;
    }
};

// Requests that do not go through the window work (the Orientation plugin's fullscreen, the tray's
// restore) keep coming while a piece waits for the window manager: the piece's wait still ends
// within its bound, whether they concern its window or the other one, and the next piece starts
// while they go on.
TEST_F(GtkSettleBoundTest, LaterRequestsDoNotHoldAPieceBeyondItsBound) {
    auto player = fixed_window("player");
    auto main = fixed_window("main");
    ASSERT_TRUE(player && main);
    constexpr int kStream = 200;  // 10 s of requests, many times the bound
    for (const bool on_its_window : {true, false}) {
        SCOPED_TRACE(on_its_window ? "requests to the piece's window" : "requests to the other window");
        auto target = on_its_window ? player : main;
        struct Progress {
            int requests = 0;
            bool first_answered = false;
            std::optional<int> second_started_after;  // how many requests had been made by then
        };
        auto progress = std::make_shared<Progress>();
        platform_->queue_window_work(
            [player, progress](WindowSystem::WorkDone done) {
                EXPECT_TRUE(player->send_system_command(SystemCommand::Maximize));
                player->when_settled([progress, done] {
                    progress->first_answered = true;
                    done();
                });
            },
            WindowSystem::WorkOrder::Arrival);
        platform_->queue_window_work(
            [progress](WindowSystem::WorkDone done) {
                EXPECT_TRUE(progress->first_answered);
                progress->second_started_after = progress->requests;
                done();
            },
            WindowSystem::WorkOrder::Arrival);
        struct Stream {
            std::shared_ptr<Window> target;
            std::shared_ptr<Progress> progress;
        };
        g_timeout_add_full(
            G_PRIORITY_DEFAULT, 50,
            [](gpointer data) -> gboolean {
                auto* stream = static_cast<Stream*>(data);
                if (stream->progress->second_started_after || stream->progress->requests == kStream)
                    return G_SOURCE_REMOVE;
                ++stream->progress->requests;
                EXPECT_TRUE(stream->target->send_system_command(SystemCommand::Maximize));
                return G_SOURCE_CONTINUE;
            },
            new Stream{target, progress}, [](gpointer data) { delete static_cast<Stream*>(data); });
        ASSERT_TRUE(
            spin_until([&] { return progress->second_started_after.has_value(); }, std::chrono::seconds(30)));
        EXPECT_LT(*progress->second_started_after, kStream)
            << "the next piece waited for the requests to stop";
        EXPECT_EQ(player->is_maximized(), false);
        // Let the last requests run out before the next case.
        ASSERT_TRUE(settle(*player));
        ASSERT_TRUE(settle(*main));
    }
}

// The colour of one pixel of a toplevel's client area, read back from the X server.
std::array<int, 3> pixel_of(const char* title, int x, int y) {
    for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
        if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title) != 0)
            continue;
        GdkPixbuf* shot =
            gdk_pixbuf_get_from_window(gtk_widget_get_window(GTK_WIDGET(item->data)), x, y, 1, 1);
        if (shot == nullptr)
            break;
        const guchar* p = gdk_pixbuf_get_pixels(shot);
        std::array<int, 3> rgb{p[0], p[1], p[2]};
        g_object_unref(shot);
        return rgb;
    }
    return {-1, -1, -1};
}

TEST_F(GtkPlatformTest, SplashCoversTheWebViewUntilRemoved) {
    WindowOptions options;
    options.label = "main";
    options.title = "test main";
    options.inner_size = {400, 300};
    options.decorations = false;
    auto window = platform_->create_window(options);
    ASSERT_TRUE(window);
    ASSERT_TRUE((*window)->show_splash(SplashContent{std::string(200, 'x'), 150, 16}));
    WebviewOptions view_options;
    view_options.label = "main";
    view_options.url = "zephra://localhost/white.html";
    auto view = platform_->attach_webview(**window, view_options, {0, 0}, {400, 300});
    ASSERT_TRUE(view);
    ASSERT_TRUE((*view)->attach_content_sizing());
    ASSERT_TRUE((*window)->raise_splash());
    ASSERT_TRUE(spin_until([&] { return find_call("loaded") != nullptr; }));
    const std::array<int, 3> dark{20, 20, 20};
    ASSERT_TRUE(spin_until([&] { return pixel_of("test main", 5, 5) == dark; }));
    spin_for(std::chrono::milliseconds(500));
    EXPECT_EQ(pixel_of("test main", 5, 5), dark) << "the splash stays above the loaded page";
    // The logo: 128 pixels square in the middle of the 400 x 300 client area.
    EXPECT_EQ(pixel_of("test main", 200, 150), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel_of("test main", 137, 87), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel_of("test main", 134, 84), dark);

    ASSERT_TRUE((*window)->remove_splash());
    ASSERT_TRUE(spin_until(
        [&] {
            return pixel_of("test main", 5, 5) == std::array<int, 3>{255, 255, 255};
        },
        std::chrono::seconds(5)))
        << "the page shows once the splash is gone";
}

TEST_F(GtkPlatformTest, MessageDialogsAnswerOnTheirOwnThreadWithoutBlocking) {
    struct Case {
        const char* name;
        std::string ok_label;
        std::optional<std::string> cancel_label;
        int response;
        MessageAnswer::Kind kind;
        std::string custom;
        bool affirmative;
    };
    const std::vector<Case> cases = {
        {"system OK", "", std::nullopt, GTK_RESPONSE_OK, MessageAnswer::Kind::Ok, "", true},
        {"own OK label", "恢复并重启", "退出", GTK_RESPONSE_OK, MessageAnswer::Kind::Custom, "恢复并重启",
         true},
        {"own cancel label", "重试", "退出", GTK_RESPONSE_CANCEL, MessageAnswer::Kind::Custom, "退出", false},
        {"closed", "重试", "退出", GTK_RESPONSE_DELETE_EVENT, MessageAnswer::Kind::Closed, "", false},
    };
    const auto main_thread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        std::optional<MessageAnswer> answer;
        std::thread::id answered_on;
        MessageDialog dialog{"title",    "message",      MessageKind::Warning,
                             c.ok_label, c.cancel_label, std::nullopt};
        platform_->show_message(dialog, [&](MessageAnswer given) {
            std::lock_guard lock(mutex);
            answer = given;
            answered_on = std::this_thread::get_id();
        });
        GtkDialog* shown = nullptr;
        ASSERT_TRUE(spin_until([&] {
            for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
                if (GTK_IS_MESSAGE_DIALOG(item->data) && gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    shown = GTK_DIALOG(item->data);
                }
            }
            return shown != nullptr;
        }));
        {
            std::lock_guard lock(mutex);
            EXPECT_FALSE(answer) << "the request returned before any answer";
        }
        gtk_dialog_response(shown, c.response);
        ASSERT_TRUE(spin_until([&] {
            std::lock_guard lock(mutex);
            return answer.has_value();
        }));
        std::lock_guard lock(mutex);
        EXPECT_EQ(answer->kind, c.kind);
        EXPECT_EQ(answer->custom, c.custom);
        EXPECT_EQ(is_affirmative(*answer, c.ok_label), c.affirmative);
        EXPECT_NE(answered_on, main_thread);
    }
}

TEST_F(GtkPlatformTest, FolderAndSaveDialogsGiveTheChosenLocationOrNothing) {
    const auto start = temp_ / "start";
    std::filesystem::create_directories(start / "inner");
    struct Case {
        const char* name;
        bool save;
        int response;
        std::optional<std::filesystem::path> expected;
    };
    const std::vector<Case> cases = {
        {"folder chosen", false, GTK_RESPONSE_ACCEPT, start / "inner"},
        {"folder cancelled", false, GTK_RESPONSE_CANCEL, std::nullopt},
        {"save with the suggested name", true, GTK_RESPONSE_ACCEPT,
         start / "com.velune.desktop-diagnostics.json"},
        {"save cancelled", true, GTK_RESPONSE_DELETE_EVENT, std::nullopt},
    };
    const auto main_thread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::mutex mutex;
        bool answered = false;
        std::optional<PickedLocation> picked;
        std::thread::id answered_on;
        auto on_answer = [&](std::optional<PickedLocation> location) {
            std::lock_guard lock(mutex);
            answered = true;
            picked = std::move(location);
            answered_on = std::this_thread::get_id();
        };
        if (c.save) {
            platform_->save_file(SaveDialog{"保存诊断信息",
                                            "com.velune.desktop-diagnostics.json",
                                            {{"JSON", {"json"}}},
                                            start,
                                            std::nullopt},
                                 on_answer);
        } else {
            platform_->pick_folder(FolderDialog{"选择视频下载位置", start, std::nullopt}, on_answer);
        }
        GtkFileChooser* chooser = nullptr;
        ASSERT_TRUE(spin_until([&] {
            for (GList* item = gtk_window_list_toplevels(); item != nullptr; item = item->next) {
                if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
                    gtk_widget_get_visible(GTK_WIDGET(item->data))) {
                    chooser = GTK_FILE_CHOOSER(item->data);
                }
            }
            return chooser != nullptr;
        }));
        spin_for(std::chrono::milliseconds(300));
        if (!c.save && c.expected)
            gtk_file_chooser_select_filename(chooser, c.expected->c_str());
        spin_for(std::chrono::milliseconds(300));
        gtk_dialog_response(GTK_DIALOG(chooser), c.response);
        ASSERT_TRUE(spin_until([&] {
            std::lock_guard lock(mutex);
            return answered;
        }));
        std::lock_guard lock(mutex);
        EXPECT_NE(answered_on, main_thread);
        if (!c.expected) {
            EXPECT_FALSE(picked);
            continue;
        }
        ASSERT_TRUE(picked);
        ASSERT_TRUE(picked->path);
        EXPECT_EQ(*picked->path, *c.expected);
        EXPECT_EQ(picked->uri.rfind("file:///", 0), 0u) << picked->uri;
    }
}

// Has another client on the display destroy the toplevel's X window (xdotool windowclose, finding it
// by its title), with the loop held still meanwhile: GDK learns of it only from the DestroyNotify
// event. Done once the window has finished appearing and with the pointer away from it, so that the
// case is about the dialog's end and not about the X errors of requests GTK still sends for a window
// that is gone (RequestsForAWindowAnotherClientDestroyedEndNothing is).
void destroy_from_outside(GtkWidget* toplevel, const std::string& title) {
    GdkWindow* window = gtk_widget_get_window(toplevel);
    GdkDisplay* display = gtk_widget_get_display(toplevel);
    GdkRectangle frame{};
    gdk_window_get_frame_extents(window, &frame);
    GdkRectangle screen{};
    gdk_monitor_get_geometry(gdk_display_get_monitor_at_window(display, window), &screen);
    const int x = frame.x > screen.x ? screen.x : screen.x + screen.width - 1;
    const int y = frame.y > screen.y ? screen.y : screen.y + screen.height - 1;
    ASSERT_FALSE(x >= frame.x && x < frame.x + frame.width && y >= frame.y && y < frame.y + frame.height)
        << "no corner of the screen lies outside the window";
    ASSERT_EQ(run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y)}), 0);
    ASSERT_TRUE(testing::spin_until([&] { return gtk_window_is_active(GTK_WINDOW(toplevel)) != FALSE; },
                                    std::chrono::seconds(20)))
        << "the window manager never gave the window the focus";
    do {
        gdk_display_sync(display);
    } while (g_main_context_iteration(nullptr, FALSE));
    ASSERT_EQ(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                           "windowclose"},
                          false),
              0);
}

// However a dialog ends, it answers exactly once, on a thread of its own: by a button, by the program
// destroying it, or by another client on the display destroying its X window (GDK then logs
// "GdkWindow ... unexpectedly destroyed" and GTK destroys the widget). A window gone without a button
// answers as a close: a message dialog's Closed, a folder or save dialog's nothing. Each case opens a
// dialog of its kind again after the one before ended.
TEST_F(GtkPlatformTest, EveryEndOfADialogAnswersOnceAsItsButtonOrAsAClose) {
    enum class Kind { Message, Folder, Save };
    enum class End { CancelButton, DestroyedByTheProgram, XWindowDestroyed };
    struct Case {
        const char* name;
        Kind kind;
        End end;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"message, cancel button", Kind::Message, End::CancelButton, "custom 退出"},
        {"message, destroyed by the program", Kind::Message, End::DestroyedByTheProgram, "closed"},
        {"message, X window destroyed", Kind::Message, End::XWindowDestroyed, "closed"},
        {"folder, cancel button", Kind::Folder, End::CancelButton, "nothing"},
        {"folder, destroyed by the program", Kind::Folder, End::DestroyedByTheProgram, "nothing"},
        {"folder, X window destroyed", Kind::Folder, End::XWindowDestroyed, "nothing"},
        {"save, cancel button", Kind::Save, End::CancelButton, "nothing"},
        {"save, destroyed by the program", Kind::Save, End::DestroyedByTheProgram, "nothing"},
        {"save, X window destroyed", Kind::Save, End::XWindowDestroyed, "nothing"},
    };
    struct Answers {
        std::mutex mutex;
        std::vector<std::string> given;
        std::vector<std::thread::id> threads;
        void add(std::string answer) {
            std::lock_guard lock(mutex);
            given.push_back(std::move(answer));
            threads.push_back(std::this_thread::get_id());
        }
    };
    const auto main_thread = std::this_thread::get_id();
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string title = "dialog " + std::to_string(++number);
        auto answers = std::make_shared<Answers>();
        // Held only by the callback: once it has expired, every copy of the callback is gone, so no
        // further answer can come.
        auto callback_alive = std::make_shared<int>(0);
        const std::weak_ptr<int> watch = callback_alive;
        if (c.kind == Kind::Message) {
            MessageDialog dialog{title, "message", MessageKind::Info, "重试", "退出", std::nullopt};
            platform_->show_message(dialog, [answers, callback_alive](MessageAnswer answer) {
                answers->add(answer.kind == MessageAnswer::Kind::Closed   ? "closed"
                             : answer.kind == MessageAnswer::Kind::Custom ? "custom " + answer.custom
                                                                          : "other");
            });
        } else {
            auto on_pick = [answers, callback_alive](std::optional<PickedLocation> picked) {
                answers->add(picked ? "picked " + picked->uri : "nothing");
            };
            if (c.kind == Kind::Folder)
                platform_->pick_folder(FolderDialog{title, temp_.path(), std::nullopt}, std::move(on_pick));
            else
                platform_->save_file(SaveDialog{title, "name.json", {}, temp_.path(), std::nullopt},
                                     std::move(on_pick));
        }
        callback_alive.reset();

        GtkWidget* shown = nullptr;
        ASSERT_TRUE(spin_until([&] {
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item != nullptr; item = item->next) {
                if (GTK_IS_DIALOG(item->data) && gtk_widget_get_mapped(GTK_WIDGET(item->data)) &&
                    g_strcmp0(gtk_window_get_title(GTK_WINDOW(item->data)), title.c_str()) == 0)
                    shown = GTK_WIDGET(item->data);
            }
            g_list_free(toplevels);
            return shown != nullptr;
        }));
        switch (c.end) {
            case End::CancelButton:
                gtk_dialog_response(GTK_DIALOG(shown), GTK_RESPONSE_CANCEL);
                break;
            case End::DestroyedByTheProgram:
                gtk_widget_destroy(shown);
                break;
            case End::XWindowDestroyed:
                ASSERT_NO_FATAL_FAILURE(destroy_from_outside(shown, title));
                break;
        }
        ASSERT_TRUE(spin_until([&] { return watch.expired(); }, std::chrono::seconds(20)))
            << "the dialog never let go of its answer";
        std::lock_guard lock(answers->mutex);
        EXPECT_EQ(answers->given, std::vector<std::string>{c.expected});
        for (const auto& thread : answers->threads)
            EXPECT_NE(thread, main_thread);
    }
}

// The lines the X error handler wrote about errors it passed over.
std::vector<std::string> passed_over_lines(const testing::LogCapture& log) {
    std::vector<std::string> lines;
    for (const auto& line : log.lines()) {
        if (line.find("X error") != std::string::npos)
            lines.push_back(line);
    }
    return lines;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    return text;
}

// Another client destroys a window while GTK still sends requests for it (as it does while the window
// is drawn or the pointer is on it): the server answers them with BadWindow, BadDrawable or RENDER's
// BadPicture, and the program goes on. GDK's handler would have ended the process. The widget then goes as
// any window destroyed from outside does, and another error of the same kind is survived as well. Each
// round's errors are passed over and counted into one line that names the gone window.
TEST_F(GtkPlatformTest, RequestsForAWindowAnotherClientDestroyedEndNothing) {
    testing::LogCapture log("zephra_desktop");
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const std::string title = "gone " + std::to_string(round);
        GtkWidget* toplevel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(toplevel), title.c_str());
        bool destroyed = false;
        g_signal_connect(toplevel, "destroy",
                         G_CALLBACK(+[](GtkWidget*, gpointer flag) { *static_cast<bool*>(flag) = true; }),
                         &destroyed);
        int draws = 0;
        g_signal_connect(toplevel, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer count) {
                             ++*static_cast<int*>(count);
                             return FALSE;
                         }),
                         &draws);
        gtk_widget_show(toplevel);
        ASSERT_TRUE(spin_until([&] { return draws > 0; }, std::chrono::seconds(20)));
        GdkWindow* window = gtk_widget_get_window(toplevel);
        const std::string xid = fmt::format("{:#x}", gdk_x11_window_get_xid(window));
        gdk_display_sync(gtk_widget_get_display(toplevel));
        // The loop stands still meanwhile, so GDK learns nothing of it.
        ASSERT_EQ(run_program({"xdotool", "search", "--sync", "--onlyvisible", "--name", "^" + title + "$",
                               "windowclose"},
                              false),
                  0);

        // Before GDK reads the DestroyNotify: a drawing (onto the window's picture, which the server
        // has freed with it) and a move, requests without a reply, then one with a reply, which waits
        // for the server's answer and so delivers their errors.
        const int drawn = draws;
        gtk_widget_queue_draw(toplevel);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_process_updates(window, TRUE);
        G_GNUC_END_IGNORE_DEPRECATIONS
        EXPECT_GT(draws, drawn);
        gdk_window_move(window, 10 * round, 10 * round);
        int x = 0;
        int y = 0;
        gdk_window_get_origin(window, &x, &y);
        ASSERT_TRUE(spin_until([&] { return destroyed; }, std::chrono::seconds(20)))
            << "GTK never destroyed the widget of the window destroyed from outside";

        // At least the move and the origin query failed with BadWindow on this window.
        std::string line;
        ASSERT_TRUE(spin_until(
            [&] {
                for (const auto& written : passed_over_lines(log)) {
                    if (written.find(xid) != std::string::npos)
                        line = written;
                }
                return !line.empty();
            },
            std::chrono::seconds(20)))
            << "no line names the gone window " << xid << ":\n"
            << joined_lines(passed_over_lines(log));
        const std::string head = "warning: X errors ignored, the window is gone: ";
        ASSERT_EQ(line.rfind(head, 0), 0u) << line;
        EXPECT_GE(std::atoi(line.c_str() + head.size()), 2) << line;
    }
}

// A burst of errors about resources that no longer exist (windows, a drawable, a pixmap) writes one
// line, once the tally has closed, with how many were passed over and which windows they named; then
// a later burst writes a line of its own.
TEST_F(GtkPlatformTest, ErrorsAboutGoneWindowsAreCountedIntoOneLine) {
    Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
    // Windows of our own, destroyed at once: their ids name nothing any more.
    auto gone_window = [display] {
        const ::Window made = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
        XDestroyWindow(display, made);
        XSync(display, False);
        return made;
    };
    const ::Window first = gone_window();
    const ::Window second = gone_window();
    testing::LogCapture log("zephra_desktop");

    for (int i = 0; i < 40; ++i)
        XMapWindow(display, i % 2 == 0 ? first : second);                                     // BadWindow
    XFillRectangle(display, second, DefaultGC(display, DefaultScreen(display)), 0, 0, 1, 1);  // BadDrawable
    XFreePixmap(display, static_cast<Pixmap>(first));                                         // BadPixmap
    XSync(display, False);

    ASSERT_TRUE(spin_until([&] { return !passed_over_lines(log).empty(); }, std::chrono::seconds(20)));
    auto lines = passed_over_lines(log);
    ASSERT_EQ(lines.size(), 1u) << joined_lines(lines);
    EXPECT_EQ(lines[0], fmt::format("warning: X errors ignored, the window is gone: 42 errors passed over "
                                    "(windows: {:#x}, {:#x}; first: BadWindow (invalid Window parameter) "
                                    "(resource {:#x}, request 8.0))",
                                    first, second, first));

    XMapWindow(display, second);
    XSync(display, False);
    ASSERT_TRUE(spin_until([&] { return passed_over_lines(log).size() == 2; }, std::chrono::seconds(20)))
        << joined_lines(passed_over_lines(log));
    EXPECT_NE(passed_over_lines(log)[1].find(fmt::format("1 error passed over (windows: {:#x};", second)),
              std::string::npos)
        << passed_over_lines(log)[1];
}

// Every other X error still goes to GDK's handler, which ends the process on an error none of its
// traps claims: an unknown atom here.
TEST_F(GtkPlatformTest, OtherXErrorsStillReachGdksHandler) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            Display* display = gdk_x11_display_get_xdisplay(gdk_display_get_default());
            char* name = XGetAtomName(display, static_cast<Atom>(0x1fffffff));
            if (name != nullptr)
                XFree(name);
            XSync(display, False);
            std::fprintf(stderr, "the error was passed over\n");
            std::fflush(stderr);
            std::_Exit(0);
        },
        [](int status) { return status != 0; }, "BadAtom");
}

// A screen saver service on this display's private session bus, recording what it is asked.
class FakeScreenSaver {
  public:
    FakeScreenSaver() {
        static const char* kXml = R"(<node><interface name="org.freedesktop.ScreenSaver">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="u" direction="out"/></method>
  <method name="UnInhibit"><arg type="u" direction="in"/></method>
</interface></node>)";
        bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        info_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static const GDBusInterfaceVTable vtable = {
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
                auto* saver = static_cast<FakeScreenSaver*>(self);
                std::lock_guard lock(saver->mutex_);
                gchar* text = g_variant_print(params, FALSE);
                saver->calls_.push_back(std::string(method) + text);
                g_free(text);
                g_dbus_method_invocation_return_value(
                    invocation, g_strcmp0(method, "Inhibit") == 0 ? g_variant_new("(u)", 42u) : nullptr);
            },
            nullptr,
            nullptr,
            {}};
        registration_ = g_dbus_connection_register_object(
            bus_, "/org/freedesktop/ScreenSaver", info_->interfaces[0], &vtable, this, nullptr, nullptr);
        owner_ = g_bus_own_name_on_connection(
            bus_, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, const gchar*, gpointer self) {
                static_cast<FakeScreenSaver*>(self)->owned_ = true;
            },
            nullptr, this, nullptr);
    }
    ~FakeScreenSaver() {
        g_bus_unown_name(owner_);
        g_dbus_connection_unregister_object(bus_, registration_);
        g_dbus_node_info_unref(info_);
        g_object_unref(bus_);
    }
    bool owned() const { return owned_; }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    GDBusConnection* bus_ = nullptr;
    GDBusNodeInfo* info_ = nullptr;
    guint registration_ = 0;
    guint owner_ = 0;
    std::atomic<bool> owned_{false};
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

TEST_F(GtkPlatformTest, KeepAwakeInhibitsTheScreenSaverOnceAndReleasesItsCookie) {
    FakeScreenSaver saver;
    ASSERT_TRUE(spin_until([&] { return saver.owned(); }));
    // The keep-awake worker calls from its own thread; the service answers on this one.
    std::atomic<bool> done{false};
    std::vector<bool> results;
    std::thread worker([&] {
        results.push_back(platform_->set_keep_awake(true).has_value());
        results.push_back(platform_->set_keep_awake(true).has_value());
        results.push_back(platform_->set_keep_awake(false).has_value());
        done = true;
    });
    ASSERT_TRUE(spin_until([&] { return done.load(); }));
    worker.join();
    EXPECT_EQ(results, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(saver.calls(),
              (std::vector<std::string>{"Inhibit('Quillo', 'media playback')", "UnInhibit(42,)"}))
        << "a refresh while on asks nothing; turning off gives back the cookie";
}

// Starts this test program in one of its helper roles and gives its exit code.
int run_helper(std::vector<std::string> args) {
    args.insert(args.begin(), self_path());
    return run_program(args);
}

constexpr int kHandedOver = 10;
constexpr int kFirst = 11;

TEST_F(GtkPlatformTest, SecondStartWithTheSameDataRootHandsOverAndOthersDoNot) {
    const auto root = temp_ / "data-root";
    std::vector<std::pair<std::vector<std::string>, std::filesystem::path>> handed;
    auto acquired = platform_->acquire_single_instance(
        root,
        [&](std::vector<std::string> args, std::filesystem::path cwd) { handed.emplace_back(args, cwd); });
    ASSERT_TRUE(acquired) << acquired.error();
    EXPECT_TRUE(*acquired);

    EXPECT_EQ(run_helper({"--acquire-child", root.string(), "--flag", "value with space"}), kHandedOver);
    ASSERT_TRUE(spin_until([&] { return !handed.empty(); }));
    EXPECT_EQ(handed.front().first, (std::vector<std::string>{"--flag", "value with space"}));
    EXPECT_EQ(handed.front().second, std::filesystem::current_path());

    EXPECT_EQ(run_helper({"--acquire-child", (temp_ / "other-root").string()}), kFirst)
        << "another data root is another program";
    EXPECT_EQ(handed.size(), 1u);
}

TEST_F(GtkPlatformTest, ReleasedGuardLetsTheNextStartBeFirst) {
    const auto root = temp_ / "data-root";
    SingleInstanceGuard guard;
    auto acquired = guard.acquire(root, {}, "/", [](auto, auto) {});
    ASSERT_TRUE(acquired && *acquired);
    guard.release();
    EXPECT_EQ(run_helper({"--acquire-child", root.string()}), kFirst);
}

// The display's session bus gets a tray host after the icon was made: the icon registers with it,
// is shown, and the host's primary click arrives as a left click.
TEST_F(GtkPlatformTest, ATrayHostThatStartsLaterShowsTheIconAndReportsItsClick) {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(address, nullptr) << "the display wrapper starts a session bus";
    std::vector<TrayIconEvent> clicks;
    TrayOptions tray;
    tray.id = "zephra-main";
    tray.tooltip = "Quillo";
    const auto icon = red_icon_png();
    tray.icon_png.assign(icon.begin(), icon.end());
    tray.menu = {{"show-main", "打开Quillo"}, {"quit", "退出"}};
    tray.on_icon = [&](const TrayIconEvent& event) { clicks.push_back(event); };
    ASSERT_TRUE(platform_->create_tray(tray));
    EXPECT_FALSE(platform_->tray_icon_shown());

    testing::FakeStatusNotifierWatcher watcher(address, true);
    ASSERT_TRUE(watcher.ready());
    ASSERT_TRUE(spin_until([&] { return platform_->tray_icon_shown(); }));
    const auto registrations = watcher.registrations();
    ASSERT_EQ(registrations.size(), 1u);
    auto pixmaps = watcher.property(registrations[0].service, "/StatusNotifierItem",
                                    "org.kde.StatusNotifierItem", "IconPixmap");
    ASSERT_TRUE(pixmaps);
    EXPECT_EQ(g_variant_n_children(pixmaps.get()), 1u) << "the window icon";
    ASSERT_TRUE(watcher.call(registrations[0].service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "Activate", g_variant_new("(ii)", 5, 5)));
    ASSERT_EQ(clicks.size(), 2u);
    EXPECT_EQ(clicks[1].kind, TrayIconEvent::Kind::Click);
    EXPECT_EQ(clicks[1].button, TrayIconEvent::Button::Left);
    EXPECT_EQ(clicks[1].state, TrayIconEvent::State::Up);

    // A host that draws no menu asks the item for it: the entries pop up at the given point.
    const auto shown_menu = []() -> GtkMenu* {
        GtkMenu* found = nullptr;
        GList* toplevels = gtk_window_list_toplevels();
        for (GList* each = toplevels; each != nullptr; each = each->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(each->data));
            if (GTK_IS_MENU(child) && gtk_widget_get_visible(GTK_WIDGET(each->data)))
                found = GTK_MENU(child);
        }
        g_list_free(toplevels);
        return found;
    };
    EXPECT_EQ(shown_menu(), nullptr);
    ASSERT_TRUE(watcher.call(registrations[0].service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                             "ContextMenu", g_variant_new("(ii)", 100, 100)));
    ASSERT_TRUE(spin_until([&] { return shown_menu() != nullptr; }));
    GList* entries = gtk_container_get_children(GTK_CONTAINER(shown_menu()));
    std::vector<std::string> labels;
    for (GList* each = entries; each != nullptr; each = each->next)
        labels.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(each->data)));
    g_list_free(entries);
    EXPECT_EQ(labels, (std::vector<std::string>{"打开Quillo", "退出"}));
    gtk_menu_popdown(shown_menu());
}

class GtkRestartTest : public GtkPlatformTest {
  protected:
    void SetUp() override {
        marker_ = temp_ / "restarted.txt";
        args_ = {"--restart-child", (temp_ / "data-root").string(), marker_.string()};
        GtkPlatformTest::SetUp();
    }
    std::filesystem::path marker_;
};

TEST_F(GtkRestartTest, RestartReleasesTheGuardAndStartsTheProgramAgainWithItsArguments) {
    auto acquired = platform_->acquire_single_instance(temp_ / "data-root", [](auto, auto) {});
    ASSERT_TRUE(acquired && *acquired);
    std::vector<std::string> events;
    const int code = platform_->run([&](RunEvent event) {
        events.push_back(event == RunEvent::Ready ? "ready" : "exit");
        if (event == RunEvent::Ready) {
            std::thread([this] { platform_->restart(); }).detach();
        }
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"ready", "exit"}));
    // The new process reports whether it was the first instance for the same data root.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (read_lines(marker_).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(read_lines(marker_), (std::vector<std::string>{"first"}));
}

TEST_F(GtkPlatformTest, WithoutTrayHostOrScreenSaverTheProgramRunsAndSaysWhy) {
    TrayOptions tray;
    tray.id = "zephra-main";
    tray.tooltip = "Quillo";
    tray.menu = {{"show-main", "打开Quillo"}, {"quit", "退出"}};
    EXPECT_FALSE(platform_->tray_icon_shown()) << "before the icon exists";
    EXPECT_TRUE(platform_->create_tray(tray)) << "no host on this display: a warning only";
    EXPECT_FALSE(platform_->create_tray(tray)) << "one icon per process";
    spin_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(platform_->tray_icon_shown());

    // This display's session bus has no screen saver service.
    auto on = platform_->set_keep_awake(true);
    ASSERT_FALSE(on);
    EXPECT_NE(on.error().find("failed to inhibit the screen saver: "), std::string::npos) << on.error();
    EXPECT_TRUE(platform_->set_keep_awake(false));
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk

// The main of the GTK test program (with the contract and chrome cases beside these).
int main(int argc, char** argv) {
    using zephra_desktop::platform::gtk::SingleInstanceGuard;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Helper roles of the single-instance and restart tests.
    if (args.size() >= 2 && args[0] == "--acquire-child") {
        SingleInstanceGuard guard;
        std::vector<std::string> rest(args.begin() + 2, args.end());
        auto acquired = guard.acquire(args[1], rest, std::filesystem::current_path(), [](auto, auto) {});
        if (!acquired) {
            std::fprintf(stderr, "%s\n", acquired.error().c_str());
            return 12;
        }
        return *acquired ? 11 : 10;
    }
    if (args.size() == 3 && args[0] == "--restart-child") {
        SingleInstanceGuard guard;
        auto acquired = guard.acquire(args[1], {}, "/", [](auto, auto) {});
        std::ofstream(args[2]) << (!acquired   ? acquired.error()
                                   : *acquired ? "first"
                                               : "handed over")
                               << "\n";
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    gtk_init_check(&argc, &argv);
    return RUN_ALL_TESTS();
}
