/*
 * Tests the startup-pack state machine against real pack files in a temporary folder. One shared
 * set of built packs is installed into each Store's resources folder. A state is then written from
 * a five-letter string, and selection, confirmation, recovery or release runs against the updater.
 * Afterwards state.json is read back as letters and compared. Store's state writer can be made to
 * fail, and it counts successful writes, so tests can check that failed writes leave the file
 * alone and that unchanged states are not rewritten. A last test checks which response codes and
 * data shapes extract_asset_bundle accepts.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "packs/resource_update.h"
#include "pak_writer.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/bounded_read.h"
#include "support/fixed_folders.h"
#include "support/resource_update_change.h"
#include "support/temp_dir.h"

namespace zephra_desktop::resource_update {
namespace {

namespace fs = std::filesystem;
using testing::assign_state;
using testing::TempDir;

// Packs by letter. A-D run here; M has no manifest on disk, P a damaged pack file, I cannot run on
// this desktop, V is recorded with a blank version.
struct Packs {
    // The built packs by letter, with their bytes, digest and key as produced by build_pack.
    std::map<char, pak_tool::BuiltPack> built;
    // What a state records for each letter: version, digest, base64 key and no URLs.
    std::map<char, Bundle> bundles;

    Packs() {
        // Every letter gets a valid pack. I's runtime file asks for a minimum SDK build of 99,
        // while state_of records sdk_build 1.
        for (char id : std::string("ABCDMPIV")) {
            std::string runtime = id == 'I' ? R"({"protocol":1,"minSdkBuild":99})" : R"({"protocol":1})";
            // Each page reads "page " plus the letter, six characters in all, which identify
            // depends on.
            std::vector<pak_tool::PackFile> files = {
                {"index.html", "text/html", support::to_bytes(std::string("page ") + id)},
                {"desktop-runtime.json", "application/json", support::to_bytes(runtime)},
            };
            pak_tool::BuildOptions options;
            options.version = std::string("v") + id;
            auto pack = pak_tool::build_pack(files, options);
            // V's record carries a blank version of a space and a tab, although its pack was built
            // with version "vV", so only the record is at fault.
            bundles[id] = Bundle{
                id == 'V' ? " \t" : options.version, pack.sha256, support::base64_encode(pack.key), {}};
            built[id] = std::move(pack);
        }
    }

    // Writes every pack into a folder named by its digest, then damages two of them. M loses its
    // manifest. P gets one bit flipped in the middle byte of resource.pak, so its digest no longer
    // matches.
    void install(const fs::path& resources) const {
        for (const auto& [id, pack] : built) {
            const fs::path folder = resources / pack.sha256;
            ASSERT_TRUE(pak_tool::write_pack(pack, folder).has_value());
            if (id == 'M')
                fs::remove(folder / "manifest.json");
            if (id == 'P') {
                auto bytes = pack.pak;
                // For a pack of N bytes this toggles bit 0x40 of byte N/2; the atomic rewrite
                // replaces the whole file.
                bytes[bytes.size() / 2] ^= 0x40;
                ASSERT_TRUE(
                    support::write_file_atomically(folder / "resource.pak", "tmp", bytes).has_value());
            }
        }
    }

    // Which pack an archive is, by its page.
    static char identify(const archive::PakArchive& pack) {
        // Returns '?' when there is no page or the page text is not exactly six characters, so
        // foreign or damaged content never passes for a letter.
        const auto* page = pack.find("index.html");
        if (!page)
            return '?';
        auto text = support::as_text(page->bytes);
        return text.size() == 6 ? text[5] : '?';
    }
};

// The packs are built once, on first use, and shared read-only by all tests. Each Store installs
// its own copies, so on-disk damage stays local to one test.
const Packs& packs() {
    static const Packs instance;
    return instance;
}

// A state written as letters: good, previous, pending, testing, rejected ('.' for absent).
State state_of(std::string_view slots) {
    // Reads five characters at indexes 0 to 4, so shorter strings are out of range. Any letter
    // other than '.' must be one of the eight, or at() throws. For example, "A.B.." gives good A
    // and pending B; the rejected slot keeps only the digest.
    auto slot = [&](std::size_t i) -> std::optional<Bundle> {
        if (slots[i] == '.')
            return std::nullopt;
        return packs().bundles.at(slots[i]);
    };
    State state;
    state.sdk_build = 1;
    state.good = slot(0);
    state.previous = slot(1);
    state.pending = slot(2);
    state.testing = slot(3);
    if (slots[4] != '.')
        state.rejected = packs().bundles.at(slots[4]).sha256;
    return state;
}

// The inverse of state_of. Digests are compared exactly, so an unknown or upper-cased digest shows
// as '?'.
std::string letters_of(const State& state) {
    auto letter = [](const std::optional<std::string>& sha) {
        if (!sha)
            return '.';
        for (const auto& [id, bundle] : packs().bundles)
            if (bundle.sha256 == *sha)
                return id;
        return '?';
    };
    auto sha = [](const std::optional<Bundle>& b) { return b ? std::optional(b->sha256) : std::nullopt; };
    return {letter(sha(state.good)), letter(sha(state.previous)), letter(sha(state.pending)),
            letter(sha(state.testing)), letter(state.rejected)};
}

// One fresh temporary root per use, holding the installed packs and an updater whose state writes
// go through the counting hook.
struct Store {
    TempDir root;
    int writes = 0;
    int failing_writes = 0;  // the next this many writes fail
    // The write hook stands in for the state file writer, so tests can both count and fail the
    // writes of state.json.
    ResourceUpdater updater{
        UpdaterConfig{testing::local_folders(root.path()), 1, kPackDownloadLimit,
                      [this](const fs::path& path, std::string_view temp,
                             support::ByteView bytes) -> std::expected<void, std::string> {
                          // A failed write consumes one unit of the counter and returns the error
                          // text without touching the disk. Only writes that reach the disk are
                          // counted.
                          if (failing_writes > 0) {
                              --failing_writes;
                              return std::unexpected("Input/output error (os error 5)");
                          }
                          ++writes;
                          return support::write_file_atomically(path, temp, bytes);
                      }}};

    // The packs are installed before any state exists, so every letter's folder is present from
    // the start.
    Store() { packs().install(resources()); }
    fs::path resources() const { return root.path() / "desktop-resources"; }
    // Resets the counter after the setup write, so writes afterwards count only what the operation
    // under test caused.
    void save(const State& state) {
        ASSERT_TRUE(updater.update_state(assign_state(state)).has_value());
        writes = 0;
    }
    // "no file" and "invalid" are kept apart from any letter string, so a missing or unparsable
    // file cannot pass for a state.
    std::string on_disk() {
        auto bytes = support::read_file(resources() / "state.json");
        if (!bytes)
            return "no file";
        auto state = parse_resource_state(*bytes);
        return state ? letters_of(*state) : "invalid";
    }
};

// ConfirmFromPlayer calls the same confirmation as Confirm, but with the origin "player" instead
// of "main".
enum class Op { Select, Confirm, ConfirmFromPlayer, Recover };

// Each row starts a fresh store with the before state and a guard in the given boot state. It runs
// one operation and checks three things: the outcome, the letters on disk and the guard's state
// afterwards.
TEST(ResourceTransitions, EveryRowOverRealFiles) {
    struct Row {
        const char* name;
        const char* before;  // good previous pending testing rejected
        Op op;
        std::uint8_t boot = boot::kBootPending;
        const char* outcome;  // Select: the started pack or "-"; otherwise "ok" or the error text
        const char* after;
        std::uint8_t boot_after = boot::kBootPending;
    };
    // In "old test rejected while pending starts", A.BC. becomes A..BC: C, left under test by an
    // unconfirmed run, moves to rejected, and B moves from pending to testing and starts. In
    // "damaged good is cleared", PC..D ends as .C..D: C stays as previous but is not started.
    const Row rows[] = {
        {"nothing recorded", ".....", Op::Select, boot::kBootPending, "-", "....."},
        {"good starts", "A....", Op::Select, boot::kBootPending, "A", "A...."},
        {"left under test is rejected", "A..C.", Op::Select, boot::kBootPending, "A", "A...C"},
        {"pending goes under test", "A.B..", Op::Select, boot::kBootPending, "B", "A..B."},
        {"old test rejected while pending starts", "A.BC.", Op::Select, boot::kBootPending, "B", "A..BC"},
        {"pending without manifest is rejected", "A.M..", Op::Select, boot::kBootPending, "A", "A...M"},
        {"damaged pending rejected after the old test", "A.PC.", Op::Select, boot::kBootPending, "A",
         "A...P"},
        {"incompatible pending is rejected", "A.I..", Op::Select, boot::kBootPending, "A", "A...I"},
        {"pending with blank version is rejected", "..V..", Op::Select, boot::kBootPending, "-", "....V"},
        {"damaged good is cleared, previous unused", "PC..D", Op::Select, boot::kBootPending, "-", ".C..D"},
        {"good without manifest is cleared", "M....", Op::Select, boot::kBootPending, "-", "....."},
        {"confirm promotes the tested pack", "AC.B.", Op::Confirm, boot::kBootPending, "ok", "BA...",
         boot::kBootReady},
        {"confirm without good leaves previous absent", "...B.", Op::Confirm, boot::kBootPending, "ok",
         "B....", boot::kBootReady},
        {"confirm with nothing under test", "AC..D", Op::Confirm, boot::kBootPending, "ok", "AC..D",
         boot::kBootReady},
        {"second confirmation", "A..B.", Op::Confirm, boot::kBootReady, "ok", "BA...", boot::kBootReady},
        {"confirm from the player changes nothing", "A..B.", Op::ConfirmFromPlayer, boot::kBootPending, "ok",
         "A..B.", boot::kBootPending},
        {"confirm after a failed start", "A..B.", Op::Confirm, boot::kBootFailed,
         "resource startup already failed; recovery is required", "A..B.", boot::kBootFailed},
        {"recover a pack under test", "ACDB.", Op::Recover, boot::kBootFailed, "ok", "AC..B",
         boot::kBootFailed},
        {"recover a good pack restores previous", "AC...", Op::Recover, boot::kBootFailed, "ok", "C...A",
         boot::kBootFailed},
        {"recover a good pack without previous", "A.D..", Op::Recover, boot::kBootFailed, "ok", "....A",
         boot::kBootFailed},
        {"recover with nothing recorded", "..D.C", Op::Recover, boot::kBootFailed, "ok", "....C",
         boot::kBootFailed},
    };
    // A fresh Store per row keeps one row's damage or writes out of the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Store store;
        store.save(state_of(row.before));
        boot::BootGuard guard;
        guard.boot_state = row.boot;
        std::string outcome;
        switch (row.op) {
            case Op::Select: {
                auto pack = select_startup_pack(store.updater);
                outcome = pack ? std::string(1, Packs::identify(*pack)) : "-";
                break;
            }
            case Op::Confirm:
            case Op::ConfirmFromPlayer: {
                auto done = desktop_confirm_resource_ready(store.updater, guard,
                                                           row.op == Op::Confirm ? "main" : "player");
                outcome = done ? "ok" : done.error();
                break;
            }
            case Op::Recover: {
                auto done = apply_resource_recovery(store.updater);
                outcome = done ? "ok" : done.error();
                break;
            }
        }
        EXPECT_EQ(outcome, row.outcome);
        EXPECT_EQ(store.on_disk(), row.after);
        EXPECT_EQ(guard.boot_state.load(), row.boot_after);
        // When a row expects no change, the counter shows whether the state was still written.
        // Confirmations must not write at all; a Recover row with an unchanged state would expect
        // exactly one write.
        if (row.op != Op::Select && std::string_view(row.before) == row.after) {
            EXPECT_EQ(store.writes, row.op == Op::Recover ? 1 : 0) << "an unchanged state is not written";
        }
    }
}

// With no state file, selection starts nothing but writes the default state in compact form, every
// slot null.
TEST(ResourceTransitions, FirstStartWritesTheDefaultState) {
    Store store;
    EXPECT_FALSE(select_startup_pack(store.updater).has_value());
    auto bytes = support::read_file(store.resources() / "state.json");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(support::as_text(*bytes),
              R"({"sdk_build":1,"good":null,"previous":null,"pending":null,"testing":null,"rejected":null})");
}

TEST(ResourceTransitions, PendingStaysStagedWhenItCannotBeRecordedUnderTest) {
    Store store;
    store.save(state_of("A.B.."));
    // The save before this took its write, so the counter hits the first write inside
    // select_startup_pack.
    store.failing_writes = 1;  // only the write that records B under test fails
    auto pack = select_startup_pack(store.updater);
    ASSERT_TRUE(pack.has_value());
    EXPECT_EQ(Packs::identify(*pack), 'A') << "the pack that could not be recorded is not started";
    EXPECT_EQ(store.on_disk(), "A.B..") << "B never ran, so it must not be the pack under test";

    // The next start (with a working disk) takes B up normally; its confirmation keeps A as previous.
    auto next = select_startup_pack(store.updater);
    // The counter is spent, so this start records B under test and runs it. The confirmation then
    // moves A to previous.
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(Packs::identify(*next), 'B');
    boot::BootGuard guard;
    ASSERT_TRUE(desktop_confirm_resource_ready(store.updater, guard, "main").has_value());
    EXPECT_EQ(store.on_disk(), "BA...");
}

// The first recovery makes C good and rejects A; the second rejects C and leaves nothing to start.
TEST(ResourceTransitions, TwoRecoveriesInARow) {
    Store store;
    store.save(state_of("AC..."));
    ASSERT_TRUE(apply_resource_recovery(store.updater).has_value());
    EXPECT_EQ(store.on_disk(), "C...A");
    ASSERT_TRUE(apply_resource_recovery(store.updater).has_value());
    EXPECT_EQ(store.on_disk(), "....C");
    EXPECT_FALSE(select_startup_pack(store.updater).has_value());
}

TEST(ResourceTransitions, UnreadableOrUnwritableState) {
    // A folder at "state.json" is invalid content that no write replaces: the run goes on with the
    // state in memory, through a staged pack's start, its confirmation and a recovery.
    Store store;
    // The folder makes the file unreadable and unwritable. Every later check therefore reads the
    // state in memory through read_state, not on_disk.
    fs::create_directories(store.resources() / "state.json" / "inside");
    boot::BootGuard guard;
    EXPECT_FALSE(select_startup_pack(store.updater).has_value());
    store.save(state_of("..A.."));
    auto started = select_startup_pack(store.updater);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(Packs::identify(*started), 'A');
    EXPECT_EQ(letters_of(store.updater.read_state().value()), "...A.");
    ASSERT_TRUE(desktop_confirm_resource_ready(store.updater, guard, "main").has_value());
    EXPECT_EQ(letters_of(store.updater.read_state().value()), "A....");
    ASSERT_TRUE(apply_resource_recovery(store.updater).has_value());
    EXPECT_EQ(letters_of(store.updater.read_state().value()), "....A");
    EXPECT_TRUE(fs::is_directory(store.resources() / "state.json" / "inside"));

    // The setup save succeeds before the failures are armed. Then confirmation and recovery each
    // lose one write and return its error text, so the disk still shows A..B.
    Store writes_fail;
    writes_fail.save(state_of("A..B."));
    writes_fail.failing_writes = 2;
    boot::BootGuard fresh;
    EXPECT_EQ(desktop_confirm_resource_ready(writes_fail.updater, fresh, "main").error(),
              "Input/output error (os error 5)");
    EXPECT_EQ(apply_resource_recovery(writes_fail.updater).error(), "Input/output error (os error 5)");
    EXPECT_EQ(writes_fail.on_disk(), "A..B.");
}

// A folder at a pack's "resource.pak" or "manifest.json" is a damaged pack like any other: the
// good pack is cleared and the start goes to the service.
TEST(ResourceTransitions, AFolderAtAPackFileIsADamagedPack) {
    // Both names are tried in separate stores. Either way A fails to load with the directory
    // error, is cleared as good without being recorded as rejected, and nothing starts.
    for (const char* name : {"resource.pak", "manifest.json"}) {
        Store store;
        const fs::path file = store.resources() / packs().built.at('A').sha256 / name;
        fs::remove(file);
        fs::create_directories(file / "inside");
        store.save(state_of("A...."));
        auto loaded = load_stored_pack(store.updater, packs().bundles.at('A'));
        ASSERT_FALSE(loaded.has_value()) << name;
        EXPECT_NE(loaded.error().find("Is a directory (os error 21)"), std::string::npos) << loaded.error();
        EXPECT_FALSE(select_startup_pack(store.updater).has_value()) << name;
        EXPECT_EQ(store.on_disk(), ".....") << name;
    }
}

// A pack folder holding another valid pack with its own manifest is not the recorded pack: it counts
// as damaged, whatever the letter case of the recorded digest.
TEST(ResourceTransitions, AStoredPackMustBeTheRecordedOne) {
    Store store;
    const auto& a = packs().built.at('A');
    const auto& b = packs().built.at('B');
    // B's folder now holds A, pack and manifest.
    const fs::path folder_b = store.resources() / b.sha256;
    fs::remove_all(folder_b);
    ASSERT_TRUE(pak_tool::write_pack(a, folder_b).has_value());

    // Good is C under an upper-cased digest, and its folder is renamed to match. Pending B's
    // folder holds A's files, so loading B fails on the digest check.
    State state = state_of("C.B..");
    for (char& c : state.good->sha256)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    fs::rename(store.resources() / packs().built.at('C').sha256, store.resources() / state.good->sha256);
    store.save(state);
    auto error = load_stored_pack(store.updater, *state.pending);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error(), "PAK sha256 mismatch");

    // Selection rejects B under its own recorded digest and falls back to good C. The upper-cased
    // record matches C's pack.
    auto pack = select_startup_pack(store.updater);
    ASSERT_TRUE(pack.has_value());
    EXPECT_EQ(Packs::identify(*pack), 'C') << "the recorded digest is compared without regard to case";
    auto bytes = support::read_file(store.resources() / "state.json");
    ASSERT_TRUE(bytes.has_value());
    auto recorded = parse_resource_state(*bytes);
    ASSERT_TRUE(recorded.has_value());
    EXPECT_EQ(recorded->good, state.good) << "the upper-case record stays as written";
    EXPECT_FALSE(recorded->pending);
    EXPECT_FALSE(recorded->testing);
    EXPECT_EQ(recorded->rejected, b.sha256) << "the foreign pack is refused under B's name";

    // A pack file larger than any pack (sparse, 100 GB) is damaged too: the good pack is cleared.
    fs::resize_file(store.resources() / state.good->sha256 / "resource.pak", 100'000'000'000ULL);
    // The stored pack file is now far larger than any pack. Loading fails on the size bound, and
    // the good pack is cleared, so nothing starts.
    auto oversized = load_stored_pack(store.updater, *state.good);
    ASSERT_FALSE(oversized.has_value());
    EXPECT_NE(oversized.error().find("file is larger than"), std::string::npos) << oversized.error();
    EXPECT_FALSE(select_startup_pack(store.updater).has_value());
}

// Quitting through the program's own exit while the start is not judged yet leaves the pack to be
// tried again; a judged start (confirmed or failed) keeps its outcome, and a newer staged pack keeps
// its place.
TEST(ResourceTransitions, AnOrderlyEndBeforeTheVerdictKeepsThePackForTheNextStart) {
    // Each case applies release_unjudged_pack to a state already selected and a guard in the given
    // boot state.
    struct Case {
        const char* before;  // the state after this start's selection
        std::uint8_t boot_state;
        const char* after;
    };
    const Case cases[] = {
        {"A..B.", boot::kBootPending, "A.B.."},  // quit before the page confirmed: B goes again
        {"A.CB.", boot::kBootPending, "A.C.."},  // C staged in this run goes first; B is not refused
        {"A..B.", boot::kBootFailed, "A..B."},   // watchdog or declined recovery: still a failed start
        {"BA...", boot::kBootReady, "BA..."},    // confirmed: nothing to keep
        {"A....", boot::kBootPending, "A...."},  // the good pack ran: nothing under test
    };
    // Release undoes a test only while the boot is pending. B goes back to pending unless a newer
    // pack was staged there, in which case B is dropped without being rejected.
    for (const auto& c : cases) {
        Store store;
        store.save(state_of(c.before));
        boot::BootGuard guard;
        guard.boot_state = c.boot_state;
        ASSERT_TRUE(release_unjudged_pack(store.updater, guard).has_value()) << c.before;
        EXPECT_EQ(store.on_disk(), c.after) << c.before << " " << int(c.boot_state);
    }

    // The whole round: B under test, quit politely, the next start runs B again and can confirm it.
    Store store;
    store.save(state_of("A.B.."));
    auto first = select_startup_pack(store.updater);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(Packs::identify(*first), 'B');
    boot::BootGuard polite;
    ASSERT_TRUE(release_unjudged_pack(store.updater, polite).has_value());
    auto second = select_startup_pack(store.updater);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(Packs::identify(*second), 'B');
    EXPECT_EQ(store.on_disk(), "A..B.");
    // A kill needs no call: the next start rejects the pack as before.
    auto after_kill = select_startup_pack(store.updater);
    // This start finds B still under test and unjudged, so it rejects B and starts A.
    ASSERT_TRUE(after_kill.has_value());
    EXPECT_EQ(Packs::identify(*after_kill), 'A');
    EXPECT_EQ(store.on_disk(), "A...B");
}

TEST(ExtractAssetBundle, CodeAndDataRules) {
    using support::json::Json;
    const std::string no_config = "无法获取启动配置，请稍后重试";
    const std::string no_bundle = "尚未配置远程资源包，请联系管理员";
    // Each case gives a response text and either the bundle's "v" or the error expected.
    struct Case {
        const char* result;
        std::string outcome;  // the error, or the bundle's "v"
    };
    const Case cases[] = {
        {R"({"code":200,"data":{"asset_bundle":{"v":"snake"},"assetBundle":{"v":"camel"}}})", "snake"},
        {R"({"code":200,"data":{"assetBundle":{"v":"camel"}}})", "camel"},
        {R"({"code":200,"data":{"asset_bundle":null,"assetBundle":{"v":"camel"}}})", no_bundle},
        {R"({"code":200,"data":{"asset_bundle":[1],"assetBundle":{"v":"camel"}}})", no_bundle},
        {R"({"code":200,"data":{}})", no_bundle},
        {R"({"code":200,"data":[{"asset_bundle":{}}]})", no_bundle},
        {R"({"code":200})", no_bundle},
        {R"({"code":"200","data":{"assetBundle":{"v":"camel"}}})", no_config},
        {R"({"code":200.0,"data":{"assetBundle":{"v":"camel"}}})", no_config},
        {R"({"code":201,"data":{"assetBundle":{"v":"camel"}}})", no_config},
        {R"({"data":{"assetBundle":{"v":"camel"}}})", no_config},
        {R"([])", no_config},
    };
    // The results show the rules. Response code 200 must be an integer: the string "200", 200.0,
    // 201, a missing code and a top-level array all get the no_config text. "asset_bundle" wins
    // over "assetBundle" when both are present, and a null or non-object "asset_bundle" does not
    // fall back to the camel form.
    for (const auto& c : cases) {
        auto result = extract_asset_bundle(Json::parse(c.result));
        // "?" stands for a bundle without "v", so it can never equal any expected text.
        std::string outcome = result ? result->value("v", std::string("?")) : result.error();
        EXPECT_EQ(outcome, c.outcome) << c.result;
    }
}

}  // namespace
}  // namespace zephra_desktop::resource_update
