#pragma once
// The pages' commands and events, in the contract's order, written out once for every test that
// holds the program to them.
#include <string>
#include <vector>

namespace zephra_desktop::testing {

inline const std::vector<std::string> kContractCommands{
    "desktop_confirm_resource_ready",     "desktop_settings",
    "desktop_set_remember_window_layout", "desktop_choose_download_directory",
    "desktop_export_diagnostics",         "desktop_plugin_call",
    "desktop_control_main_window",        "desktop_control_player_window",
    "desktop_current_window_maximized",   "desktop_prewarm_player_window",
    "desktop_open_player_window",         "desktop_player_active",
    "desktop_focus_player_window",        "desktop_player_ready",
    "desktop_player_fullscreen_state",    "desktop_toggle_player_fullscreen",
    "desktop_set_player_fullscreen",      "desktop_return_to_main_window",
    "desktop_open_main_downloads",        "desktop_runtime_info",
    "desktop_report_boot_failure"};

inline const std::vector<std::string> kContractEvents{"desktop-player-fullscreen-changed",
                                                      "desktop-player-active-changed",
                                                      "desktop-player-open",
                                                      "desktop-player-hide",
                                                      "desktop-main-open-downloads",
                                                      "desktop-main-open-home",
                                                      "desktop-fullscreen-escape",
                                                      "capacitor:CapacitorDownloader:downloadProgress",
                                                      "capacitor:CapacitorDownloader:downloadCompleted",
                                                      "capacitor:CapacitorDownloader:downloadFailed"};

}  // namespace zephra_desktop::testing
