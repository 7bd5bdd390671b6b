#pragma once
// The platform layer on GTK 3 + WebKitGTK 4.1.
//
// Commands reach the program through a web-process extension (webprocess/shell_extension.cpp) that
// stamps each message with the calling frame's kind and document address; events go back the same
// way as JSON text (ipc_protocol.h). Build it with `gtk_init` already done on the thread that will run
// the loop. The parts live in their own files: windows, splash_painter, webviews, replies, dialogs.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace zephra_desktop::platform::gtk {

struct GtkPlatformOptions {
    std::vector<std::string> args;  // the command line without the program path
    // Title of a message dialog that sets none.
    std::string default_dialog_title = "Quillo";
    // Where the web engine keeps its data (cookies, storage, caches); empty: the engine's default.
    std::filesystem::path web_data_dir;
    // Folder that holds the web-process extension; empty: default_web_extension_dir().
    std::filesystem::path web_extension_dir;
    // The bound on the wait for a request that GTK applies asynchronously (maximize, fullscreen,
    // minimize, show): after it, when_settled's continuations run with the state the window has.
    int state_wait_ms = 600;
    // The program's icon (PNG): every window's icon and the launch splash's logo; empty: none.
    std::vector<std::uint8_t> window_icon_png;
    // Empty: addresses go to the system's default handler. Otherwise the program launched for an
    // address, with the address as its one argument.
    std::string opener_program;
    // Starts the thread that reads a large command argument away from the main thread; false when it
    // cannot (the argument is then read on the main thread). Empty: a detached thread of its own.
    std::function<bool(std::function<void()>)> start_argument_reader;
    // The span of the page reload rule (platform/page_reloads.h); none: default_page_reload_span().
    std::optional<std::chrono::milliseconds> page_reload_span;
};

// The folder of the web-process extension the program uses when none is given:
// $VELUNE_WEB_EXTENSION_DIR when set and not empty, else web_extension_dir_of the running executable.
std::filesystem::path default_web_extension_dir();
// The web extensions' folder in the private library folder beside the executable's folder:
// "<prefix>/bin/program" gives "<prefix>/lib/velune-desktop/web-extensions". The build tree is laid
// out the same way (platform/gtk/CMakeLists.txt).
std::filesystem::path web_extension_dir_of(const std::filesystem::path& executable);
// The span of the page reload rule when none is given: $VELUNE_PAGE_RELOAD_SPAN_MS when it holds a
// span (page_reload_span_from), else kPageReloadSpan. Tests shorten it so that none waits a minute.
std::chrono::milliseconds default_page_reload_span();

class GtkPlatform final : public Platform {
  public:
    explicit GtkPlatform(GtkPlatformOptions options);
    ~GtkPlatform() override;
    GtkPlatform(const GtkPlatform&) = delete;
    GtkPlatform& operator=(const GtkPlatform&) = delete;

    // MainThread
    Result<void> run_on_main(Task task) override;
    bool is_main_thread() const override;

    // EventLoop
    int run(std::function<void(RunEvent)> on_event) override;
    void exit(int code) override;
    void restart() override;
    Result<void> relaunch() override;

    // WindowSystem
    Result<std::shared_ptr<Window>> create_window(const WindowOptions& options) override;
    Result<std::shared_ptr<Webview>> attach_webview(Window& window, const WebviewOptions& options,
                                                    PhysicalPosition position, PhysicalSize size) override;
    std::shared_ptr<Window> window(const std::string& label) override;
    std::shared_ptr<Webview> webview(const std::string& label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    Result<void> emit(const PageEvent& event, const nlohmann::json& payload) override;
    void set_event_handler(EventHandler handler) override;
    Result<void> load_stopped_pages_again() override;
    void queue_window_work(WindowWork work, WorkOrder order) override;

    // SchemeRegistry
    Result<void> register_scheme(const std::string& scheme, SchemeHandler handler) override;

    // CommandChannel
    void set_command_handler(CommandHandler& handler) override;

    // Dialogs
    void show_message(const MessageDialog& dialog, MessageCallback on_answer) override;
    void pick_folder(const FolderDialog& dialog, PickCallback on_answer) override;
    void save_file(const SaveDialog& dialog, PickCallback on_answer) override;

    // Tray
    Result<void> create_tray(TrayOptions options) override;
    bool tray_icon_shown() override;

    // SingleInstance
    Result<bool> acquire_single_instance(const std::filesystem::path& key,
                                         SecondStart on_second_start) override;
    void release_single_instance() override;

    // Opener
    Result<void> open_url(const std::string& url) override;
    void enable_link_handler(LinkOpener open) override;

    // HostFolders
    Result<std::filesystem::path> roaming_data_dir() override;
    Result<std::filesystem::path> local_data_dir() override;
    Result<std::filesystem::path> executable_path() override;
    std::vector<std::string> args() override;

    // KeepAwake
    Result<void> set_keep_awake(bool on) override;

    // Used by the backend's own windows and web views.
    struct Impl;
    Impl& impl() { return *impl_; }

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace zephra_desktop::platform::gtk
