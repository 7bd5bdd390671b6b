#pragma once
// The downloads module on real folders: a data root and a local root in a temporary folder, the
// preferences that keep the download folders, an optional fake volume, and a recorder of the events
// a download sends.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "downloads/directories.h"
#include "downloads/downloader.h"
#include "support/fixed_folders.h"
#include "support/runtime.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"
#include "windows/preferences.h"

namespace zephra_desktop::testing {

struct RecordedEvent {
    std::string name;
    std::string window;  // the window whose page it is for; empty: every page
    downloads::Json payload;
    support::Clock::time_point at;
};

// Keeps every event; waits for one by name and id.
class EventRecorder {
  public:
    // `stamp` gives each event its time; none when absent.
    explicit EventRecorder(std::function<support::Clock::time_point()> stamp = {})
        : stamp_(std::move(stamp)) {}

    downloads::EventSink sink() {
        return [this](const bridge::EventRow& event, const downloads::Json& payload) {
            std::lock_guard lock(mutex_);
            events_.push_back({std::string(event.name), std::string(event.window), payload,
                               stamp_ ? stamp_() : support::Clock::time_point{}});
            changed_.notify_all();
        };
    }

    // The first event named `name` for `id` (waits up to 20 s).
    std::optional<RecordedEvent> wait_for(const std::string& name, const std::string& id,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::optional<RecordedEvent> found;
        changed_.wait_for(lock, limit, [&] {
            for (const auto& event : events_)
                if (event.name == name && event.payload.value("id", "") == id) {
                    found = event;
                    return true;
                }
            return false;
        });
        return found;
    }

    std::vector<RecordedEvent> named(const std::string& name) const {
        std::lock_guard lock(mutex_);
        std::vector<RecordedEvent> out;
        for (const auto& event : events_)
            if (event.name == name)
                out.push_back(event);
        return out;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    std::function<support::Clock::time_point()> stamp_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
};

class FoldersFixture {
  public:
    FoldersFixture()
        : preferences(preferences::PreferencesLocation{data_folders(dir.path() / "data")}),
          facts(test_facts(app_folders(dir.path() / "data", dir.path() / "local"))),
          folders{facts, &preferences, downloads::volume_figures} {}

    std::filesystem::path data() const { return dir.path() / "data"; }
    std::filesystem::path local() const { return dir.path() / "local"; }
    // The default download folder.
    std::filesystem::path downloads() const { return data() / "Velune" / "downloads"; }

    // A volume with `available` bytes free, whatever the folder.
    void fake_volume(std::uint64_t available, std::uint64_t total = 1ull << 40) {
        folders.volume =
            [available,
             total](const std::filesystem::path&) -> std::expected<downloads::VolumeFigures, std::string> {
            return downloads::VolumeFigures{available, available, total};
        };
    }

    TempDir dir;
    preferences::DesktopPreferences preferences;
    // The folders' roots may be changed in place: `folders` reads them from here.
    support::ProgramFacts facts;
    downloads::DirectoryDeps folders;
};

inline std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void put_file(const std::filesystem::path& path, std::string_view text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Bytes that differ at every position of a short period, so a shifted splice shows.
inline std::string pattern(std::size_t size, unsigned seed = 1) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

}  // namespace zephra_desktop::testing
