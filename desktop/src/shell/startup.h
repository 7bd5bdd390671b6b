#pragma once
// Bringing the web interface up on every start: the launch splash over the bare main window, then a
// task that takes a usable local pack at once (no network), or fetches the app configuration, has the
// pack prepared and selects again. Every failure asks the user to retry or quit. With a pack in hand,
// activation puts it into the scheme's slot and has the main thread create the main web view.
#include <string>
#include <string_view>

#include "packs/archive.h"
#include "shell/scheme.h"
#include "support/runtime.h"
#include "windows/launch_splash.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::startup {

inline constexpr std::string_view kFirstUseExplanation = "首次使用需要联网下载界面资源；完成后可从本地启动。";
inline constexpr std::string_view kConfigRequestFailed = "无法获取启动配置，请检查网络后重试";
inline constexpr std::string_view kBundleRejected = "该资源此前未通过启动或兼容性检查，可重试或稍后再试";
inline constexpr std::string_view kBundleIncompatible = "当前远程资源不支持桌面端，请联系管理员更新资源包";
inline constexpr std::string_view kStagedPackUnusable = "资源校验失败，请重试";
inline constexpr std::string_view kBundleNotReady = "资源尚未准备好，请重试";
inline constexpr std::string_view kWindowCreationFailed = "无法创建应用窗口，请退出后重新打开。";

// Main thread, last step of set-up: shows the splash over the main window and starts the task.
std::expected<void, std::string> start_launch_sequence(app::App& app, scheme::ResourcePackSlotRef slot,
                                                       const launch_splash::LaunchScreenSettings& settings);

// The start-up task (on the blocking pool); ends by activation or by an exit request.
void remote_startup_task(app::App& app, scheme::ResourcePackSlotRef slot);

// One attempt to get a pack from the service; the failure text otherwise. `retry` clears a rejected
// bundle first when no good, pending or testing one is recorded.
std::expected<archive::PakArchive, std::string> fetch_startup_pack(app::App& app, bool retry);

// Main thread: the first-run dialog; its answer (true: retry) goes over `answer`.
void show_startup_failure_dialog(app::App& app, const std::string& failure, support::Sender<bool> answer);

// Puts the pack into the slot and queues the main web view's creation; a failure ends with code 1.
void activate_pack_and_open_main(app::App& app, scheme::ResourcePackSlotRef slot, archive::PakArchive pack);
// Main thread: creates the main web view at the main page, or shows the error dialog and ends with 1.
void create_main_window(app::App& app);

}  // namespace zephra_desktop::startup
