/*
 * Unit tests for the desktop preferences store. They cover reading and writing the JSON
 * preferences text, loading it from the data root (including a one-time migration from the earlier
 * app's folder) and saving through the lock. They also cover the download-folder and settings
 * logic built on the held value. Most tests build a Roots fixture in a fresh temporary folder, so
 * each starts with no file on disk and default preferences held. Saving goes through lock().save,
 * which writes the file but leaves installing the value to the caller. Download tests set current
 * and previous on the held value and then check candidate order, relative-path resolution and the
 * settings JSON.
 */
#include "windows/preferences.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/fixed_folders.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace zephra_desktop::preferences {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Reads the whole file in binary mode, so byte-for-byte comparisons against serialized text are
// not altered by newline translation.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Creates missing parent folders first, so a test can place a file inside a data root that does
// not exist yet. The temporary ofstream is flushed and closed at the end of the statement.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// A roaming folder holding the program's data root and, beside it, the earlier app's.
struct Roots {
    // Members initialize in declaration order: dir must exist before the two roots and the store
    // are built from it. Both roots are siblings inside the same temporary folder.
    TempDir dir{"velune-prefs"};
    fs::path data_root = dir / "com.velune.desktop";
    fs::path legacy_root = dir / "com.app.capacitor.desktop";
    // Only data_root is handed to the store. The earlier app's folder is never passed in, so
    // migration depends on finding it beside the data root by name, as the test with a differently
    // cased root shows.
    DesktopPreferences preferences{PreferencesLocation{testing::data_folders(data_root)}};
    fs::path file() const { return data_root / "desktop-preferences.json"; }
};

// Each case gives the expected size and position switches. remember_window_layout false turns both
// off unless a specific key says otherwise, and null counts as absent. For example, layout false
// with size true gives size true and position false. Position false with layout null gives size
// true and position false. Unknown keys, even nested ones, are ignored.
TEST(PreferencesReading, AcceptedFiles) {
    struct Case {
        const char* text;
        bool size;
        bool position;
    };
    const Case cases[] = {
        {"{}", true, true},
        {"  {}\r\n\t ", true, true},
        {R"({"remember_window_layout":false})", false, false},
        {R"({"remember_window_layout":false,"remember_window_size":true})", true, false},
        {R"({"remember_window_size":null,"remember_window_layout":false})", false, false},
        {R"({"remember_window_position":false,"remember_window_layout":null})", true, false},
        {R"({"other":[1,{"x":2}],"remember_window_size":false,"current":null})", false, true},
    };
    for (const auto& c : cases) {
        auto value = read_preferences_json(c.text);
        // ASSERT stops at the first refused case, because the checks below would dereference an
        // error value.
        ASSERT_TRUE(value) << c.text << ": " << value.error();
        EXPECT_EQ(value->remember_window_size, c.size) << c.text;
        EXPECT_EQ(value->remember_window_position, c.position) << c.text;
        EXPECT_FALSE(value->current) << c.text;
        EXPECT_TRUE(value->windows.empty()) << c.text;
    }
}

// The label "player" appears twice. The later object wins, so the first one's width of 1 is lost
// and 1440 is kept. Fields may come in any order, unknown keys such as "extra" are skipped, and a
// null monitor reads as nullopt.
TEST(PreferencesReading, FieldsLayoutsAndTheLaterOfARepeatedLabel) {
    auto value = read_preferences_json(R"({"windows":{
        "player":{"width":1,"height":2,"x":3,"y":4,"maximized":false},
        "main":{"maximized":true,"y":-7.25,"x":5,"height":640,"width":960.5,"monitor":"HDMI-1","extra":{}},
        "player":{"width":1440,"height":860,"x":0,"y":0,"monitor":null,"maximized":true}},
        "current":"/media/videos","previous":["/a","/b"]})");
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(value->current, fs::path("/media/videos"));
    EXPECT_EQ(value->previous, (std::vector<fs::path>{"/a", "/b"}));
    // Two layouts, not three: the repeated label collapses into one entry instead of being
    // refused, unlike a repeated top-level or layout field below.
    ASSERT_EQ(value->windows.size(), 2u);
    EXPECT_EQ(value->windows.at("main"), (WindowLayout{960.5, 640, 5, -7.25, "HDMI-1", true}));
    EXPECT_EQ(value->windows.at("player"), (WindowLayout{1440, 860, 0, 0, std::nullopt, true}));
}

// Each refused text must yield an error containing the given fragment plus a position. Layout
// fields, windows and previous do not accept null, unlike the remember switches, which treat null
// as absent.
TEST(PreferencesReading, RefusedFilesNameTheProblem) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"", "EOF while parsing"},
        {R"({"current":"/a")", "EOF while parsing"},
        {"{} x", "trailing characters"},
        {"[]", "invalid type"},
        {R"({"current":"/a","current":"/b"})", "duplicate field `current`"},
        {R"({"windows":{"main":{"width":1,"height":1,"x":0,"y":0}}})", "missing field `maximized`"},
        {R"({"windows":{"main":{"width":null,"height":1,"x":0,"y":0,"maximized":false}}})",
         "invalid type: null"},
        {R"({"windows":{"main":{"width":"1","height":1,"x":0,"y":0,"maximized":false}}})", "invalid type"},
        {R"({"windows":{"main":{"width":1,"width":1,"height":1,"x":0,"y":0,"maximized":false}}})",
         "duplicate field `width`"},
        {R"({"windows":null})", "invalid type: null"},
        {R"({"previous":null})", "invalid type: null"},
        {R"({"previous":["/a",2]})", "invalid type"},
        {R"({"remember_window_size":"yes"})", "invalid type"},
        {R"({"current":5})", "invalid type"},
    };
    for (const auto& c : cases) {
        auto value = read_preferences_json(c.text);
        ASSERT_FALSE(value) << c.text;
        EXPECT_NE(value.error().find(c.error), std::string::npos) << c.text << " -> " << value.error();
        // Every refusal also reports where it happened, so a user can find the damage in a
        // hand-edited file.
        EXPECT_NE(value.error().find(" at line "), std::string::npos) << c.text << " -> " << value.error();
    }
}

// The written form is compact and has a fixed key order. Windows are sorted by label, so "main"
// comes first although it was inserted second. Whole numbers gain ".0", a missing monitor is
// written as null, and remember_window_layout is never written, only the two separate switches.
TEST(PreferencesWriting, CompactFormRoundTripsByteForByte) {
    StoredDesktopPreferences value;
    value.current = "/media/videos";
    value.previous = {"/old/one", "/old/two"};
    value.remember_window_position = false;
    value.windows["player"] = WindowLayout{1440, 860, 0.5, -3, std::nullopt, true};
    value.windows["main"] = WindowLayout{960, 640, 96.25, 0, "HDMI-1", false};
    const std::string expected =
        R"({"current":"/media/videos","previous":["/old/one","/old/two"],"remember_window_size":true,)"
        R"("remember_window_position":false,"windows":{"main":{"width":960.0,"height":640.0,"x":96.25,"y":0.0,)"
        R"("monitor":"HDMI-1","maximized":false},"player":{"width":1440.0,"height":860.0,"x":0.5,"y":-3.0,)"
        R"("monitor":null,"maximized":true}}})";
    auto text = serialize_preferences(value);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, expected);
    // Reading the written text must give back an equal value, so nothing the store holds is lost
    // on a save and reload.
    auto back = read_preferences_json(*text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, value);

    // The defaults as written: no current folder, empty previous list, both switches on and no
    // windows.
    EXPECT_EQ(serialize_preferences(StoredDesktopPreferences{}).value(),
              R"({"current":null,"previous":[],"remember_window_size":true,"remember_window_position":true,)"
              R"("windows":{}})");
}

// An infinite width is written as null and the save still succeeds. Reading it back fails because
// a null layout field is refused, so such a file would be rejected on the next load.
TEST(PreferencesWriting, NonFiniteNumbersBecomeNullAndSuchAFileIsRefused) {
    StoredDesktopPreferences value;
    value.windows["main"] =
        WindowLayout{std::numeric_limits<double>::infinity(), 640, 0, 0, std::nullopt, false};
    auto text = serialize_preferences(value);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(R"("width":null)"), std::string::npos) << *text;
    EXPECT_FALSE(read_preferences_json(*text));
}

// Paths that are not valid UTF-8 cannot be written as JSON text, so serialization fails with a
// fixed message. Both previous and current are checked.
TEST(PreferencesWriting, PathsThatAreNotTextAreRefused) {
    StoredDesktopPreferences value;
    value.previous = {fs::path("/bad/\xff")};
    EXPECT_EQ(serialize_preferences(value).error(), "path contains invalid UTF-8 characters");
    // previous is emptied so the second error can only come from current.
    value.previous.clear();
    value.current = fs::path("/bad/\xc3");
    EXPECT_EQ(serialize_preferences(value).error(), "path contains invalid UTF-8 characters");
}

// With no file in either root, loading succeeds, the defaults stay held, and the data root is not
// even created.
TEST(PreferencesLoading, NoFileKeepsTheDefaultsAndWritesNothing) {
    Roots roots;
    ASSERT_TRUE(load_preferences(roots.preferences));
    EXPECT_EQ(roots.preferences.lock().value(), StoredDesktopPreferences{});
    EXPECT_FALSE(fs::exists(roots.data_root));
}

// The earlier app's file is read once, its unknown key dropped and its layout switch folded into
// both flags. The result is written to the new file in the compact form. No pending file is left
// behind, and the earlier file's bytes are unchanged.
TEST(PreferencesLoading, MigratesTheEarlierAppsFileOnceAndLeavesItAlone) {
    Roots roots;
    const std::string legacy = R"({"current":"/v","remember_window_layout":false,"junk":1})";
    write_text(roots.legacy_root / "desktop-preferences.json", legacy);
    ASSERT_TRUE(load_preferences(roots.preferences));
    auto held = roots.preferences.lock().value();
    EXPECT_EQ(held.current, fs::path("/v"));
    EXPECT_FALSE(held.remember_window_size);
    EXPECT_FALSE(held.remember_window_position);
    EXPECT_EQ(
        read_text(roots.file()),
        R"({"current":"/v","previous":[],"remember_window_size":false,"remember_window_position":false,)"
        R"("windows":{}})");
    EXPECT_FALSE(fs::exists(roots.data_root / "desktop-preferences.pending"));
    EXPECT_EQ(read_text(roots.legacy_root / "desktop-preferences.json"), legacy);

    // The next start reads the new file; the earlier app's file no longer matters.
    write_text(roots.legacy_root / "desktop-preferences.json", R"({"current":"/elsewhere"})");
    DesktopPreferences again{PreferencesLocation{testing::data_folders(roots.data_root)}};
    ASSERT_TRUE(load_preferences(again));
    EXPECT_EQ(again.lock().value().current, fs::path("/v"));
}

// A damaged earlier file fails with the reader's own text, without the "invalid desktop
// preferences: " prefix used for a damaged own file. The data root is not created, so a later
// start can try again.
TEST(PreferencesLoading, ADamagedEarlierFileFailsWithTheBareReaderTextAndWritesNothing) {
    Roots roots;
    write_text(roots.legacy_root / "desktop-preferences.json", "{\"current\":");
    auto loaded = load_preferences(roots.preferences);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("EOF while parsing", 0), 0u) << loaded.error();
    EXPECT_FALSE(fs::exists(roots.data_root));
}

// The data root differs from the expected name only in letter case, yet no migration happens: the
// sibling lookup compares the name exactly.
TEST(PreferencesLoading, ANoMigrationWhenTheDataRootHasAnotherName) {
    TempDir dir;
    write_text(dir / "com.app.capacitor.desktop" / "desktop-preferences.json", R"({"current":"/v"})");
    DesktopPreferences preferences{PreferencesLocation{testing::data_folders(dir / "Com.Velune.Desktop")}};
    ASSERT_TRUE(load_preferences(preferences));
    EXPECT_FALSE(preferences.lock().value().current);
}

// A folder in place of the new file is reported with the operating system's text. The earlier
// app's file is not migrated over it, so current stays empty.
TEST(PreferencesLoading, AFolderInPlaceOfTheFileFailsWithTheSystemsText) {
    Roots roots;
    fs::create_directories(roots.file());
    write_text(roots.legacy_root / "desktop-preferences.json", R"({"current":"/v"})");
    auto loaded = load_preferences(roots.preferences);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().find("os error"), std::string::npos) << loaded.error();
    EXPECT_FALSE(roots.preferences.lock().value().current);
}

// A damaged own file makes loading fail with a prefixed message while the defaults stay held. The
// first save moves the damaged file aside under an "invalid-" name rather than writing over it.
TEST(PreferencesLoading, ADamagedFileKeepsDefaultsAndIsMovedAsideBeforeTheFirstSave) {
    Roots roots;
    const std::string damaged = R"({"current":"/chosen","previous":["/a"],"remember_window_size":tru)";
    write_text(roots.file(), damaged);
    auto loaded = load_preferences(roots.preferences);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().rfind("invalid desktop preferences: ", 0), 0u) << loaded.error();
    EXPECT_EQ(roots.preferences.lock().value(), StoredDesktopPreferences{});

    StoredDesktopPreferences next;
    next.remember_window_size = false;
    {
        auto locked = roots.preferences.lock();
        ASSERT_TRUE(locked.save(next));
        ASSERT_TRUE(locked.save(next));  // only the first save moves a file aside
    }
    // The second save replaced the file normally; the bytes match the serialized value.
    EXPECT_EQ(read_text(roots.file()), serialize_preferences(next).value());
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(roots.data_root)) {
        if (entry.path().filename().string().starts_with("desktop-preferences.invalid-")) {
            aside.push_back(entry.path());
        }
    }
    // Exactly one aside file, with a .json extension and the damaged bytes intact, which shows the
    // second save did not move the freshly written file.
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(aside[0].extension(), ".json");
    EXPECT_EQ(read_text(aside[0]), damaged);
}

// Collects entries whose names carry the aside prefix. directory_iterator order is unspecified, so
// callers only rely on the count or on a single entry.
std::vector<fs::path> set_aside_files(const fs::path& folder) {
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("desktop-preferences.invalid-"))
            aside.push_back(entry.path());
    }
    return aside;
}

// A file that exists but cannot be read (a folder, a FIFO, a sparse file of 100 GB) leaves the
// defaults, the program goes on, and the first save moves it aside instead of saving over it.
TEST(PreferencesLoading, AnUnreadableFileKeepsDefaultsAndIsMovedAsideBeforeTheFirstSave) {
    // Each kind runs in its own fresh Roots, so aside files from one kind cannot be counted in
    // another.
    enum class Kind { Folder, Fifo, Sparse };
    for (Kind kind : {Kind::Folder, Kind::Fifo, Kind::Sparse}) {
        Roots roots;
        fs::create_directories(roots.data_root);
        switch (kind) {
            case Kind::Folder:
                fs::create_directories(roots.file() / "inside");
                break;
            case Kind::Fifo:
                // A FIFO with no writer: the test passes only if loading returns an error instead
                // of waiting on it.
                ASSERT_EQ(::mkfifo(roots.file().c_str(), 0600), 0);
                break;
            case Kind::Sparse: {
                int fd = ::open(roots.file().c_str(), O_CREAT | O_WRONLY, 0600);
                ASSERT_GE(fd, 0);
                // Truncating to 100 GB gives a sparse file with a huge reported size but almost no
                // disk use. It is refused as invalid preferences, not as a system error.
                ASSERT_EQ(::ftruncate(fd, 100'000'000'000LL), 0);
                ::close(fd);
                break;
            }
        }
        auto loaded = load_preferences(roots.preferences);
        ASSERT_FALSE(loaded);
        // Only the folder case surfaces the raw system text; the FIFO and sparse cases get the
        // invalid-preferences prefix.
        if (kind == Kind::Folder)
            EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
        else
            EXPECT_EQ(loaded.error().rfind("invalid desktop preferences: ", 0), 0u) << loaded.error();
        EXPECT_EQ(roots.preferences.lock().value(), StoredDesktopPreferences{});

        StoredDesktopPreferences next;
        next.current = "/chosen";
        ASSERT_TRUE(roots.preferences.lock().save(next));
        EXPECT_EQ(read_text(roots.file()), serialize_preferences(next).value());
        auto aside = set_aside_files(roots.data_root);
        ASSERT_EQ(aside.size(), 1u) << static_cast<int>(kind);
        // lstat checks the aside entry itself. It is still a folder, still a FIFO, or still 100 GB
        // in size, so the save moved the original entry rather than copying or reading it.
        struct stat info {};
        ASSERT_EQ(::lstat(aside[0].c_str(), &info), 0);
        if (kind == Kind::Folder) {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        } else if (kind == Kind::Fifo) {
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        } else {
            EXPECT_EQ(info.st_size, 100'000'000'000LL);
        }
    }
}

// Starting from a valid "{}" file, a save replaces its contents with the serialized value and
// leaves no pending file.
TEST(PreferencesSaving, ReplacesTheFileAndLeavesNoPendingFile) {
    Roots roots;
    write_text(roots.file(), "{}");
    ASSERT_TRUE(load_preferences(roots.preferences));
    StoredDesktopPreferences next;
    next.current = "/v";
    ASSERT_TRUE(roots.preferences.lock().save(next));
    EXPECT_EQ(read_text(roots.file()), serialize_preferences(next).value());
    EXPECT_FALSE(fs::exists(roots.data_root / "desktop-preferences.pending"));
    // Saving does not install the value: the caller does after success.
    EXPECT_FALSE(roots.preferences.lock().value().current);
}

// A plain file where a parent folder must go makes the save fail with the system's text instead of
// writing elsewhere.
TEST(PreferencesSaving, FailsWithTheSystemsTextWhenTheFolderCannotBeMade) {
    TempDir dir;
    write_text(dir / "blocker", "file where a folder is expected");
    DesktopPreferences preferences{
        PreferencesLocation{testing::data_folders(dir / "blocker" / "com.velune.desktop")}};
    auto saved = preferences.lock().save(StoredDesktopPreferences{});
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().find("os error"), std::string::npos) << saved.error();

    // When the data folder itself is unknown, both save and load return that error text unchanged.
    DesktopPreferences unknown{
        PreferencesLocation{testing::data_folders(std::unexpected(std::string("no data folder")))}};
    EXPECT_EQ(unknown.lock().save(StoredDesktopPreferences{}).error(), "no data folder");
    EXPECT_EQ(load_preferences(unknown).error(), "no data folder");
}

// Candidates come in this order: current (or the default when unset), then previous in order, then
// the default if not yet listed, then the earlier app's downloads folder. Duplicates are dropped.
// "/media/a/" matches "/media/a" and "/media//a" matches too, with the first spelling kept, while
// letter case makes paths differ. When the default sits in previous, it stays at that position and
// is not repeated.
TEST(DownloadCandidates, OrderAndDeduplication) {
    Roots roots;
    const fs::path def = roots.data_root / "Velune" / "downloads";
    const fs::path legacy = roots.legacy_root / "Velune" / "downloads";
    const fs::path a = "/media/a", b = "/media/b";
    struct Case {
        const char* name;
        std::optional<fs::path> current;
        std::vector<fs::path> previous;
        std::vector<fs::path> expected;
    };
    const Case cases[] = {
        {"nothing chosen", std::nullopt, {}, {def, legacy}},
        {"chosen is the default", def, {b}, {def, b, legacy}},
        {"chosen also earlier", a, {b, fs::path("/media/a/")}, {a, b, def, legacy}},
        {"earlier equals the default", a, {def, b}, {a, def, b, legacy}},
        {"equal with other separators", fs::path("/media//a"), {a}, {fs::path("/media//a"), def, legacy}},
        {"letter case counts",
         fs::path("/Media/A"),
         {fs::path("/media/a")},
         {"/Media/A", "/media/a", def, legacy}},
    };
    for (const auto& c : cases) {
        {
            auto locked = roots.preferences.lock();
            locked.value().current = c.current;
            locked.value().previous = c.previous;
        }
        auto list = download_directory_candidates(roots.preferences);
        ASSERT_TRUE(list) << c.name;
        EXPECT_EQ(*list, c.expected) << c.name;
    }
    // Listing candidates never creates the default folder.
    EXPECT_FALSE(fs::exists(def));
}

TEST(DownloadCandidates, FoldersThatAreNotAbsoluteInTheFileAreNotUsed) {
    // A damaged or hand-edited file: a folder that is not absolute would put the downloads (and
    // what stop deletes) wherever the program happens to run.
    const char* files[] = {
        R"({"current":""})",
        R"({"current":"relative/folder"})",
        R"({"current":".","previous":["","rel"]})",
    };
    // Each file loads successfully, but entries that are not absolute are dropped. The default
    // then comes first, and relative paths resolve under it; for example "downloads/E/x.mp4" gives
    // the default folder plus E/x.mp4.
    for (const char* text : files) {
        SCOPED_TRACE(text);
        Roots roots;
        const fs::path def = roots.data_root / "Velune" / "downloads";
        write_text(roots.file(), text);
        ASSERT_TRUE(load_preferences(roots.preferences));
        auto list = download_directory_candidates(roots.preferences);
        ASSERT_TRUE(list);
        EXPECT_EQ(list->front(), def);
        for (const auto& folder : *list)
            EXPECT_TRUE(folder.is_absolute()) << folder;
        EXPECT_EQ(resolve_download_relative_path(roots.preferences, "downloads/E/x.mp4").value(),
                  def / "E" / "x.mp4");
    }
}

// A data root not named like the program's own gets no earlier-app folder, so the default is the
// only candidate.
TEST(DownloadCandidates, NoLegacyFolderForAnotherDataRootName) {
    TempDir dir;
    DesktopPreferences preferences{PreferencesLocation{testing::data_folders(dir / "elsewhere")}};
    auto list = download_directory_candidates(preferences);
    ASSERT_TRUE(list);
    EXPECT_EQ(*list, std::vector<fs::path>{dir / "elsewhere" / "Velune" / "downloads"});
}

// An unknown data folder fails candidates, path resolution and settings alike, each passing the
// same text through.
TEST(DownloadCandidates, AnUnknownDataRootFailsEveryUserWithItsText) {
    DesktopPreferences preferences{
        PreferencesLocation{testing::data_folders(std::unexpected(std::string("no data folder")))}};
    EXPECT_EQ(download_directory_candidates(preferences).error(), "no data folder");
    EXPECT_EQ(resolve_download_relative_path(preferences, "downloads/E").error(), "no data folder");
    const auto facts = testing::test_facts({});
    EXPECT_EQ(desktop_settings(preferences, SettingsDeps{facts, 1, nullptr}).error(), "no data folder");
}

// The "downloads" prefix must match exactly and case-sensitively as a whole first component. The
// next component picks the first candidate in which it already exists, file or folder. E exists in
// both earlier and the default, so earlier wins by order. G exists only as a file in the default.
// Z exists nowhere, so the first candidate, chosen, is used even though that folder is absent.
TEST(DownloadRelativePaths, LandInTheFirstCandidateHoldingTheFirstComponent) {
    Roots roots;
    const fs::path chosen = roots.dir / "chosen";
    const fs::path earlier = roots.dir / "earlier";
    const fs::path def = roots.data_root / "Velune" / "downloads";
    {
        auto locked = roots.preferences.lock();
        locked.value().current = chosen;
        locked.value().previous = {earlier};
    }
    write_text(earlier / "E" / "x.mp4", "x");
    write_text(def / "E" / "y.mp4", "y");
    write_text(def / "G", "a file counts too");
    struct Case {
        const char* relative;
        std::expected<fs::path, std::string> expected;
    };
    const Case cases[] = {
        {"downloads", chosen},
        {"downloads/", chosen},
        {"downloads/E/F.mp4", earlier / "E" / "F.mp4"},
        {"downloads/G/H", def / "G" / "H"},
        {"downloads/Z/F.mp4", chosen / "Z" / "F.mp4"},
        {"Downloads/E", std::unexpected(std::string("prefix not found"))},
        {"media/E", std::unexpected(std::string("prefix not found"))},
        {"downloadsX/E", std::unexpected(std::string("prefix not found"))},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolve_download_relative_path(roots.preferences, c.relative), c.expected) << c.relative;
    }
}

// The resource state decides version, mode and pending version. With neither of the first two
// fields set, or with an error, the version is a dash and the mode is remote-required. Otherwise
// the mode is cached and the first field wins over the second, kept as written with its leading
// space. The third field shows as pendingVersion.
TEST(DesktopSettings, ReportsTheResourceStateSwitchesAndDownloadFolder) {
    Roots roots;
    struct Case {
        const char* name;
        std::expected<ResourceVersions, std::string> state;
        nlohmann::json version;
        const char* mode;
        nlohmann::json pending;
    };
    const Case cases[] = {
        {"no pack", ResourceVersions{}, "\u2014", "remote-required", nullptr},
        {"unreadable state", std::unexpected(std::string("bad state")), "\u2014", "remote-required", nullptr},
        {"testing only", ResourceVersions{std::nullopt, "2.0.0", "3.0.0"}, "2.0.0", "cached", "3.0.0"},
        {"good and testing", ResourceVersions{" 1.0.0", "2.0.0", std::nullopt}, " 1.0.0", "cached", nullptr},
    };
    // Here size is off and position is on, and the reported layout switch is false.
    roots.preferences.lock().value().remember_window_size = false;
    const fs::path def = roots.data_root / "Velune" / "downloads";
    const auto facts = testing::test_facts({});  // version 1.0.0, bundle id com.velune.desktop
    for (const auto& c : cases) {
        SettingsDeps sources{facts, 1, [&] { return c.state; }};
        auto settings = desktop_settings(roots.preferences, sources);
        ASSERT_TRUE(settings) << c.name << ": " << settings.error();
        // Free space depends on the machine, so it is only checked as a positive unsigned number
        // and then erased before comparison.
        ASSERT_TRUE((*settings)["availableBytes"].is_number_unsigned()) << c.name;
        EXPECT_GT((*settings)["availableBytes"].get<std::uint64_t>(), 0u) << c.name;
        settings->erase("availableBytes");
        nlohmann::json expected = {
            {"architecture", "x86_64"},
            {"bundleId", "com.velune.desktop"},
            {"downloadDirectory", def.string()},
            {"pendingVersion", c.pending},
            {"platform", "windows"},
            {"rememberWindowLayout", false},
            {"rememberWindowPosition", true},
            {"rememberWindowSize", false},
            {"resourceMode", c.mode},
            {"resourceVersion", c.version},
            {"sdkBuild", 1},
            {"sdkVersion", "0.1.0"},
            {"version", "1.0.0"},
        };
        // Both objects are nlohmann::json objects, which keep keys sorted, so comparing dumps
        // checks values without depending on insertion order.
        EXPECT_EQ(settings->dump(), expected.dump()) << c.name;
        // Building the settings creates the download folder it reports.
        EXPECT_TRUE(fs::is_directory(def)) << c.name;
    }
}

// A chosen folder several levels deep is created by the settings call. A path that is not valid
// UTF-8 cannot be reported and fails. A file blocking the folder's creation fails with the
// system's text.
TEST(DesktopSettings, RecreatesADeletedFolderAndFailsWhenItCannotBeMade) {
    Roots roots;
    const auto facts = testing::test_facts({});
    SettingsDeps sources{facts, 1, nullptr};
    const fs::path chosen = roots.dir / "chosen" / "deep";
    roots.preferences.lock().value().current = chosen;
    auto settings = desktop_settings(roots.preferences, sources);
    ASSERT_TRUE(settings) << settings.error();
    EXPECT_EQ((*settings)["downloadDirectory"], chosen.string());
    EXPECT_TRUE(fs::is_directory(chosen));

    roots.preferences.lock().value().current = roots.dir / "not\xfftext";
    EXPECT_EQ(desktop_settings(roots.preferences, sources).error(), "path contains invalid UTF-8 characters");

    write_text(roots.dir / "blocker", "x");
    roots.preferences.lock().value().current = roots.dir / "blocker" / "videos";
    auto failed = desktop_settings(roots.preferences, sources);
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find("os error"), std::string::npos) << failed.error();
}

}  // namespace
}  // namespace zephra_desktop::preferences
