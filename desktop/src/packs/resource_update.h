#pragma once
// The resource updater: the state file "state.json" in the resources folder, the choice of the pack to
// start with, the promotion of a confirmed pack, recovery after a failed start, and the download and
// staging of new packs. One header, since the start-up and the commands use all three parts.
//
// - ResourceUpdater (resource_state.cpp): one per process. Its state mutex serialises every
//   read-modify-write of "state.json" (update_state); its one-permit lock admits one preparation at a
//   time.
// - select_startup_pack (resource_selection.cpp): the pack to start with, or none (then the start-up
//   asks the service).
// - desktop_confirm_resource_ready / apply_resource_recovery (resource_selection.cpp): the end of a
//   start, good or failed.
// - prepare_asset_bundle (resource_preparation.cpp): checks a bundle descriptor, downloads, verifies
//   and stages its pack; answers {"status": "preparing" | "rejected" | "cached" | "staged" |
//   "incompatible"} or an error text.
// A pack's files are checked under temporary names and only then moved into its folder, so a folder
// that holds a valid pack never gets files that don't validate.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "packs/archive.h"
#include "packs/boot_state.h"
#include "support/app_folders.h"
#include "support/bytes.h"
#include "support/json.h"
#include "support/runtime.h"

namespace zephra_desktop::resource_update {

inline constexpr std::uint64_t kMaxPackBytes = 67'108'864;
inline constexpr std::chrono::seconds kPackDownloadLimit{60};
inline constexpr long kPackMaxRedirects = 10;

// The descriptor of a resource pack.
struct Bundle {
    std::string version;
    std::string sha256;
    std::string key;
    std::vector<std::string> urls;
    bool operator==(const Bundle&) const = default;
};

// An object {"version","sha256","key","urls"} ("urls" optional, an array of strings) or an array of
// three or four elements in that order. A repeated key or "urls": null is refused.
std::expected<Bundle, std::string> read_bundle(const support::json::Node& node);
support::json::OrderedJson bundle_to_json(const Bundle& bundle);

struct State {
    std::optional<std::uint32_t> sdk_build;
    std::optional<Bundle> good;
    std::optional<Bundle> previous;
    std::optional<Bundle> pending;
    std::optional<Bundle> testing;
    std::optional<std::string> rejected;
    bool operator==(const State&) const = default;
};

// Strict reading of "state.json": one object, members in any order, missing or null = absent, unknown
// members ignored, a repeated member or a wrong type refused.
std::expected<State, std::string> parse_resource_state(support::ByteView bytes);
// Compact, the six members always present in declared order.
std::string encode_resource_state(const State& state);

// When a pack is under test, its sha256 becomes `rejected` and `testing` is cleared.
void reject_testing(State& state);

using WriteStateFn = std::function<std::expected<void, std::string>(
    const std::filesystem::path& path, std::string_view temp_name, support::ByteView contents)>;

// The largest "state.json" read: a small record this program writes.
inline constexpr std::uint64_t kMaxStateFileBytes = 1024 * 1024;
using archive::kMaxManifestFileBytes;

struct UpdaterConfig {
    support::AppFolders folders = {};             // the packs live under the local root
    std::optional<std::uint32_t> sdk_build = {};  // empty: the desktop contract's build
    std::chrono::milliseconds download_limit = kPackDownloadLimit;
    WriteStateFn write_state = {};  // replaces "state.json" atomically; empty: the support helper
};

class ResourceUpdater {
  public:
    explicit ResourceUpdater(UpdaterConfig config);

    // The local root joined with "desktop-resources"; not created here.
    std::expected<std::filesystem::path, std::string> resources_dir() const;

    // The state as the file holds it (read under the state lock): the defaults when there is no
    // file, the empty state (and a warning) when its content is invalid, the system's text when it
    // cannot be read.
    std::expected<State, std::string> read_state();

    // One read-modify-write of "state.json" under the state lock. `change` gets the state as read and
    // answers whether to write it (true), to leave the file alone (false), or an error text that ends
    // the update unwritten. An unchanged state is not rewritten.
    using Change = std::function<std::expected<bool, std::string>(State& state)>;
    std::expected<void, std::string> update_state(const Change& change);

    support::Permit& preparation_permit() { return permit_; }
    std::uint32_t sdk_build() const { return *config_.sdk_build; }
    std::chrono::milliseconds download_limit() const { return config_.download_limit; }

  private:
    friend struct StateAccess;
    std::expected<State, std::string> read_unlocked() const;
    std::expected<void, std::string> write_unlocked(const State& state) const;

    UpdaterConfig config_;
    std::mutex state_mutex_;
    // The state this run could not write because something that is not a file holds "state.json";
    // read in its place while that lasts. Guarded by state_mutex_.
    mutable std::optional<State> unsaved_;
    support::Permit permit_{1};
};

// Why a download attempt left the pack folder unchanged.
enum class DownloadFailure {
    BadResponse,       // not a 2xx answer, or a declared length over the limit
    TooLarge,          // the body passed the limit
    RequestFailed,     // no answer at all
    Interrupted,       // the body stopped before its end
    ValidationFailed,  // wrong digest, or the pack does not open with the bundle's key
    WriteFailed,       // the pack file could not be written or moved into place
    ManifestWriteFailed,
    Incompatible,  // a valid pack that cannot run on this desktop
};
std::string_view download_failure_text(DownloadFailure failure);

// Loads the pack of a recorded bundle from its folder and checks that it can run here.
std::expected<archive::PakArchive, std::string> load_stored_pack(const ResourceUpdater& updater,
                                                                 const Bundle& bundle);

// The pack to start with, settling pending, testing and rejected on the way. Never fails.
std::optional<archive::PakArchive> select_startup_pack(ResourceUpdater& updater);

// The asset-bundle object of an "app_config" ApiResult.
std::expected<support::json::Json, std::string> extract_asset_bundle(const support::json::Json& api_result);

// The page in the main window confirms its start: the pack under test becomes good.
std::expected<void, std::string> desktop_confirm_resource_ready(ResourceUpdater& updater,
                                                                boot::BootGuard& guard,
                                                                std::string_view window_label);

// After a failed start: refuses the failing pack and falls back to the one before.
std::expected<void, std::string> apply_resource_recovery(ResourceUpdater& updater);

// The program ends through its own exit path. While the start was not yet judged (neither confirmed
// nor failed), the pack under test was not refused by anything: it is staged again for the next start
// instead of being rejected there, unless a newer pack was staged in this run, which then goes first.
// A crash or kill never comes here, so such a start still counts as failed.
std::expected<void, std::string> release_unjudged_pack(ResourceUpdater& updater, boot::BootGuard& guard);

// Prepares the pack a descriptor names (null when the caller has none). `stop` abandons a download.
std::expected<support::json::Json, std::string> prepare_asset_bundle(ResourceUpdater& updater,
                                                                     const support::json::Json& bundle,
                                                                     std::stop_token stop = {});

}  // namespace zephra_desktop::resource_update
