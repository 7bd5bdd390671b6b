/*
 * Tests reading and writing the resource state file and parsing bundle records. A bundle is
 * accepted as an object or as a three- or four-element array. When the state file is absent or
 * invalid, reading gives the default state with sdk_build 1, and each read of invalid content logs
 * one warning. Writes are compact, in declared member order, private to the owner, and skipped
 * when the file already holds the same state. StateFixture gives each case a fresh root, and
 * WarningLog counts the module's warnings through a ring buffer logger.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "packs/resource_update.h"
#include "support/atomic_file.h"
#include "support/bounded_read.h"
#include "support/fixed_folders.h"
#include "support/resource_update_change.h"
#include "support/temp_dir.h"

namespace zephra_desktop::resource_update {
namespace {

namespace fs = std::filesystem;
using testing::assign_state;
using testing::TempDir;

// Digests of 64 characters, the length of a hex sha256.
const std::string kShaA(64, 'a');
const std::string kShaB(64, 'b');

// Parses the text as JSON, then reads a bundle from it; a parse error is returned as it stands.
std::expected<Bundle, std::string> bundle_from(std::string_view text) {
    auto node = support::json::parse(text);
    if (!node)
        return std::unexpected(node.error());
    return read_bundle(*node);
}

// Creates missing parent folders and writes the text as raw bytes, with no newline added.
void write_text(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An error comes back in angle brackets, so a failed read shows up in a text comparison instead of
// aborting.
std::string read_text(const fs::path& path) {
    auto bytes = support::read_file(path);
    return bytes ? std::string(support::as_text(*bytes)) : "<" + bytes.error() + ">";
}

// Captures the warnings of the module while alive.
struct WarningLog {
    // Keeps the last 32 formatted records, each with its level tag, such as "[warning]".
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32);
    WarningLog() {
        // spdlog throws when a logger of this name is already registered, so only one WarningLog
        // may live at a time. The destructor drops it for the next one.
        spdlog::register_logger(std::make_shared<spdlog::logger>("zephra_desktop::resource_update", sink));
    }
    ~WarningLog() { spdlog::drop("zephra_desktop::resource_update"); }
    std::vector<std::string> records() { return sink->last_formatted(); }
};

struct StateFixture {
    TempDir root;
    // Only the folders are set; every other config field keeps its default.
    ResourceUpdater updater{UpdaterConfig{.folders = testing::local_folders(root.path())}};
    fs::path state_file() const { return root.path() / "desktop-resources" / "state.json"; }
};

// Object members may come in any order. Unknown members are ignored, urls may be missing, and the
// version keeps its spaces. The array form takes three or four elements, in the order version,
// digest, key, URLs.
TEST(BundleReader, AcceptedForms) {
    struct Case {
        std::string text;
        Bundle expected;
    };
    const Case cases[] = {
        {R"({"version":"1","sha256":"S","key":"K","urls":["u1","u2"]})", {"1", "S", "K", {"u1", "u2"}}},
        {R"({"urls":[],"key":"K","sha256":"S","version":" 1 ","extra":{"x":1}})", {" 1 ", "S", "K", {}}},
        {R"({"version":"1","sha256":"S","key":"K"})", {"1", "S", "K", {}}},
        {R"(["1","S","K",["u"]])", {"1", "S", "K", {"u"}}},
        {R"(["1","S","K"])", {"1", "S", "K", {}}},
    };
    for (const auto& c : cases) {
        auto bundle = bundle_from(c.text);
        ASSERT_TRUE(bundle.has_value()) << c.text << ": " << bundle.error();
        EXPECT_EQ(*bundle, c.expected) << c.text;
    }
}

// A null urls is refused, though a missing one is accepted. Member names are case-sensitive,
// duplicates are refused, and arrays of 2 or 5 elements are refused with their length in the text.
TEST(BundleReader, RefusedForms) {
    struct Case {
        std::string text;
        std::string error_part;
    };
    const Case cases[] = {
        {R"("text")", "expected struct Bundle"},
        {R"(7)", "expected struct Bundle"},
        {R"(null)", "expected struct Bundle"},
        {R"({"version":"1","sha256":"S","key":"K","urls":null})", "invalid type: null"},
        {R"({"version":"1","sha256":"S","key":"K","urls":[1]})", "invalid type"},
        {R"({"version":"1","sha256":"S","sha256":"T","key":"K"})", "duplicate field `sha256`"},
        {R"({"version":"1","key":"K"})", "missing field `sha256`"},
        {R"({"Version":"1","sha256":"S","key":"K"})", "missing field `version`"},
        {R"({"version":1,"sha256":"S","key":"K"})", "invalid type"},
        {R"(["1","S"])", "invalid length 2"},
        {R"(["1","S","K",[],"x"])", "invalid length 5"},
    };
    for (const auto& c : cases) {
        auto bundle = bundle_from(c.text);
        ASSERT_FALSE(bundle.has_value()) << c.text;
        EXPECT_NE(bundle.error().find(c.error_part), std::string::npos) << c.text << ": " << bundle.error();
    }
}

// Reading without a file gives the default state. The first write leaves no temporary
// "state.pending" behind.
TEST(ResourceStateFile, NoFileGivesDefaultsAndFirstWriteIsCompactInDeclaredOrder) {
    StateFixture fixture;
    auto state = fixture.updater.read_state();
    ASSERT_TRUE(state.has_value()) << state.error();
    State defaults;
    defaults.sdk_build = 1;
    EXPECT_EQ(*state, defaults);
    EXPECT_FALSE(fs::exists(fixture.state_file())) << "reading writes nothing";

    ASSERT_TRUE(fixture.updater.update_state(assign_state(*state)).has_value());
    EXPECT_EQ(read_text(fixture.state_file()),
              R"({"sdk_build":1,"good":null,"previous":null,"pending":null,"testing":null,"rejected":null})");
    EXPECT_FALSE(fs::exists(fixture.state_file().parent_path() / "state.pending"));
}

// Surrounding whitespace, CRLF and the array form are read. The rewrite drops "unknown", writes
// testing as an object with its members in declared order, and adds empty urls to good.
TEST(ResourceStateFile, RoundTripKeepsSlotsAndDropsUnknownMembers) {
    StateFixture fixture;
    write_text(fixture.state_file(), " {\"rejected\":\"r\",\"unknown\":[1,2],\"good\":{\"sha256\":\"" +
                                         kShaA + "\",\"version\":\"2\",\"key\":\"k\"},\"testing\":[\"3\",\"" +
                                         kShaB + "\",\"k2\",[\"http://x\"]],\"sdk_build\":1}\r\n\t");
    auto state = fixture.updater.read_state();
    ASSERT_TRUE(state.has_value());
    ASSERT_TRUE(state->good.has_value());
    EXPECT_EQ(state->good->sha256, kShaA);
    ASSERT_TRUE(state->testing.has_value());
    EXPECT_EQ(state->testing->urls, std::vector<std::string>{"http://x"});
    EXPECT_EQ(state->rejected, "r");
    ASSERT_TRUE(fixture.updater.update_state(assign_state(*state)).has_value());
    EXPECT_EQ(
        read_text(fixture.state_file()),
        "{\"sdk_build\":1,\"good\":{\"version\":\"2\",\"sha256\":\"" + kShaA +
            "\",\"key\":\"k\",\"urls\":[]},\"previous\":null,\"pending\":null,\"testing\":{\"version\":\"3\","
            "\"sha256\":\"" +
            kShaB + "\",\"key\":\"k2\",\"urls\":[\"http://x\"]},\"rejected\":\"r\"}");
}

// Writing the state the file already holds does not touch the file; any difference is written.
TEST(ResourceStateFile, AnUnchangedStateIsNotWrittenAgain) {
    TempDir root;
    int writes = 0;
    // The hook counts every write that reaches it, so a skipped write leaves the counter alone.
    ResourceUpdater updater{UpdaterConfig{
        .folders = testing::local_folders(root.path()),
        .write_state = [&writes](const fs::path& path, std::string_view temp, support::ByteView bytes) {
            ++writes;
            return support::write_file_atomically(path, temp, bytes);
        }}};
    State state;
    state.sdk_build = 1;
    ASSERT_TRUE(updater.update_state(assign_state(state)).has_value());
    // The same state again is not written.
    ASSERT_TRUE(updater.update_state(assign_state(state)).has_value());
    EXPECT_EQ(writes, 1);
    state.rejected = kShaA;
    ASSERT_TRUE(updater.update_state(assign_state(state)).has_value());
    EXPECT_EQ(writes, 2);
    const fs::path file = root.path() / "desktop-resources" / "state.json";
    // The state is unchanged but the file no longer holds it, so the next update writes it again:
    // the comparison is against the file.
    write_text(file, "damaged");
    ASSERT_TRUE(updater.update_state(assign_state(state)).has_value());
    EXPECT_EQ(writes, 3);
    EXPECT_NE(read_text(file).find(kShaA), std::string::npos);
}

// A rejected digest survives only when the file records sdk_build 1. With 0, null or none it is
// dropped, and every read reports sdk_build 1.
TEST(ResourceStateFile, SdkBuildDecidesWhetherRejectedSurvives) {
    struct Case {
        std::string text;
        std::optional<std::string> rejected;
    };
    const Case cases[] = {
        {R"({"sdk_build":1,"rejected":"r"})", "r"},
        {R"({"sdk_build":0,"rejected":"r"})", std::nullopt},
        {R"({"sdk_build":null,"rejected":"r"})", std::nullopt},
        {R"({"rejected":"r"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        StateFixture fixture;
        write_text(fixture.state_file(), c.text);
        auto state = fixture.updater.read_state();
        ASSERT_TRUE(state.has_value()) << c.text;
        EXPECT_EQ(state->sdk_build, 1u) << c.text;
        EXPECT_EQ(state->rejected, c.rejected) << c.text;
    }
}

TEST(ResourceStateFile, InvalidContentGivesEmptyStateAndOneWarningPerRead) {
    // The cases are an empty file, trailing text, a bundle without sha256, a duplicate member, a
    // string or negative sdk_build, and a numeric rejected value.
    const std::string cases[] = {
        "",
        R"({"sdk_build":1} x)",
        R"({"sdk_build":1,"good":{"version":"1","key":"k"}})",
        R"({"good":null,"good":null})",
        R"({"sdk_build":"1"})",
        R"({"sdk_build":-1})",
        R"({"rejected":5})",
    };
    for (const auto& text : cases) {
        StateFixture fixture;
        write_text(fixture.state_file(), text);
        WarningLog warnings;
        // Two reads give two warnings, since nothing is cached and the invalid file is not
        // replaced by reading.
        for (int read = 0; read < 2; ++read) {
            auto state = fixture.updater.read_state();
            ASSERT_TRUE(state.has_value()) << text;
            State expected;
            expected.sdk_build = 1;
            EXPECT_EQ(*state, expected) << text;
        }
        auto records = warnings.records();
        ASSERT_EQ(records.size(), 2u) << text;
        EXPECT_NE(
            records[0].find("[warning] resource state is invalid; a verified remote resource is required"),
            std::string::npos)
            << records[0];
        EXPECT_EQ(read_text(fixture.state_file()), text) << "the invalid file stays until the next write";
    }
}

// A FIFO, a device or a file beyond the limit in place of "state.json" is invalid content: a
// warning, the empty state, and the next write replaces it (the start goes on instead of hanging or
// running out of memory).
TEST(ResourceStateFile, IrregularOrOversizedFilesAreInvalidContent) {
    enum class Kind { Fifo, Sparse, JustOverTheLimit };
    // A FIFO would block a plain read; the other two are over the size limit, one sparse and one
    // by a single byte.
    for (Kind kind : {Kind::Fifo, Kind::Sparse, Kind::JustOverTheLimit}) {
        StateFixture fixture;
        fs::create_directories(fixture.state_file().parent_path());
        const auto& path = fixture.state_file();
        if (kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
        } else {
            int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
            ASSERT_GE(fd, 0);
            // ftruncate extends the new file with zeros up to this size without writing the data.
            const off_t size = kind == Kind::Sparse ? 100'000'000'000LL : off_t(kMaxStateFileBytes + 1);
            ASSERT_EQ(::ftruncate(fd, size), 0);
            ::close(fd);
        }
        WarningLog warnings;
        auto state = fixture.updater.read_state();
        ASSERT_TRUE(state.has_value()) << state.error();
        State expected;
        expected.sdk_build = 1;
        EXPECT_EQ(*state, expected);
        ASSERT_EQ(warnings.records().size(), 1u);

        // The write replaces the odd file. lstat checks the entry itself, so a FIFO left in place
        // would fail S_ISREG.
        ASSERT_TRUE(fixture.updater.update_state(assign_state(expected)).has_value());
        struct stat info {};
        ASSERT_EQ(::lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISREG(info.st_mode));
        EXPECT_EQ(
            read_text(path),
            R"({"sdk_build":1,"good":null,"previous":null,"pending":null,"testing":null,"rejected":null})");
    }
}

// "state.json" holds the pack keys: it is written for its owner only, and a link planted at its
// temporary name is not followed.
TEST(ResourceStateFile, TheFileIsPrivateAndItsTemporaryNameIsNeverFollowed) {
    StateFixture fixture;
    TempDir elsewhere;
    const fs::path victim = elsewhere / "victim";
    write_text(victim, "keep");
    fs::create_directories(fixture.state_file().parent_path());
    // A link at the temporary name points into another folder, so a write through it would change
    // victim.
    fs::create_symlink(victim, fixture.state_file().parent_path() / "state.pending");

    EXPECT_FALSE(select_startup_pack(fixture.updater).has_value());  // a first start writes the file
    struct stat info {};
    ASSERT_EQ(::lstat(fixture.state_file().c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // Only the permission bits are compared: read and write for the owner, nothing for others.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(read_text(victim), "keep");
}

// A folder at "state.json" is invalid content like a damaged file; since no write can replace it,
// each write is logged and the run goes on with the state it has in memory. The next run starts
// from the invalid content again.
TEST(ResourceStateFile, AFolderAtTheStateFileIsInvalidContentAndTheRunGoesOnInMemory) {
    // A folder at the state file path is treated like a damaged file.
    StateFixture fixture;
    fs::create_directories(fixture.state_file() / "inside");
    WarningLog warnings;
    auto first = fixture.updater.read_state();
    ASSERT_TRUE(first.has_value()) << first.error();
    State empty;
    empty.sdk_build = 1;
    EXPECT_EQ(*first, empty);
    ASSERT_EQ(warnings.records().size(), 1u);
    EXPECT_NE(warnings.records()[0].find("resource state is invalid"), std::string::npos);

    State staged = empty;
    staged.pending = Bundle{"1.0.0", kShaA, "a2V5", {}};
    auto written = fixture.updater.update_state(assign_state(staged));
    ASSERT_TRUE(written.has_value()) << written.error();
    auto records = warnings.records();
    // The three records are the first read's warning, the warning of the read inside update_state,
    // and the failed write.
    ASSERT_EQ(records.size(), 3u);  // the read inside the update, then the failed write
    EXPECT_NE(records[2].find("cannot write " + fixture.state_file().string() + ": "), std::string::npos)
        << records[2];
    EXPECT_NE(records[2].find("going on with the resource state in memory"), std::string::npos) << records[2];
    EXPECT_TRUE(fs::is_directory(fixture.state_file() / "inside"));

    // The state in memory is returned and adds no warning.
    auto later = fixture.updater.read_state();
    ASSERT_TRUE(later.has_value()) << later.error();
    EXPECT_EQ(*later, staged);
    EXPECT_EQ(warnings.records().size(), 3u) << "the state in memory is not invalid content";

    // A new updater has no memory of the staged state and reads the folder as invalid content
    // again.
    ResourceUpdater next_run(UpdaterConfig{.folders = testing::local_folders(fixture.root.path())});
    EXPECT_EQ(next_run.read_state().value(), empty);
}

TEST(ResourceStateFile, FileSystemFailuresGiveSystemTexts) {
    StateFixture fixture;
    // The resources folder cannot be created where a file stands.
    TempDir other;
    // A regular file where the resources folder belongs makes folder creation fail with an OS
    // error text.
    write_text(other / "desktop-resources", "not a folder");
    ResourceUpdater blocked(UpdaterConfig{.folders = testing::local_folders(other.path())});
    State state;
    state.sdk_build = 1;
    auto written = blocked.update_state(assign_state(state));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();

    // When the local data folder itself is an error, reading and updating both return its text
    // unchanged.
    ResourceUpdater rootless(
        UpdaterConfig{.folders = testing::local_folders(std::unexpected("no local data folder"))});
    EXPECT_EQ(rootless.read_state().error(), "no local data folder");
    EXPECT_EQ(rootless.update_state(assign_state(state)).error(), "no local data folder");
}

}  // namespace
}  // namespace zephra_desktop::resource_update
