/*
 * Tests choose_download_directory, which shows a folder picker, creates a "Quillo下载" subfolder in
 * the picked folder, makes it the current download folder in the shared preferences, keeps a list
 * of earlier folders, and writes the preferences file. The fixture scripts the picker's answers in
 * a queue and builds the dependencies from that queue, the preferences, the facts and a settings
 * callback. A cancel answers the settings unchanged. A closed channel, a URL with no path, an
 * unusable folder or an unwritable preferences file each answer an error and leave the stored
 * preferences as they were.
 */
#include "downloads/chooser.h"

#include <gtest/gtest.h>

#include <deque>

#include "support/downloads_fixture.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using Picked = std::optional<platform::PickedLocation>;

// Each test gets its own folders fixture, so the preferences and answers queue start empty.
class Chooser : public ::testing::Test, public testing::FoldersFixture {
  protected:
    // Scripted answers of the picker: a folder, a cancel (nullopt), or no answer at all.
    void pick(const fs::path& folder) {
        // The URL and the path name the same folder, as a picker answer for a local folder would.
        answers.push_back(Picked(platform::PickedLocation{"file://" + folder.string(), folder}));
    }

    // Each call consumes at most one scripted answer and counts one dialog; the settings callback
    // answers the first download directory candidate, which without a stored choice is the default
    // downloads folder.
    std::expected<Json, std::string> choose() {
        // The product name "Quillo" comes from the facts.
        const ChooserDeps deps{[this]() -> std::expected<Picked, std::string> {
                                   ++dialogs;
                                   // An empty queue stands for a picker whose reply channel
                                   // closed, so a choose() with no scripted answer fails with that
                                   // text.
                                   if (answers.empty())
                                       return std::unexpected(std::string("channel closed"));
                                   auto answer = answers.front();
                                   answers.pop_front();
                                   return answer;
                               },
                               &preferences, facts,
                               [this]() -> std::expected<Json, std::string> {
                                   auto candidates = preferences::download_directory_candidates(preferences);
                                   if (!candidates)
                                       return std::unexpected(candidates.error());
                                   return Json{{"downloadDirectory", candidates->front().string()}};
                               }};
        return choose_download_directory(deps);
    }

    // Returns a copy, so each call reads the preferences as they are at that moment.
    preferences::StoredDesktopPreferences stored() { return preferences.lock().value(); }

    std::deque<Picked> answers;
    int dialogs = 0;
};

TEST_F(Chooser, ABThenAAgain) {
    const fs::path a = dir.path() / "A";
    const fs::path b = dir.path() / "B";
    fs::create_directories(a);
    fs::create_directories(b);
    struct Step {
        fs::path picked;
        fs::path current;
        std::vector<fs::path> previous;
    };
    // Trace: picking A replaces the default folder, which never joins the earlier list. Picking B
    // appends the former current A/Quillo下载. Picking A again appends the former current
    // B/Quillo下载, and A/Quillo下载 stays listed once, so the current folder may also appear among
    // the earlier ones.
    const Step steps[] = {
        {a, a / "Quillo下载", {}},  // the default folder was in use: nothing joins the earlier ones
        {b, b / "Quillo下载", {a / "Quillo下载"}},
        {a, a / "Quillo下载", {a / "Quillo下载", b / "Quillo下载"}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.picked.string());
        pick(step.picked);
        auto settings = choose();
        ASSERT_TRUE(settings) << settings.error();
        EXPECT_EQ(settings->at("downloadDirectory"), step.current.string());
        EXPECT_EQ(stored().current, step.current);
        EXPECT_EQ(stored().previous, step.previous);
        EXPECT_TRUE(fs::is_directory(step.current));
        // The write probe is gone again.
        EXPECT_EQ(std::distance(fs::directory_iterator(step.current), fs::directory_iterator()), 0);
        // The file on disk says the same as memory.
        auto text = testing::file_text(data() / "desktop-preferences.json");
        auto read = preferences::read_preferences_json(text);
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(*read, stored());
    }
}

TEST_F(Chooser, PickingTheSubFolderAgainNestsAnother) {
    const fs::path a = dir.path() / "A" / "Quillo下载";
    fs::create_directories(a);
    pick(a);
    // The subfolder is appended even when the picked folder already carries that name, giving
    // A/Quillo下载/Quillo下载.
    choose().value();
    EXPECT_EQ(stored().current, a / "Quillo下载");
}

TEST_F(Chooser, CancelAndAClosedChannel) {
    // nullopt is a cancel: the settings come back with the default folder and no preferences file
    // is written.
    answers.push_back(std::nullopt);
    auto settings = choose();
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->at("downloadDirectory"), downloads().string());
    EXPECT_FALSE(fs::exists(data() / "desktop-preferences.json"));
    // The queue is now empty, so this call sees a closed channel.
    EXPECT_EQ(choose().error(), "channel closed");
    // A location with no local path is refused before any folder is created.
    answers.push_back(Picked(platform::PickedLocation{"smb://share/x", std::nullopt}));
    EXPECT_EQ(choose().error(), "URL is not a valid path");
    EXPECT_EQ(stored(), preferences::StoredDesktopPreferences{});
}

TEST_F(Chooser, UnusableLocationsLeaveThePreferences) {
    testing::put_file(dir.path() / "file", "x");
    pick(dir.path() / "file");
    // A regular file as the pick makes creating the subfolder fail, and the OS error text is
    // passed through.
    EXPECT_EQ(choose().error(), "无法创建下载目录：Not a directory (os error 20)");
    EXPECT_EQ(stored(), preferences::StoredDesktopPreferences{});

    // The preferences file cannot be written (a folder sits at its place): nothing changes in memory.
    fs::create_directories(data() / "desktop-preferences.json");
    const fs::path a = dir.path() / "A";
    fs::create_directories(a);
    pick(a);
    // The failed write leaves stored() at its default, so memory never holds a choice the file
    // lacks.
    EXPECT_FALSE(choose());
    EXPECT_EQ(stored(), preferences::StoredDesktopPreferences{});
}

}  // namespace
}  // namespace zephra_desktop::downloads
