#pragma once
// What the GTK backend's tests share: a GtkPlatform on the real display that serves the test site on
// its scheme and records the commands its pages send, and ways to drive the display from outside.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "support/main_loop.h"
#include "support/temp_dir.h"

namespace zephra_desktop::platform::gtk {

// Pages of the test site, by path.
extern const std::map<std::string, std::string> kPages;

// Runs a program to its end while the loop keeps running (the program may need this process to
// answer), or with the loop held still; gives its exit code.
int run_program(std::vector<std::string> args, bool loop_runs = true);

// A plain red square as the program's icon, so the splash's logo can be found on screen.
std::vector<std::uint8_t> red_icon_png();

class GtkPlatformTest : public ::testing::Test, public CommandHandler {
  protected:
    void handle(CommandCall call) override { on_command(std::move(call)); }

    void SetUp() override;

    void on_scheme(const SchemeRequest& request, std::shared_ptr<SchemeResponder> responder);

    void on_command(CommandCall call);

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
                                      std::vector<std::string> init_scripts = {});

    // The drag test page in the "main" window, once it has reported its load.
    std::shared_ptr<Window> open_drag_page();

    std::size_t count_calls(const std::string& command) const {
        return static_cast<std::size_t>(
            std::count_if(calls_.begin(), calls_.end(), [&](const auto& c) { return c.command == command; }));
    }

    // The named resize cursor the window under the pointer shows, or "" for any other.
    static std::string cursor_under_pointer();

    // Runs xdotool with these arguments while the loop keeps running.
    void pointer(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run_program(args), 0);
    }

    std::vector<std::string> read_lines(const std::filesystem::path& path);

    testing::TempDir temp_{"velune-gtk"};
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
bool settle(platform::Window& window);

}  // namespace zephra_desktop::platform::gtk
