/*
 * Checks how the persisted network state is parsed, written, loaded and saved.
 * parse_persisted_state and serialize_persisted_state convert between JSON text and
 * PersistedState. ensure_network_state_loaded fills a NetworkState from the state file under the
 * data folder. save_persisted_state writes that file back, and read_cached_app_config, which takes
 * only the deps, reports the cached config. Each test makes its own TempDir and points the test
 * facts at its "data" subfolder, so no test sees another's files. A missing, foreign, damaged,
 * irregular or oversized file loads as the bundle defaults, and only an unresolvable data folder
 * is reported as an error.
 */
#include "network/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/bounded_read.h"
#include "support/fixed_folders.h"
#include "support/temp_dir.h"
#include "support/test_facts.h"

namespace zephra_desktop::network {
namespace {

namespace fs = std::filesystem;
namespace json = support::json;
using testing::TempDir;

// Builds test facts whose data folders resolve inside dir/data, which is where the tests below
// build the state file's path by hand.
support::ProgramFacts facts_in(const TempDir& dir) {
    return testing::test_facts(testing::data_folders(dir.path() / "data"));
}

// Creates any missing parent folders first, so a test can place a file where the program looks for
// it; binary mode writes the bytes exactly as given.
void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the marker "<missing>" when read_file fails, so a comparison with expected content fails
// with a readable value instead of dereferencing an empty result.
std::string read(const fs::path& path) {
    auto bytes = support::read_file(path);
    return bytes ? std::string(support::as_text(*bytes)) : std::string("<missing>");
}

// A complete record already in the writer's key order and number format, so parsing it and writing
// it again must give back exactly these bytes; its bundle id is the one the test facts carry,
// which lets the load tests accept it.
constexpr std::string_view kFullFile =
    R"({"bundleId":"com.velune.desktop","authorizationToken":"tok","deviceId":"0123456789abcdef0123456789abcdef",)"
    R"("selectedEndpoint":"https://a.example","selectedAtMs":1700000000000,"refreshIntervalMs":90000000,)"
    R"("endpoints":["https://a.example","https://b.example"],"cachedAppConfig":{"a":[1,2.5,"x\n"],"b":null,"z":true}})";

TEST(PersistedStateFile, RoundTripsByteForByteInDeclaredKeyOrder) {
    auto parsed = parse_persisted_state(kFullFile);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    EXPECT_EQ(parsed->endpoints.size(), 2u);
    EXPECT_EQ(parsed->refreshIntervalMs, 90'000'000u);
    // Byte equality shows the writer keeps the declared key order, writes 2.5 and the escaped
    // newline as they were parsed, and keeps the null and true values in the cached config.
    EXPECT_EQ(serialize_persisted_state(*parsed), kFullFile);

    // Keys in any order, blanks and unknown members are read; the write puts the order back.
    auto shuffled = parse_persisted_state(
        R"( { "endpoints" : [ ], "extra": 1, "refreshIntervalMs":5, "selectedAtMs":0, "selectedEndpoint":"",)"
        R"( "deviceId":"d", "authorizationToken":"", "bundleId":"b", "cachedAppConfig": {"z":1,"a":2} } )");
    ASSERT_TRUE(shuffled.has_value()) << shuffled.error();
    // The unknown "extra" member is dropped, and the cached config comes out with "a" before "z"
    // although it was read as "z" first, while the top-level members follow the declared order.
    EXPECT_EQ(
        serialize_persisted_state(*shuffled),
        R"({"bundleId":"b","authorizationToken":"","deviceId":"d","selectedEndpoint":"","selectedAtMs":0,)"
        R"("refreshIntervalMs":5,"endpoints":[],"cachedAppConfig":{"a":2,"z":1}})");
}

// Texts that the JSON writer escapes or replaces are written as it writes them, and read back.
TEST(PersistedStateFile, TextsAreEscapedAsTheJsonWriterDoes) {
    // The expected text is built with an OrderedJson in the declared key order and dumped by the
    // library writer, so any difference in escaping between serialize_persisted_state and
    // json::dump shows as a mismatch.
    PersistedState state;
    state.bundleId = "com.velune.desktop";
    // Quote, backslash, tab and the bytes 0x01 and 0x7f go through the writer's escaping of
    // special and control characters.
    state.authorizationToken =
        "a\"b\\c\td\x01"
        "e\x7f";
    state.deviceId = "\xe8\xae\xbe\xe5\xa4\x87";        // UTF-8
    state.selectedEndpoint = "https://a.example/\xff";  // not UTF-8: replaced, as the writer does
    // UINT64_MAX checks that the timestamp keeps its full unsigned 64-bit range through writing
    // and reading.
    state.selectedAtMs = UINT64_MAX;
    state.endpoints = {"https://a.example/\n", "x"};
    state.cachedAppConfig = json::Json{{"k", "\"v\""}};

    json::OrderedJson expected = json::OrderedJson::object();
    expected["bundleId"] = state.bundleId;
    expected["authorizationToken"] = state.authorizationToken;
    expected["deviceId"] = state.deviceId;
    expected["selectedEndpoint"] = state.selectedEndpoint;
    expected["selectedAtMs"] = state.selectedAtMs;
    // refreshIntervalMs stays at the PersistedState default on both sides, so that default must
    // also be written the same way.
    expected["refreshIntervalMs"] = state.refreshIntervalMs;
    expected["endpoints"] = state.endpoints;
    // cachedAppConfig holds a plain Json, so it is converted to OrderedJson before it is placed in
    // the expected object.
    expected["cachedAppConfig"] = json::OrderedJson(*state.cachedAppConfig);
    const std::string written = serialize_persisted_state(state);
    EXPECT_EQ(written, json::dump(expected));

    auto read_back = parse_persisted_state(written);
    ASSERT_TRUE(read_back.has_value()) << read_back.error();
    // The byte that is not UTF-8 comes back as the replacement the writer put in its place, so the
    // expectation is changed to that before the whole record is compared.
    state.selectedEndpoint = "https://a.example/\xef\xbf\xbd";
    EXPECT_EQ(*read_back, state);
}

TEST(PersistedStateFile, ReadsAbsentOptionalMembersAndRefusesDamage) {
    constexpr std::string_view kRest =
        R"("authorizationToken":"","deviceId":"","selectedEndpoint":"","selectedAtMs":0,"refreshIntervalMs":0,"endpoints":[])";
    auto no_bundle = parse_persisted_state("{" + std::string(kRest) + "}");
    ASSERT_TRUE(no_bundle.has_value());
    // bundleId is optional: a record without it reads as an empty string rather than being
    // refused.
    EXPECT_EQ(no_bundle->bundleId, "");
    EXPECT_FALSE(no_bundle->cachedAppConfig.has_value());
    auto null_config = parse_persisted_state("{" + std::string(kRest) + R"(,"cachedAppConfig":null})");
    ASSERT_TRUE(null_config.has_value());
    EXPECT_FALSE(null_config->cachedAppConfig.has_value());
    // An explicit null reads as no config and is written back as null.
    EXPECT_TRUE(serialize_persisted_state(*null_config).ends_with(R"("cachedAppConfig":null})"));

    // Each text breaks one rule: deviceId absent, deviceId given twice, a negative timestamp, a
    // fractional timestamp, a non-string endpoint, text after the object, and an array at the top
    // level.
    for (
        std::string_view damaged : {
            R"({"authorizationToken":"","selectedEndpoint":"","selectedAtMs":0,"refreshIntervalMs":0,"endpoints":[]})",
            R"({"authorizationToken":"","deviceId":"","deviceId":"","selectedEndpoint":"","selectedAtMs":0,"refreshIntervalMs":0,"endpoints":[]})",
            R"({"authorizationToken":"","deviceId":"","selectedEndpoint":"","selectedAtMs":-1,"refreshIntervalMs":0,"endpoints":[]})",
            R"({"authorizationToken":"","deviceId":"","selectedEndpoint":"","selectedAtMs":1.5,"refreshIntervalMs":0,"endpoints":[]})",
            R"({"authorizationToken":"","deviceId":"","selectedEndpoint":"","selectedAtMs":0,"refreshIntervalMs":0,"endpoints":[1]})",
            R"({"authorizationToken":"","deviceId":"","selectedEndpoint":"","selectedAtMs":0,"refreshIntervalMs":0,"endpoints":[]} x)",
            "[]",
        }) {
        EXPECT_FALSE(parse_persisted_state(damaged).has_value()) << damaged;
    }
}

TEST(NetworkStateLoad, LoadsOnceAndTiesTheRecordToTheBundle) {
    TempDir dir;
    const auto facts = facts_in(dir);
    const NetworkDeps app{facts};
    // The state file sits at a fixed place below the data folder.
    const fs::path file = dir.path() / "data" / "Velune" / "desktop-network-state.json";
    write(file, kFullFile);
    NetworkState state;
    ASSERT_TRUE(ensure_network_state_loaded(app, state).has_value());
    EXPECT_TRUE(state.loaded);
    EXPECT_EQ(state.state.authorizationToken, "tok");
    EXPECT_EQ(state.state.refreshIntervalMs, 90'000'000u);

    // Later changes on disk are not read again.
    write(file, "garbage");
    // The file now holds garbage and memory holds a new token: a second read would have reset the
    // state to the defaults, so the kept token shows that loaded stops any reread.
    state.state.authorizationToken = "in memory";
    ASSERT_TRUE(ensure_network_state_loaded(app, state).has_value());
    EXPECT_EQ(state.state.authorizationToken, "in memory");
}

TEST(NetworkStateLoad, FallsBackToTheBundleDefaultsForForeignMissingOrDamagedFiles) {
    struct Case {
        std::string name;
        std::optional<std::string> content;
    };
    // Each variant changes kFullFile in one spot: 18 is the length of the bundle id being
    // replaced, 10 the length of the quoted key "deviceId", and 8 the digit count of the interval
    // 90000000.
    std::string foreign(kFullFile);
    foreign.replace(foreign.find("com.velune.desktop"), 18, "com.other.app");
    std::string no_device(kFullFile);
    no_device.replace(no_device.find(R"("deviceId")"), 10, R"("deviceIdX")");
    std::string zero_interval(kFullFile);
    zero_interval.replace(zero_interval.find("90000000"), 8, "0");
    for (
        const Case& c :
        {Case{"missing", std::nullopt}, Case{"foreign bundle", foreign}, Case{"missing deviceId", no_device},
         Case{"not JSON", std::string("{")},
         Case{
             "no bundleId",
             std::string(
                 R"({"authorizationToken":"t","deviceId":"d","selectedEndpoint":"e","selectedAtMs":1,"refreshIntervalMs":7,"endpoints":["e"]})")}}) {
        // A fresh folder for each case, so no file is left over from the previous one.
        TempDir dir;
        const auto facts = facts_in(dir);
        const NetworkDeps app{facts};
        if (c.content) {
            write(dir.path() / "data" / "Velune" / "desktop-network-state.json", *c.content);
        }
        NetworkState state;
        ASSERT_TRUE(ensure_network_state_loaded(app, state).has_value()) << c.name;
        PersistedState expected;
        expected.bundleId = "com.velune.desktop";
        // 86,400,000 ms is 24 × 3600 × 1000, one day: the interval the defaults carry.
        expected.refreshIntervalMs = 86'400'000;
        EXPECT_EQ(state.state, expected) << c.name;
        EXPECT_TRUE(state.loaded);
        // None of these files gives a usable config for this bundle, so the cached config reads as
        // absent as well.
        EXPECT_FALSE(read_cached_app_config(app).has_value()) << c.name;
    }
    TempDir dir;
    const auto facts = facts_in(dir);
    const NetworkDeps app{facts};
    // A zero interval does not reject the record: the token and the other members are kept, and
    // only the interval becomes the one-day default.
    write(dir.path() / "data" / "Velune" / "desktop-network-state.json", zero_interval);
    NetworkState state;
    ASSERT_TRUE(ensure_network_state_loaded(app, state).has_value());
    EXPECT_EQ(state.state.refreshIntervalMs, 86'400'000u);
    EXPECT_EQ(state.state.authorizationToken, "tok");
}

// A FIFO or a sparse file of 100 GB in place of the file counts as a damaged file: the defaults,
// without hanging in open() or running out of memory.
TEST(NetworkStateLoad, IrregularOrOversizedFilesGiveTheDefaults) {
    // A named pipe blocks a plain open until a writer appears; the sparse file reports a size of
    // 100 GB while holding no data.
    for (bool fifo : {true, false}) {
        TempDir dir;
        const auto facts = facts_in(dir);
        const NetworkDeps app{facts};
        const fs::path file = dir.path() / "data" / "Velune" / "desktop-network-state.json";
        fs::create_directories(file.parent_path());
        if (fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file).close();
            // resize_file only extends the empty file, so the loader has to reject it by its size.
            fs::resize_file(file, 100'000'000'000ULL);
        }
        NetworkState state;
        ASSERT_TRUE(ensure_network_state_loaded(app, state).has_value());
        PersistedState expected;
        expected.bundleId = "com.velune.desktop";
        expected.refreshIntervalMs = 86'400'000;
        EXPECT_EQ(state.state, expected) << fifo;
        EXPECT_FALSE(read_cached_app_config(app).has_value()) << fifo;
    }
}

TEST(NetworkStateLoad, AnUnresolvableDataFolderFailsAndStaysUnloaded) {
    // The data folder resolver returns an error, so the program has no path to read or write.
    const auto facts = testing::test_facts(testing::data_folders(std::unexpected("no home folder")));
    const NetworkDeps app{facts};
    NetworkState state;
    auto loaded = ensure_network_state_loaded(app, state);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), "failed to resolve app data directory: no home folder");
    // A failed load leaves loaded false, unlike the fallback cases, which set it.
    EXPECT_FALSE(state.loaded);
    EXPECT_FALSE(read_cached_app_config(app).has_value());
    auto saved = save_persisted_state(app, PersistedState{});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), "failed to resolve app data directory: no home folder");
}

TEST(NetworkStateSave, WritesOwnerOnlyThroughTheTemporaryNameAndReadsBack) {
    TempDir dir;
    const auto facts = facts_in(dir);
    const NetworkDeps app{facts};
    auto parsed = parse_persisted_state(kFullFile);
    ASSERT_TRUE(parsed.has_value());
    ASSERT_TRUE(save_persisted_state(app, *parsed).has_value());
    const fs::path file = dir.path() / "data" / "Velune" / "desktop-network-state.json";
    EXPECT_EQ(read(file), kFullFile);
    // No leftover temporary file: the save writes under the .tmp name and then renames it onto the
    // final name.
    EXPECT_FALSE(fs::exists(file.parent_path() / "desktop-network-state.json.tmp"));
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Masking with 0777 keeps the permission bits; 0600 means read and write for the owner only.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    auto cached = read_cached_app_config(app);
    ASSERT_TRUE(cached.has_value());
    // The saved file is read back from disk, and "z" was true in kFullFile.
    EXPECT_EQ((*cached)["z"], true);
}

// Saving the bytes the file already holds writes nothing; a file changed or removed behind the
// program's back is written again, also when the change kept its size.
TEST(NetworkStateSave, SkipsOnlyWhenTheFileStillHoldsTheSameBytes) {
    TempDir dir;
    const auto facts = facts_in(dir);
    const NetworkDeps app{facts};
    auto parsed = parse_persisted_state(kFullFile);
    ASSERT_TRUE(parsed.has_value());
    const fs::path file = dir.path() / "data" / "Velune" / "desktop-network-state.json";
    // The inode number tells a save through the temporary name, which makes a new file, from a
    // skipped save, which leaves the old file in place.
    auto inode = [&file] {
        struct stat info {};
        EXPECT_EQ(::stat(file.c_str(), &info), 0);
        return info.st_ino;
    };
    ASSERT_TRUE(save_persisted_state(app, *parsed).has_value());
    const auto first = inode();
    ASSERT_TRUE(save_persisted_state(app, *parsed).has_value());
    EXPECT_EQ(inode(), first) << "same bytes: no new file";

    // The second text has exactly kFullFile's length, so only a comparison of content, not of
    // size, can see the change.
    for (const std::string& other : {std::string("changed elsewhere"), std::string(kFullFile.size(), 'x')}) {
        write(file, other);
        ASSERT_TRUE(save_persisted_state(app, *parsed).has_value());
        EXPECT_EQ(read(file), kFullFile);
    }

    // A removed file is written again rather than being taken as unchanged.
    fs::remove(file);
    ASSERT_TRUE(save_persisted_state(app, *parsed).has_value());
    EXPECT_EQ(read(file), kFullFile);

    PersistedState changed = *parsed;
    // One millisecond more changes the bytes, so the file must be written with the new
    // serialization.
    changed.selectedAtMs += 1;
    ASSERT_TRUE(save_persisted_state(app, changed).has_value());
    EXPECT_EQ(read(file), serialize_persisted_state(changed));
}

TEST(NetworkStateSave, ReportsFolderAndWriteFailures) {
    {
        TempDir dir;
        const auto facts = facts_in(dir);
        const NetworkDeps app{facts};
        // A plain file in the program folder's place makes creating the folder fail.
        write(dir.path() / "data" / "Velune", "a file where the folder belongs");
        auto saved = save_persisted_state(app, PersistedState{});
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().starts_with("failed to create desktop state directory: ")) << saved.error();
    }
    {
        TempDir dir;
        const auto facts = facts_in(dir);
        const NetworkDeps app{facts};
        // A folder with the temporary file's name makes the write under that name fail before any
        // rename.
        fs::create_directories(dir.path() / "data" / "Velune" / "desktop-network-state.json.tmp");
        auto saved = save_persisted_state(app, PersistedState{});
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().starts_with("failed to save desktop state: ")) << saved.error();
    }
    {
        // The rename cannot replace a folder: the old content stays.
        TempDir dir;
        const auto facts = facts_in(dir);
        const NetworkDeps app{facts};
        fs::create_directories(dir.path() / "data" / "Velune" / "desktop-network-state.json" / "inside");
        auto saved = save_persisted_state(app, PersistedState{});
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().starts_with("failed to save desktop state: ")) << saved.error();
        EXPECT_TRUE(
            fs::is_directory(dir.path() / "data" / "Velune" / "desktop-network-state.json" / "inside"));
    }
}

}  // namespace
}  // namespace zephra_desktop::network
