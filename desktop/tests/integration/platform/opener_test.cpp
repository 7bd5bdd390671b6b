// The GTK backend's opener through GIO, in a private application database: the registered handler of
// a scheme is launched with the address and the call returns at once; a scheme without a handler is
// reported as such instead of counting as opened.
#include "platform/gtk/opener.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "support/temp_dir.h"

namespace zephra_desktop::platform::gtk {
namespace {

namespace fs = std::filesystem;

// Set up by main before GLib reads its folders.
fs::path g_root;

fs::path opened_log() {
    return g_root / "opened.txt";
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(GtkOpener, LaunchesTheRegisteredHandlerWithTheAddress) {
    fs::remove(opened_log());  // what an earlier case launched
    auto opened = launch_url("", "https://quillo.example/#/download");
    ASSERT_TRUE(opened) << opened.error();
    for (int i = 0; i < 500 && read_text(opened_log()).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(read_text(opened_log()), "1:https://quillo.example/#/download\n");
}

TEST(GtkOpener, AnAddressWithoutHandlerIsReportedNotOpened) {
    fs::remove(opened_log());  // what an earlier case launched
    auto opened = launch_url("", "velune-nohandler:thing");
    ASSERT_FALSE(opened);
    EXPECT_FALSE(opened.error().empty());
    // An address that looks like an option never reaches a handler.
    EXPECT_EQ(launch_url("", "-x").error(), "refusing to open `-x`");
    EXPECT_TRUE(read_text(opened_log()).empty());
}

}  // namespace
}  // namespace zephra_desktop::platform::gtk

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using zephra_desktop::platform::gtk::g_root;
    static zephra_desktop::testing::TempDir root("velune-opener");
    g_root = root.path();
    // Only this database: the machine's own browsers are never started.
    const fs::path data = g_root / "data", config = g_root / "config", handler = g_root / "handler.sh";
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    fs::create_directories(g_root / "system-data");
    fs::create_directories(g_root / "system-config");
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s\\n' \"$#:$1\" >> '" << (g_root / "opened.txt").string()
                           << "'\n";
    fs::permissions(handler, fs::perms::owner_all);
    std::ofstream(data / "applications" / "velune-test-browser.desktop")
        << "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                               "x-scheme-handler/https=velune-test-browser.desktop\n"
                                               "x-scheme-handler/http=velune-test-browser.desktop\n";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", (g_root / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (g_root / "system-config").c_str(), 1);
    ::setenv("GIO_USE_VFS", "local", 1);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
