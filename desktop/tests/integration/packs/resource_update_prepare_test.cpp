/*
 * Drives prepare_asset_bundle end to end against a local HTTP server and a temporary resources
 * folder, checking what it answers, which URLs it requests, what it records in the updater state
 * and what it leaves on disk. Each test builds a pack with make_pack and turns it into a request
 * with descriptor. It then compares the state against recorded, which is the same bundle with its
 * URL list empty. Store wires a ResourceUpdater to a fresh temporary root through a writer that
 * the fail_writes flag can make fail. The tests cover URL fallback order, digest case, size and
 * time limits, incompatible packs, the single preparation permit, descriptor validation and what
 * failed downloads leave behind.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "packs/resource_update.h"
#include "pak_writer.h"
#include "support/atomic_file.h"
#include "support/base64.h"
#include "support/bounded_read.h"
#include "support/fixed_folders.h"
#include "support/http_server.h"
#include "support/resource_update_change.h"
#include "support/temp_dir.h"

namespace zephra_desktop::resource_update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::json::Json;
using testing::assign_state;
using testing::HttpServer;
using testing::RecordedRequest;
using testing::Responder;
using testing::TempDir;

// Error text expected whenever no URL yields a usable pack: a missing, empty or unusable list,
// downloads that all fail, and a stop request.
const std::string kNotDownloaded = "资源下载未完成，请检查网络后重试";

// Builds a two-file pack whose page shows the version. With runnable false, the runtime descriptor
// declares protocol 2 and a minimum SDK build of 4000, which the updater answers as incompatible.
pak_tool::BuiltPack make_pack(std::string version, bool runnable = true) {
    std::vector<pak_tool::PackFile> files = {
        {"index.html", "text/html", support::to_bytes("<h1>" + version + "</h1>")},
        {"desktop-runtime.json", "application/json",
         support::to_bytes(runnable ? R"({"protocol":1})" : R"({"protocol":2,"minSdkBuild":4000})")},
    };
    pak_tool::BuildOptions options;
    options.version = std::move(version);
    return pak_tool::build_pack(files, options);
}

// Request body in the shape prepare_asset_bundle takes: the pack's version and digest, its key in
// base64, and the URLs to try in order.
Json descriptor(const pak_tool::BuiltPack& pack, std::vector<std::string> urls) {
    return Json{{"version", pack.version},
                {"sha256", pack.sha256},
                {"key", support::base64_encode(pack.key)},
                {"urls", std::move(urls)}};
}

// The Bundle the state is expected to hold for a pack. It has the same fields as descriptor but an
// empty URL list, since the staged record keeps no URLs.
Bundle recorded(const pak_tool::BuiltPack& pack) {
    return Bundle{pack.version, pack.sha256, support::base64_encode(pack.key), {}};
}

std::string as_string(const support::Bytes& bytes) {
    return std::string(support::as_text(bytes));
}

// Returns the literal "<missing>" when the file cannot be read, so a missing file shows up as a
// failed comparison.
std::string file_text(const fs::path& path) {
    auto bytes = support::read_file(path);
    return bytes ? as_string(*bytes) : "<missing>";
}

std::vector<std::string> paths_requested(const HttpServer& server) {
    std::vector<std::string> paths;
    for (const auto& request : server.journal())
        paths.push_back(request.path);
    return paths;
}

// Sorted so listings compare regardless of directory iteration order; directory_iterator throws if
// the folder does not exist.
std::vector<std::string> folder_listing(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// fail_writes is read by the writer lambda on each call, so a test can set it after construction
// and make every later write through that hook fail with a disk-full message.
struct Store {
    TempDir root;
    bool fail_writes = false;
    // Declared after root and fail_writes because its initializer reads root.path() and captures
    // this; members are built in declaration order.
    ResourceUpdater updater{
        UpdaterConfig{testing::local_folders(root.path()), 1, kPackDownloadLimit,
                      [this](const fs::path& path, std::string_view temp,
                             support::ByteView bytes) -> std::expected<void, std::string> {
                          if (fail_writes)
                              return std::unexpected("No space left on device (os error 28)");
                          return support::write_file_atomically(path, temp, bytes);
                      }}};
    fs::path resources() const { return root.path() / "desktop-resources"; }
    fs::path folder(const std::string& sha) const { return resources() / sha; }
    // value() throws if the state cannot be read, which fails the test rather than yielding a
    // default state.
    State state() { return updater.read_state().value(); }
};

// Adds a second updater over the same root with a caller-chosen download limit and an empty
// writer; the tests use limited and leave the base updater idle.
struct StoreWithLimit : Store {
    ResourceUpdater limited;
    explicit StoreWithLimit(std::chrono::milliseconds download_limit)
        : limited(UpdaterConfig{testing::local_folders(root.path()), 1, download_limit, {}}) {}
};

TEST(PreparePack, NotFoundThenGoodUrlIsStaged) {
    auto pack = make_pack("2.0.0");
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    Store store;

    // The first URL is not served, so the updater must fall through to the second; the request
    // journal below proves the order.
    auto answer =
        prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/missing"), server.url("/pack")}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json({{"status", "staged"}, {"version", "2.0.0"}}));
    EXPECT_EQ(paths_requested(server), (std::vector<std::string>{"/missing", "/pack"}));

    auto state = store.state();
    EXPECT_EQ(state.pending, recorded(pack)) << "staged with its urls emptied";
    // A fresh store has none of the other slots filled, so staging touches only pending.
    EXPECT_FALSE(state.good || state.testing || state.previous || state.rejected);

    const fs::path folder = store.folder(pack.sha256);
    EXPECT_EQ(folder_listing(folder), (std::vector<std::string>{"manifest.json", "resource.pak"}));
    EXPECT_EQ(file_text(folder / "resource.pak"), as_string(pack.pak));
    // The manifest is compared as exact text: keys in sorted order, no spaces.
    EXPECT_EQ(file_text(folder / "manifest.json"), R"({"key":")" + support::base64_encode(pack.key) +
                                                       R"(","sha256":")" + pack.sha256 +
                                                       R"(","version":"2.0.0"})");

    // Known now: no second download.
    auto again = prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/pack")}));
    EXPECT_EQ(again.value(), Json({{"status", "cached"}, {"version", "2.0.0"}}));
    EXPECT_EQ(server.request_count(), 2u);
}

// A mixed-case digest is accepted and stored in lowercase in the state, the folder name and the
// manifest. The only URL redirects with a 302, so redirects are followed too.
TEST(PreparePack, UpperCaseDigestIsRecordedLowerCase) {
    auto pack = make_pack("1");
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    server.serve("/hop", 302, "", {{"Location", "/pack"}});
    Store store;
    auto request = descriptor(pack, {server.url("/hop")});
    std::string upper = pack.sha256;
    // Cast to unsigned char because std::toupper on a negative char value is undefined.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request["sha256"] = upper;
    auto answer = prepare_asset_bundle(store.updater, request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["status"], "staged");
    EXPECT_EQ(store.state().pending->sha256, pack.sha256);
    EXPECT_TRUE(fs::exists(store.folder(pack.sha256) / "resource.pak"));
    EXPECT_NE(file_text(store.folder(pack.sha256) / "manifest.json").find(pack.sha256), std::string::npos);
}

// Four URLs are tried in order: a body declared one byte over kMaxPackBytes, a chunked body that
// grows past the cap, a body of exactly the cap, and the real pack. The first three yield no
// usable pack, so only the fourth stages; the exact-size body must still be read to its end.
TEST(PreparePack, SizeCapOnDeclaredAndStreamedBodies) {
    auto pack = make_pack("big");
    HttpServer server;
    server.route("/declared-over", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, kMaxPackBytes + 1);
        out.write("x");
    });
    std::atomic<std::uint64_t> chunked_sent{0};
    // Writes 1 MiB pieces until at least the cap has gone out or the client hangs up; the trailing
    // "!" then pushes the total past the cap.
    server.route("/chunked-over", [&](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, std::nullopt);
        const std::string piece(1 << 20, 'c');
        while (chunked_sent < kMaxPackBytes && out.connected()) {
            out.write(piece);
            chunked_sent += piece.size();
        }
        out.write("!");
        out.finish();
    });
    std::atomic<bool> exact_delivered{false};
    // exact_delivered records whether the client was still connected after all cap bytes were
    // written, meaning a body exactly at the limit was not cut off.
    server.route("/declared-exact", [&](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, kMaxPackBytes);
        const std::string piece(1 << 20, 'e');
        for (std::uint64_t sent = 0; sent < kMaxPackBytes; sent += piece.size())
            out.write(piece);
        exact_delivered = out.connected();
    });
    server.serve("/pack", 200, as_string(pack.pak));
    Store store;
    auto answer = prepare_asset_bundle(
        store.updater, descriptor(pack, {server.url("/declared-over"), server.url("/chunked-over"),
                                         server.url("/declared-exact"), server.url("/pack")}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["status"], "staged");
    EXPECT_EQ(paths_requested(server),
              (std::vector<std::string>{"/declared-over", "/chunked-over", "/declared-exact", "/pack"}));
    EXPECT_TRUE(exact_delivered.load()) << "a body of exactly the cap is read to its end";
    EXPECT_EQ(file_text(store.folder(pack.sha256) / "resource.pak"), as_string(pack.pak));
}

// Both stalls pause 20 s: one after sending 10 of a declared 1000 bytes, one before sending any
// head. With a 1000 ms limit the updater must abandon each and reach /pack well within 15 s.
TEST(PreparePack, StalledTransfersEndAtTheDownloadLimit) {
    auto pack = make_pack("slow");
    HttpServer server;
    server.route("/stalled-body", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 1000);
        out.write("0123456789");
        out.pause(20s);
    });
    server.route("/no-head", [](const RecordedRequest&, Responder& out) { out.pause(20s); });
    server.serve("/pack", 200, as_string(pack.pak));
    // StoreWithLimit is used because the plain Store's updater runs with kPackDownloadLimit.
    StoreWithLimit store(1000ms);
    auto started = std::chrono::steady_clock::now();
    auto answer = prepare_asset_bundle(
        store.limited,
        descriptor(pack, {server.url("/stalled-body"), server.url("/no-head"), server.url("/pack")}));
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ((*answer)["status"], "staged");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 15s)
        << "the injected limit, not the server, ended them";
}

// The pack downloads intact but declares a runtime this build cannot run. The updater stops at the
// first URL that serves it without trying /pack?again, records the digest as rejected and leaves
// the pack folder empty.
TEST(PreparePack, IncompatiblePackStopsAtTheFirstUrlServingIt) {
    auto pack = make_pack("desk", false);
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    Store store;
    auto request = descriptor(pack, {server.url("/missing"), server.url("/pack"), server.url("/pack?again")});
    auto answer = prepare_asset_bundle(store.updater, request);
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json({{"status", "incompatible"}}));
    EXPECT_EQ(server.request_count(), 2u);
    auto state = store.state();
    EXPECT_EQ(state.rejected, pack.sha256);
    EXPECT_FALSE(state.pending.has_value());
    EXPECT_TRUE(folder_listing(store.folder(pack.sha256)).empty()) << "nothing of the refused pack stays";

    // The same request is now answered as rejected from the state alone, so the request count
    // stays at 2.
    auto later = prepare_asset_bundle(store.updater, request);
    EXPECT_EQ(later.value(), Json({{"status", "rejected"}}));
    EXPECT_EQ(server.request_count(), 2u);
}

// While one preparation waits inside the gated handler, a request for a different pack is answered
// preparing at once. Descriptor validation still comes first, so malformed and null requests get
// their own errors instead.
TEST(PreparePack, OnlyOnePreparationAtATime) {
    auto pack = make_pack("gated");
    HttpServer server;
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    server.route("/gated", [&](const RecordedRequest&, Responder& out) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
        out.send(200, {}, as_string(pack.pak));
    });
    Store store;
    std::expected<Json, std::string> first = std::unexpected("not run");
    std::jthread runner(
        [&] { first = prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/gated")})); });
    // Spin until the handler has the request, so the permit is known to be held during the checks
    // below.
    while (server.request_count() == 0)
        std::this_thread::sleep_for(1ms);

    auto other = make_pack("other");
    EXPECT_EQ(prepare_asset_bundle(store.updater, descriptor(other, {server.url("/x")})).value(),
              Json({{"status", "preparing"}}));
    EXPECT_EQ(prepare_asset_bundle(store.updater, Json{{"version", " "}}).error(),
              "invalid resource configuration");
    EXPECT_EQ(prepare_asset_bundle(store.updater, nullptr).error(), "未配置资源包");
    {
        // The flag is set under the mutex so the handler's wait predicate cannot miss the change.
        std::lock_guard lock(mutex);
        open = true;
    }
    changed.notify_all();
    runner.join();
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ((*first)["status"], "staged");
    // The /x URL for the other pack was never requested while the permit was taken.
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(store.updater.preparation_permit().available(), 1u);

    // The permit comes back on failures too.
    EXPECT_EQ(prepare_asset_bundle(store.updater, descriptor(other, {})).error(), kNotDownloaded);
    EXPECT_EQ(store.updater.preparation_permit().available(), 1u);
}

// A stop request ends a preparation stuck mid-body. The runner gets the not-downloaded error, the
// permit held during the download comes back, and nothing is staged.
TEST(PreparePack, AbandonedPreparationGivesThePermitBack) {
    auto pack = make_pack("abandoned");
    HttpServer server;
    server.route("/stall", [](const RecordedRequest&, Responder& out) {
        out.send_head(200, {}, 100);
        out.pause(20s);
    });
    Store store;
    std::stop_source stop;
    std::expected<Json, std::string> answer = std::unexpected("not run");
    std::jthread runner([&] {
        answer = prepare_asset_bundle(
            store.updater, descriptor(pack, {server.url("/stall"), server.url("/stall")}), stop.get_token());
    });
    // Wait until the stalled handler has the request, so the permit is observed as taken.
    while (server.request_count() == 0)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(store.updater.preparation_permit().available(), 0u);
    stop.request_stop();
    runner.join();
    EXPECT_EQ(answer.error(), kNotDownloaded);
    EXPECT_EQ(store.updater.preparation_permit().available(), 1u);
    EXPECT_FALSE(store.state().pending.has_value());
}

// Each case seeds the state and checks that the recorded digests alone pick the answer. Rejected
// outranks good; good, pending or testing each answer cached without a request; a pack known only
// as previous is fetched and staged again.
TEST(PreparePack, RecordedDigestsDecideBeforeAnyDownload) {
    auto pack = make_pack("3");
    auto bundle = recorded(pack);
    struct Case {
        const char* name;
        State state;
        Json answer;
    };
    State rejected_and_good;
    rejected_and_good.good = bundle;
    rejected_and_good.rejected = pack.sha256;
    State good, pending, testing, previous;
    good.good = bundle;
    pending.pending = bundle;
    testing.testing = bundle;
    previous.previous = bundle;
    const Json cached = {{"status", "cached"}, {"version", "3"}};
    const Case cases[] = {
        {"rejected wins over good", rejected_and_good, Json{{"status", "rejected"}}},
        {"good", good, cached},
        {"pending", pending, cached},
        {"testing", testing, cached},
        {"previous only is downloaded again", previous, Json{{"status", "staged"}, {"version", "3"}}},
    };
    // Taken by value so each iteration can set sdk_build on its own copy of the state.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        HttpServer server;
        server.serve("/pack", 200, as_string(pack.pak));
        Store store;
        c.state.sdk_build = 1;
        ASSERT_TRUE(store.updater.update_state(assign_state(c.state)).has_value());
        auto answer = prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/pack")}));
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(*answer, c.answer);
        // Only the staged case may reach the server, and then exactly once.
        EXPECT_EQ(server.request_count(), c.answer["status"] == "staged" ? 1u : 0u);
    }
}

// A missing urls field, an empty list, and a list of only non-HTTP, malformed, empty or relative
// entries all fail with the not-downloaded error and send no request, yet the pack folder has
// already been created.
TEST(PreparePack, UnusableUrlListsCreateTheFolderAndRequestNothing) {
    auto pack = make_pack("4");
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    std::vector<Json> requests;
    Json without = descriptor(pack, {});
    without.erase("urls");
    requests.push_back(without);
    requests.push_back(descriptor(pack, {}));
    // "/pack" names a path the server does serve, but as a bare relative entry it is not fetched.
    requests.push_back(descriptor(pack, {"ftp://127.0.0.1/pack", "not a url", "", "file:///etc/passwd",
                                         "mailto:someone@example.com", "/pack"}));
    for (const auto& request : requests) {
        Store store;
        auto answer = prepare_asset_bundle(store.updater, request);
        ASSERT_FALSE(answer.has_value()) << request.dump();
        EXPECT_EQ(answer.error(), kNotDownloaded);
        EXPECT_TRUE(fs::is_directory(store.folder(pack.sha256)));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

// Validation precedes any disk work: none of these bad requests creates the resources folder.
TEST(PreparePack, DescriptorsAreCheckedFirst) {
    auto pack = make_pack("5");
    // Starts from a valid descriptor and overwrites one field, so each case breaks exactly one
    // rule.
    auto with = [&](const char* field, Json value) {
        Json request = descriptor(pack, {});
        request[field] = std::move(value);
        return request;
    };
    const std::string bad = "invalid resource configuration";
    struct Case {
        Json request;
        std::string error;
    };
    const Case cases[] = {
        {nullptr, "未配置资源包"},
        {"text", bad},
        {42, bad},
        {Json::array({"1", pack.sha256}), bad},
        {with("urls", nullptr), bad},
        {with("sha256", pack.sha256.substr(1)), bad},
        {with("sha256", pack.sha256 + "0"), bad},
        {with("sha256", "g" + pack.sha256.substr(1)), bad},
        {with("sha256", " " + pack.sha256.substr(1)), bad},
        {with("version", " \t "), bad},
        {with("key", 16), bad},
    };
    Store store;
    for (const auto& c : cases) {
        auto answer = prepare_asset_bundle(store.updater, c.request);
        ASSERT_FALSE(answer.has_value()) << c.request.dump();
        EXPECT_EQ(answer.error(), c.error) << c.request.dump();
    }
    EXPECT_FALSE(fs::exists(store.resources()));
}

// A folder holding the good pack, recorded as previous, is the target of three failed downloads:
// another pack's bytes, a truncated body, and the right bytes under a wrong key. Files, listing
// and state must be unchanged, and the pack must still load.
TEST(PreparePack, FailedDownloadsNeverTouchAValidPackFolder) {
    auto good = make_pack("good");
    auto stranger = make_pack("stranger");
    HttpServer server;
    server.serve("/wrong-body", 200, as_string(stranger.pak));
    server.serve("/right-body", 200, as_string(good.pak));
    server.serve("/cut-short", 200, as_string(good.pak).substr(0, good.pak.size() / 2));
    Store store;
    // The folder holds the pack that recovery would fall back to.
    ASSERT_TRUE(pak_tool::write_pack(good, store.folder(good.sha256)).has_value());
    State state;
    state.sdk_build = 1;
    state.previous = recorded(good);
    ASSERT_TRUE(store.updater.update_state(assign_state(state)).has_value());
    const std::string pak_before = file_text(store.folder(good.sha256) / "resource.pak");
    const std::string manifest_before = file_text(store.folder(good.sha256) / "manifest.json");

    Json request =
        descriptor(good, {server.url("/wrong-body"), server.url("/cut-short"), server.url("/right-body")});
    request["key"] = support::base64_encode(stranger.key);  // a valid key, but not this pack's
    auto answer = prepare_asset_bundle(store.updater, request);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), kNotDownloaded);
    // All three URLs are tried, since each fails on its own check.
    EXPECT_EQ(server.request_count(), 3u);

    const fs::path folder = store.folder(good.sha256);
    EXPECT_EQ(folder_listing(folder), (std::vector<std::string>{"manifest.json", "resource.pak"}));
    EXPECT_EQ(file_text(folder / "resource.pak"), pak_before);
    EXPECT_EQ(file_text(folder / "manifest.json"), manifest_before);
    // Loads with the stored manifest, showing the wrong key from the request was not written into
    // it.
    EXPECT_TRUE(archive::load_pak(folder / "resource.pak", folder / "manifest.json").has_value());
    EXPECT_EQ(store.state(), state);
}

// A folder at the pack's "resource.pak" or "manifest.json" cannot be replaced by the checked
// download: that is logged, the checked file stays under its staging name, and the pack is staged and
// starts from there.
TEST(PreparePack, AFolderAtAPackFileLeavesTheCheckedFileStagedAndThePackStarts) {
    auto pack = make_pack("7");
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    for (const std::string name : {"resource.pak", "manifest.json"}) {
        Store store;
        const fs::path folder = store.folder(pack.sha256);
        // A non-empty directory sits where the file belongs, so the checked download cannot be
        // moved over it.
        fs::create_directories(folder / name / "inside");
        auto answer = prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/pack")}));
        ASSERT_TRUE(answer.has_value()) << name << ": " << answer.error();
        EXPECT_EQ(*answer, Json({{"status", "staged"}, {"version", "7"}})) << name;
        EXPECT_TRUE(fs::is_directory(folder / name / "inside")) << name;
        EXPECT_TRUE(fs::exists(folder / (name + ".staged"))) << name;

        // Starting then loads the pack from the staged file and records it as testing.
        auto started = select_startup_pack(store.updater);
        ASSERT_TRUE(started.has_value()) << name;
        EXPECT_NE(started->find("index.html"), nullptr);
        EXPECT_EQ(store.state().testing, recorded(pack)) << name;
    }
}

// With the writer failing, its disk-full text comes back verbatim; the downloaded pak stays in
// place, but no state.json is written.
TEST(PreparePack, StateWriteFailureIsReported) {
    auto pack = make_pack("6");
    HttpServer server;
    server.serve("/pack", 200, as_string(pack.pak));
    Store store;
    store.fail_writes = true;
    auto answer = prepare_asset_bundle(store.updater, descriptor(pack, {server.url("/pack")}));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), "No space left on device (os error 28)");
    EXPECT_TRUE(fs::exists(store.folder(pack.sha256) / "resource.pak")) << "the checked download stays";
    EXPECT_FALSE(fs::exists(store.resources() / "state.json"));

    // A resources folder blocked by a file: the pack folder cannot be made.
    Store blocked;
    // A plain file at the resources path makes creating the pack folder fail with the platform's
    // error text.
    std::ofstream(blocked.root / "desktop-resources") << "file";
    auto refused = prepare_asset_bundle(blocked.updater, descriptor(pack, {server.url("/pack")}));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zephra_desktop::resource_update
