#pragma once
// desktop_choose_download_directory: the folder picker "选择视频下载位置", then a "{product}下载"
// folder inside the picked location, a write probe, and the folder as the current download folder
// (the former one joins the earlier folders once). Answers the settings object, also on cancel.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/dialogs.h"
#include "support/json.h"
#include "support/program_facts.h"

namespace zephra_desktop::preferences {
class DesktopPreferences;
}

namespace zephra_desktop::downloads {

struct DownloadsDeps;

inline constexpr std::string_view kChooserTitle = "选择视频下载位置";

struct ChooserDeps {
    // Shows the picker and waits: nothing when cancelled, "channel closed" when no answer came.
    std::function<std::expected<std::optional<platform::PickedLocation>, std::string>()> pick_folder;
    preferences::DesktopPreferences* preferences;
    const support::ProgramFacts& facts;  // the product name
    std::function<std::expected<support::json::Json, std::string>()> settings;
};

std::expected<support::json::Json, std::string> choose_download_directory(const ChooserDeps& deps);

// The command body as the program runs it: the platform's picker on the main thread.
std::expected<support::json::Json, std::string> desktop_choose_download_directory(
    const DownloadsDeps& downloads_deps);

}  // namespace zephra_desktop::downloads
