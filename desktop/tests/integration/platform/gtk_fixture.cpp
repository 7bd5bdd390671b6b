/*
 * Serves a fixed set of test pages on the "zephra" scheme and answers the commands those pages
 * send, so GTK backend tests can drive a real GtkPlatform and check what arrived. SetUp builds the
 * platform from the fixture's fields, with a shell-script opener that appends to a log and a red
 * icon. It then registers on_scheme as the scheme handler and the fixture itself as the command
 * handler. Pages opened with open_page call back through invoke, and on_command replies by command
 * name and keeps every call in calls_ for find_call and count_calls. run_program runs helper
 * programs while the GLib loop keeps dispatching, and settle waits for a window's when_settled
 * callback.
 */
#include "integration/platform/gtk_fixture.h"

#include <gtk/gtk.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>

#include "windows/rows.h"

// Handed to posix_spawnp so spawned helpers inherit this process's environment, including the
// variables that select the display.
extern char** environ;

namespace zephra_desktop::platform::gtk {

using nlohmann::json;

// Keyed by the request path exactly as on_scheme sees it; a path missing here that is not one of
// on_scheme's two special paths gets an empty 404. The index page checks the injected shell
// object, while its frame posts through the lower-level IPC object directly. The 96 MiB sizes sit
// one byte over the cap in cap.html and exactly on it in at_cap.html.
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

// Spawns args[0], searched on PATH, and polls it without blocking, so with loop_runs set the GLib
// default context keeps dispatching while the child runs. This matters for a child such as xdotool
// whose input events this process must handle. It returns -1 when spawning fails, -2 when the
// child outlives 15 seconds and is killed, -3 when it did not exit normally, and otherwise the
// child's exit code.
int run_program(std::vector<std::string> args, bool loop_runs) {
    // args is taken by value so data() yields writable buffers, which outlive argv until the
    // function returns.
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    // posix_spawnp needs a null-terminated argument vector.
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // With WNOHANG, waitpid returns 0 while the child still runs, so each pass either times out or
    // does one step of loop work.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // Reaping after SIGKILL keeps the killed child from lingering as a zombie.
            waitpid(pid, &status, 0);
            return -2;
        }
        // One non-blocking iteration per pass drains pending events quickly. The 1 ms sleep
        // happens only when nothing was dispatched or the loop is held still, so the poll does not
        // spin hot.
        if (!loop_runs || !g_main_context_iteration(nullptr, FALSE))
            g_usleep(1000);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// Fills a 64x64 RGB pixbuf with no alpha channel with red, encodes it as PNG in memory, copies the
// bytes into a vector, then frees both the GLib buffer and the pixbuf.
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

// Subclasses must set args_, state_wait_ms_ and start_argument_reader_ before this runs, because
// they are copied into the options here; GtkRestartTest sets args_ and then calls this.
void GtkPlatformTest::SetUp() {
    // Every test here needs a display, so SetUp stops the test when none is open.
    ASSERT_NE(gdk_display_get_default(), nullptr) << "no display";
    opener_log_ = temp_ / "opened.txt";
    const auto opener = temp_ / "opener.sh";
    // Each run of the opener appends one line, its argument count and first argument, to
    // opener_log_. For example, a single URL argument gives "1:" followed by that URL, which tests
    // read back with read_lines.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << opener_log_.string() << "'\n";
    // owner_all makes the script executable for this user; without that the platform could not run
    // it as its opener.
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    GtkPlatformOptions options;
    options.web_data_dir = temp_ / "web";
    options.opener_program = opener.string();
    options.state_wait_ms = state_wait_ms_;
    options.args = args_;
    options.start_argument_reader = start_argument_reader_;
    options.window_icon_png = red_icon_png();
    platform_ = std::make_unique<GtkPlatform>(options);
    // Every command a page sends therefore reaches handle and then on_command.
    platform_->set_command_handler(*this);
    auto registered = platform_->register_scheme(
        "zephra", [this](const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
            on_scheme(request, std::move(responder));
        });
    // A failed scheme registration ends SetUp and prints the platform's error.
    ASSERT_TRUE(registered) << registered.error();
}

void GtkPlatformTest::on_scheme(const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder) {
    scheme_methods_.push_back(request.method + " " + request.path);
    if (request.path == "/data.json") {
        std::string body = R"({"ok":true})";
        responder->respond(SchemeResponse{
            404, {{"content-type", "application/json"}, {"x-custom", "yes"}}, {body.begin(), body.end()}});
    } else if (request.path == "/late") {
        // The lambda copies the shared responder, keeping it alive after on_scheme returns; the
        // thread is detached, so nothing waits for it.
        std::thread([responder] {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            std::string body = "later";
            responder->respond(
                SchemeResponse{200, {{"content-type", "text/plain"}}, {body.begin(), body.end()}});
        }).detach();
    } else if (auto page = kPages.find(request.path); page != kPages.end()) {
        responder->respond(SchemeResponse{
            200, {{"content-type", "text/html; charset=utf-8"}}, {page->second.begin(), page->second.end()}});
    } else {
        responder->respond(SchemeResponse{404, {{"content-type", "text/plain"}}, {}});
    }
}

// Replies by command name, then appends the call to calls_ on every branch so tests can inspect
// payloads afterwards. echo wraps the payload under "got", and fail rejects with a plain string.
// raw returns raw_payload and, for a binary payload, its bytes as numbers, so bytes 1, 2, 255
// become [1,2,255]. Any other command, including big with a non-binary payload, resolves with
// null.
void GtkPlatformTest::on_command(CommandCall call) {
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
        // big.html fills its buffer with i&255 and sends the view starting one byte in, so byte i
        // here must equal (i+1)&255. Index 0 should hold 1, index 254 should hold 255, and index
        // 255 wraps to 0.
        const auto& bytes = call.payload.get_binary();
        bool in_order = true;
        for (std::size_t i = 0; i < bytes.size(); ++i)
            in_order = in_order && bytes[i] == static_cast<std::uint8_t>((i + 1) & 255);
        call.reply->resolve({{"size", bytes.size()}, {"in_order", in_order}});
    } else if (call.command == "sized") {
        // The size that arrived; the record keeps no copy of the large value.
        if (call.payload.is_binary()) {
            // Bytes report their count; a JSON object reports the length of its data string, or 0
            // when that key is absent.
            call.reply->resolve(call.payload.get_binary().size());
        } else {
            call.reply->resolve(call.payload.value("data", std::string()).size());
        }
        // Cleared after the reply has used the size and before the push_back, so the stored call
        // holds null here.
        call.payload = nullptr;
    } else if (call.command == "drag") {
        // The program's own body of "plugin:window|start_dragging" on the calling window.
        auto window = platform_->window(call.window_label);
        auto dragged = window_commands::window_start_dragging(*window);
        // A failed drag rejects with the error converted by commands::error_to_json rather than
        // with a plain string.
        if (dragged)
            call.reply->resolve(*dragged);
        else
            call.reply->reject(commands::error_to_json(dragged.error()));
    } else {
        call.reply->resolve(nullptr);
    }
    calls_.push_back(std::move(call));
}

std::shared_ptr<Window> GtkPlatformTest::open_page(const std::string& label, const std::string& path,
                                                   std::vector<std::string> init_scripts) {
    WindowOptions window_options;
    window_options.label = label;
    window_options.title = "test " + label;
    window_options.inner_size = {400, 300};
    window_options.decorations = false;
    auto window = platform_->create_window(window_options);
    EXPECT_TRUE(window) << window.error();
    // EXPECT rather than ASSERT, because ASSERT macros cannot be used in a function that returns a
    // value.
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

// The page invokes loaded from its load event, so waiting for that call means its mousedown
// listener is in place before a test presses the pointer. The wait is spin_until's default of 40
// seconds.
std::shared_ptr<Window> GtkPlatformTest::open_drag_page() {
    auto window = open_page("main", "/drag.html");
    if (window && !spin_until([&] { return find_call("loaded") != nullptr; })) {
        ADD_FAILURE() << "the drag page did not load";
        return nullptr;
    }
    return window;
}

// Finds the GDK window under the default seat's pointer and walks up its parents until one has a
// cursor set. It then compares that cursor with each named resize cursor by pointer identity, so
// it matches only when GDK returns the very same cursor object for that name.
std::string GtkPlatformTest::cursor_under_pointer() {
    GdkDisplay* display = gdk_display_get_default();
    GdkDevice* device = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    GdkWindow* under = gdk_device_get_window_at_position(device, nullptr, nullptr);
    GdkCursor* shown = nullptr;
    // A window without its own cursor shows its parent's, hence the upward walk that stops at the
    // first cursor found.
    for (GdkWindow* w = under; w != nullptr && shown == nullptr; w = gdk_window_get_parent(w))
        shown = gdk_window_get_cursor(w);
    for (const char* name : {"e-resize", "se-resize", "s-resize"}) {
        GdkCursor* named = gdk_cursor_new_from_name(display, name);
        const bool same = named != nullptr && named == shown;
        // The looked-up cursor is released whether or not it matched; shown is only borrowed from
        // the window and is not released.
        if (named != nullptr)
            g_object_unref(named);
        if (same)
            return name;
    }
    return "";
}

// A missing or unreadable file gives an empty vector, which the restart test relies on to keep
// polling.
std::vector<std::string> GtkPlatformTest::read_lines(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The flag is held by a shared_ptr because the callback may still fire after a 20 second timeout
// has ended this call. The result tells whether the window settled in time.
bool settle(platform::Window& window) {
    auto settled = std::make_shared<bool>(false);
    window.when_settled([settled] { *settled = true; });
    return testing::spin_until([&] { return *settled; }, std::chrono::seconds(20));
}

}  // namespace zephra_desktop::platform::gtk
