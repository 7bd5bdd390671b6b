/*
 * Keeps one folder per pack under desktop-resources, and a state.json that moves each pack through
 * the pending, testing, good, previous and rejected slots. Preparation validates a descriptor and
 * tries the bundle's links in turn. Each download is checked against its digest, written under
 * staging names and opened to confirm the key and desktop support, then renamed in and recorded as
 * pending. At start, select_startup_pack loads pending as the pack under test or falls back to
 * good. Confirmation from the main window promotes the tested pack, recovery refuses the failing
 * one, and release_unjudged_pack hands an unconfirmed pack back to pending. Every state change
 * goes through read_unlocked and write_unlocked with state_mutex_ held, either through
 * update_state or through StateAccess.
 */
#include "packs/resource_update.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <system_error>

#include "bridge/bridge.h"
#include "support/crypto.h"
#include "support/files.h"
#include "support/hex.h"
#include "support/http_client.h"
#include "support/log.h"
#include "support/url.h"
#include "support/utf8.h"

namespace zephra_desktop::resource_update {

namespace json = support::json;
namespace fs = std::filesystem;
using support::Bytes;
using support::ByteView;

namespace {

constexpr std::string_view kStateFile = "state.json";
constexpr std::string_view kStateTemp = "state.pending";
constexpr std::string_view kPackFile = "resource.pak";
constexpr std::string_view kManifestFile = "manifest.json";
// Where a download waits while it is checked, before it replaces the folder's files.
constexpr std::string_view kStagedPack = "resource.pak.staged";
constexpr std::string_view kStagedManifest = "manifest.json.staged";

constexpr std::string_view kLogTarget = "zephra_desktop::resource_update";
// The state and the manifests hold the pack keys.
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;

std::string os_error_text(const std::error_code& error) {
    return support::describe_os_error(error.value());
}

// Accepts exactly 64 hex digits in either case. The cast to unsigned char keeps isxdigit defined
// for bytes above 127.
bool is_hex_sha256(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::expected<std::vector<std::string>, std::string> read_urls(const json::Node& node) {
    if (node.kind != json::Node::Kind::Array)
        return std::unexpected(json::invalid_type(node, "a sequence"));
    std::vector<std::string> urls;
    for (const auto& item : node.items) {
        auto text = json::read_string(item);
        if (!text)
            return std::unexpected(text.error());
        urls.push_back(std::move(*text));
    }
    return urls;
}

std::expected<std::optional<Bundle>, std::string> read_optional_bundle(const json::Node* node) {
    if (!node || node->kind == json::Node::Kind::Null)
        return std::optional<Bundle>();
    auto bundle = read_bundle(*node);
    if (!bundle)
        return std::unexpected(bundle.error());
    return std::optional<Bundle>(std::move(*bundle));
}

json::OrderedJson optional_bundle(const std::optional<Bundle>& bundle) {
    return bundle ? bundle_to_json(*bundle) : json::OrderedJson(nullptr);
}

// Flushes a folder so that renames inside it survive a crash.
void sync_folder(const fs::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    (void)::fsync(fd);
    ::close(fd);
}

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Read as a browser reads it: http and https only.
bool is_download_url(const std::string& text) {
    // A link with any other scheme, or one that does not parse, is skipped by prepare_asset_bundle
    // rather than counted as a failed attempt.
    return support::url::parse_web_url(text).has_value();
}

struct PackReceiver final : support::http::ResponseHandler {
    std::string body;  // grows with plain byte copies
    bool bad_response = false;
    bool too_large = false;

    // A non-2xx status or a declared length over kMaxPackBytes stops the transfer before any body
    // arrives. The flag lets download_pack report this as a bad response.
    bool on_head(const support::http::ResponseHead& head) override {
        auto length = head.content_length();
        if (head.status < 200 || head.status > 299 || (length && *length > kMaxPackBytes)) {
            bad_response = true;
            return false;
        }
        return true;
    }
    bool on_body(ByteView bytes) override {
        // Keeps body.size() at or below kMaxPackBytes, which also keeps the subtraction from
        // wrapping. With 100 bytes of room, a 150-byte chunk stops the download and nothing of it
        // is kept.
        if (bytes.size() > kMaxPackBytes - body.size()) {
            too_large = true;
            return false;
        }
        body.append(support::as_text(bytes));
        return true;
    }
};

// True when `path` exists and is neither a regular file nor a link (a folder, FIFO, socket or device).
bool occupied_by_non_file(const fs::path& path) {
    struct stat info {};
    // lstat looks at the name itself, so a symbolic link, even one that points at a folder, does
    // not count as occupying it.
    return ::lstat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode) && !S_ISLNK(info.st_mode);
}

// A checked file could not replace what sits at its name: when that is no file at all, the file
// stays under its staging name, where loading finds it, and the failure goes to the log only.
bool kept_staged(const fs::path& target, const std::error_code& error) {
    // When the target is absent, a regular file or a link, this returns false and the caller
    // treats the rename as failed.
    if (!occupied_by_non_file(target))
        return false;
    support::logger(kLogTarget)
        ->warn("cannot write {}: {}; the checked file stays under its staging name", target.string(),
               os_error_text(error));
    return true;
}

// The file a pack folder offers under `name`: the staging copy when something that is not a regular
// file holds the name and a checked copy was kept (see kept_staged).
fs::path pack_file(const fs::path& folder, std::string_view name, std::string_view staged) {
    const fs::path path = folder / name;
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return path;
    const fs::path kept = folder / staged;
    // The staging copy is chosen only when a non-file blocks the name. Otherwise the plain name
    // comes back even when it is missing, so the caller's read reports the expected path.
    if (occupied_by_non_file(path) && ::stat(kept.c_str(), &info) == 0 && S_ISREG(info.st_mode))
        return kept;
    return path;
}

// One download attempt. Nothing in the pack folder changes unless the download is the pack the bundle
// names, opens with the bundle's key and can run here: it is written under staging names, checked
// there, and only then renamed over the folder's files.
std::expected<void, DownloadFailure> download_pack(support::http::HttpClient& client, const std::string& url,
                                                   const fs::path& folder, const Bundle& bundle,
                                                   std::chrono::milliseconds limit, std::stop_token stop) {
    support::http::Request request;
    request.url = url;
    request.total_timeout = limit;
    request.max_redirects = kPackMaxRedirects;
    request.stop = std::move(stop);
    PackReceiver receiver;
    // The exchange feeds the receiver as data arrives. The total timeout and the stop token can
    // each end it early.
    auto exchanged = client.exchange(request, receiver);
    if (!exchanged) {
        // The receiver's flags are looked at first, since a handler that refuses also shows up as
        // a failed exchange. Without a flag, a failure before the response head is a failed
        // request, and a later one is an interrupted download.
        if (receiver.bad_response)
            return std::unexpected(DownloadFailure::BadResponse);
        if (receiver.too_large)
            return std::unexpected(DownloadFailure::TooLarge);
        if (!exchanged.error().head_received)
            return std::unexpected(DownloadFailure::RequestFailed);
        return std::unexpected(DownloadFailure::Interrupted);
    }

    // The bundle digest is lowercase here, matching hex_lower. The check comes before any file is
    // written, so a wrong body leaves the folder as it was.
    if (support::hex_lower(support::sha256(support::as_bytes(receiver.body))) != bundle.sha256)
        return std::unexpected(DownloadFailure::ValidationFailed);

    const fs::path staged_pack = folder / kStagedPack;
    const fs::path staged_manifest = folder / kStagedManifest;
    // Removes both staging names, and runs on every failure after the first write, so no unchecked
    // or rejected copy remains for pack_file to pick up.
    auto clean_up = [&] {
        remove_quietly(staged_pack);
        remove_quietly(staged_manifest);
    };
    // The pack goes to its staging name with owner-only permissions. The live resource.pak is not
    // touched until every check passes.
    if (!support::write_file_atomically(staged_pack, "resource.pak.pending", support::as_bytes(receiver.body),
                                        kPrivateFile)) {
        clean_up();
        return std::unexpected(DownloadFailure::WriteFailed);
    }
    // The manifest records key, digest and version. load_pak needs it to open the staged pack, and
    // load_stored_pack later compares its digest with the state record.
    json::OrderedJson manifest;
    manifest["key"] = bundle.key;
    manifest["sha256"] = bundle.sha256;
    manifest["version"] = bundle.version;
    if (!support::write_file_atomically(staged_manifest, "manifest.json.pending",
                                        support::as_bytes(json::dump(manifest)), kPrivateFile)) {
        clean_up();
        return std::unexpected(DownloadFailure::ManifestWriteFailed);
    }

    // The braces end the opened archive's lifetime before any file is renamed.
    bool supported = false;
    {
        // The preparation keeps nothing of the opened pack.
        auto pack = archive::load_pak(staged_pack, staged_manifest);
        // A pack that the key cannot open counts as a validation failure, and the caller moves on
        // to the next link.
        if (!pack) {
            clean_up();
            return std::unexpected(DownloadFailure::ValidationFailed);
        }
        supported = archive::pack_supports_desktop(*pack);
    }
    // Unlike the other failures, Incompatible makes prepare_asset_bundle stop and record the
    // digest as rejected, since any link that passes the digest check yields the same bytes.
    if (!supported) {
        clean_up();
        return std::unexpected(DownloadFailure::Incompatible);
    }

    std::error_code error;
    // The pack is moved in before its manifest. When a non-file blocks the name, kept_staged
    // leaves the checked copy where pack_file will find it, and the step counts as done.
    fs::rename(staged_pack, folder / kPackFile, error);
    if (error && !kept_staged(folder / kPackFile, error)) {
        clean_up();
        return std::unexpected(DownloadFailure::WriteFailed);
    }
    // fs::rename clears error when it succeeds, so a value from the first rename does not carry
    // into this check.
    fs::rename(staged_manifest, folder / kManifestFile, error);
    if (error && !kept_staged(folder / kManifestFile, error)) {
        clean_up();
        return std::unexpected(DownloadFailure::ManifestWriteFailed);
    }
    // The folder is flushed once, after both renames. The caller writes the state record only
    // after this returns.
    sync_folder(folder);
    return {};
}

json::Json status_answer(std::string_view status) {
    return json::Json{{"status", status}};
}
json::Json status_answer(std::string_view status, const std::string& version) {
    return json::Json{{"status", status}, {"version", version}};
}

}  // namespace

// ---- Bundle and State ---------------------------------------------------------------------------

std::expected<Bundle, std::string> read_bundle(const json::Node& node) {
    Bundle bundle;
    // The array form takes version, sha256 and key in that order, then an optional fourth item
    // with the links. Any length other than three or four fails.
    if (node.kind == json::Node::Kind::Array) {
        const auto& items = node.items;
        if (items.size() < 3 || items.size() > 4) {
            return std::unexpected(json::error_at(node, "invalid length " + std::to_string(items.size()) +
                                                            ", expected struct Bundle with 4 elements"));
        }
        std::string* texts[] = {&bundle.version, &bundle.sha256, &bundle.key};
        for (std::size_t i = 0; i < 3; ++i) {
            auto text = json::read_string(items[i]);
            if (!text)
                return std::unexpected(text.error());
            *texts[i] = std::move(*text);
        }
        if (items.size() == 4) {
            auto urls = read_urls(items[3]);
            if (!urls)
                return std::unexpected(urls.error());
            bundle.urls = std::move(*urls);
        }
        return bundle;
    }
    // The object form ignores unknown keys. A missing version, sha256 or key fails through
    // required(), while urls may be left out.
    auto record = json::Record::open(node, "struct Bundle", {"version", "sha256", "key", "urls"},
                                     json::Record::Unknown::Ignore);
    if (!record)
        return std::unexpected(record.error());
    std::pair<std::string_view, std::string*> fields[] = {
        {"version", &bundle.version}, {"sha256", &bundle.sha256}, {"key", &bundle.key}};
    for (auto& [name, target] : fields) {
        auto member = record->required(name);
        if (!member)
            return std::unexpected(member.error());
        auto text = json::read_string(**member);
        if (!text)
            return std::unexpected(text.error());
        *target = std::move(*text);
    }
    if (const json::Node* urls_node = record->find("urls")) {
        auto urls = read_urls(*urls_node);
        if (!urls)
            return std::unexpected(urls.error());
        bundle.urls = std::move(*urls);
    }
    return bundle;
}

json::OrderedJson bundle_to_json(const Bundle& bundle) {
    json::OrderedJson out;
    out["version"] = bundle.version;
    out["sha256"] = bundle.sha256;
    out["key"] = bundle.key;
    out["urls"] = json::OrderedJson::array();
    for (const auto& url : bundle.urls)
        out["urls"].push_back(url);
    return out;
}

std::expected<State, std::string> parse_resource_state(ByteView bytes) {
    // An error at any level, from malformed JSON to a wrong field type, fails the whole state.
    // read_unlocked then logs it and starts from an empty state.
    auto node = json::parse(support::as_text(bytes));
    if (!node)
        return std::unexpected(node.error());
    auto record = json::Record::open(*node, "struct State",
                                     {"sdk_build", "good", "previous", "pending", "testing", "rejected"},
                                     json::Record::Unknown::Ignore);
    if (!record)
        return std::unexpected(record.error());
    State state;
    if (const auto* sdk = record->find("sdk_build"); sdk && sdk->kind != json::Node::Kind::Null) {
        auto value = json::read_u32(*sdk);
        if (!value)
            return std::unexpected(value.error());
        state.sdk_build = *value;
    }
    std::pair<std::string_view, std::optional<Bundle>*> slots[] = {{"good", &state.good},
                                                                   {"previous", &state.previous},
                                                                   {"pending", &state.pending},
                                                                   {"testing", &state.testing}};
    for (auto& [name, slot] : slots) {
        auto bundle = read_optional_bundle(record->find(name));
        if (!bundle)
            return std::unexpected(bundle.error());
        *slot = std::move(*bundle);
    }
    if (const auto* rejected = record->find("rejected");
        rejected && rejected->kind != json::Node::Kind::Null) {
        auto value = json::read_string(*rejected);
        if (!value)
            return std::unexpected(value.error());
        state.rejected = std::move(*value);
    }
    return state;
}

std::string encode_resource_state(const State& state) {
    // A fixed key order and explicit nulls make one state always encode to one text, which
    // write_unlocked compares byte for byte with the file.
    json::OrderedJson out;
    out["sdk_build"] = state.sdk_build ? json::OrderedJson(*state.sdk_build) : json::OrderedJson(nullptr);
    out["good"] = optional_bundle(state.good);
    out["previous"] = optional_bundle(state.previous);
    out["pending"] = optional_bundle(state.pending);
    out["testing"] = optional_bundle(state.testing);
    out["rejected"] = state.rejected ? json::OrderedJson(*state.rejected) : json::OrderedJson(nullptr);
    return json::dump(out);
}

void reject_testing(State& state) {
    // Only one digest is remembered as rejected, so rejecting the pack under test replaces any
    // earlier one. Without a pack under test, nothing changes.
    if (!state.testing)
        return;
    state.rejected = state.testing->sha256;
    state.testing.reset();
}

// ---- ResourceUpdater ----------------------------------------------------------------------------

ResourceUpdater::ResourceUpdater(UpdaterConfig config) : config_(std::move(config)) {
    // Defaults fill only what the config left empty: the build comes from the bridge's desktop
    // contract, and the writer replaces the state file through a temporary name with owner-only
    // permissions.
    if (!config_.sdk_build)
        config_.sdk_build = bridge::desktop_contract().sdkBuild;
    if (!config_.write_state) {
        config_.write_state = [](const fs::path& path, std::string_view temp_name, ByteView contents) {
            return support::write_file_atomically(path, temp_name, contents, kPrivateFile);
        };
    }
}

std::expected<fs::path, std::string> ResourceUpdater::resources_dir() const {
    if (!config_.local_root)
        return std::unexpected("local data folder is unknown");
    auto root = config_.local_root();
    if (!root)
        return std::unexpected(root.error());
    return *root / "desktop-resources";
}

// The reading and writing of the file; reached only with the state lock held.
struct StateAccess {
    static std::expected<State, std::string> read(const ResourceUpdater& updater) {
        return updater.read_unlocked();
    }
    static std::expected<void, std::string> write(const ResourceUpdater& updater, const State& state) {
        return updater.write_unlocked(state);
    }
    // Returns a unique_lock, so a caller can hold it across a read and a later write, as
    // select_startup_pack and desktop_confirm_resource_ready do.
    static std::unique_lock<std::mutex> lock(ResourceUpdater& updater) {
        return std::unique_lock<std::mutex>(updater.state_mutex_);
    }
};

std::expected<State, std::string> ResourceUpdater::read_unlocked() const {
    auto dir = resources_dir();
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path path = *dir / kStateFile;
    struct stat info {};
    const bool found = ::stat(path.c_str(), &info) == 0;
    // What could not be written is what this run goes on with, while the file is not there to say
    // otherwise.
    if (unsaved_ && (!found || !S_ISREG(info.st_mode)))
        return *unsaved_;
    // With no file and nothing unsaved, the run gets an empty state stamped with the configured
    // build.
    if (!found) {
        State defaults;
        defaults.sdk_build = *config_.sdk_build;
        return defaults;
    }
    State state;
    // Anything but a regular file at the name (a folder, say) is invalid content, never read.
    auto bytes = S_ISREG(info.st_mode)
                     ? support::read_bounded_file(path, kMaxStateFileBytes)
                     : std::unexpected(support::ReadFailure{support::ReadFailure::Kind::NotRegular,
                                                            "not a regular file", 0});
    // Only errors classed as invalid content fall through to be treated like a damaged file. Any
    // other error reaches the caller, which then has no state.
    if (!bytes && !bytes.error().invalid_content())
        return std::unexpected(bytes.error().text);
    // A FIFO, device or oversized file in its place is invalid content like a damaged file: the
    // program starts without a local pack and the next write replaces it.
    std::expected<State, std::string> parsed =
        bytes ? parse_resource_state(*bytes) : std::unexpected(bytes.error().text);
    // After a failed parse, state stays default, with every slot empty and sdk_build unset, so the
    // build check below stamps it.
    if (parsed) {
        state = std::move(*parsed);
    } else {
        support::logger(kLogTarget)
            ->warn("resource state is invalid; a verified remote resource is required");
    }
    // Refusals recorded for another contract build say nothing about this one.
    if (state.sdk_build != config_.sdk_build) {
        // For example, a file stamped 41 that is read by build 42 drops its rejected digest and is
        // stamped 42; the good, previous, pending and testing slots stay.
        state.rejected.reset();
        state.sdk_build = config_.sdk_build;
    }
    return state;
}

std::expected<void, std::string> ResourceUpdater::write_unlocked(const State& state) const {
    auto dir = resources_dir();
    if (!dir)
        return std::unexpected(dir.error());
    std::error_code error;
    fs::create_directories(*dir, error);
    if (error)
        return std::unexpected(os_error_text(error));
    auto text = encode_resource_state(state);
    // Every start records its selection; when that changes nothing, the flushed rewrite (tens of
    // milliseconds on a busy disk, on the way to the first page) has nothing to do.
    const fs::path path = *dir / kStateFile;
    // A missing or unreadable file simply fails the comparison, and the write goes ahead.
    if (auto current = support::read_bounded_file(path, kMaxStateFileBytes);
        current && support::as_text(*current) == text) {
        unsaved_.reset();
        return {};
    }
    auto written = config_.write_state(path, kStateTemp, support::as_bytes(text));
    if (written) {
        unsaved_.reset();
        return {};
    }
    // Something that is not a file holds the name: the run goes on with the state in memory.
    if (occupied_by_non_file(path)) {
        support::logger(kLogTarget)
            ->warn("cannot write {}: {}; going on with the resource state in memory", path.string(),
                   written.error());
        // read_unlocked returns this copy while the name holds no regular file. A later write that
        // succeeds or finds matching text clears it.
        unsaved_ = state;
        return {};
    }
    return written;
}

std::expected<State, std::string> ResourceUpdater::read_state() {
    std::lock_guard lock(state_mutex_);
    return read_unlocked();
}

std::expected<void, std::string> ResourceUpdater::update_state(const Change& change) {
    // Holding one lock across read, change and write keeps concurrent updates from overwriting
    // each other. A change that returns false leaves the file alone.
    std::lock_guard lock(state_mutex_);
    auto state = read_unlocked();
    if (!state)
        return std::unexpected(state.error());
    auto write = change(*state);
    if (!write)
        return std::unexpected(write.error());
    if (!*write)
        return {};
    return write_unlocked(*state);
}

std::string_view download_failure_text(DownloadFailure failure) {
    switch (failure) {
        case DownloadFailure::BadResponse:
            return "invalid resource response";
        case DownloadFailure::TooLarge:
            return "resource too large";
        case DownloadFailure::RequestFailed:
            return "resource request failed";
        case DownloadFailure::Interrupted:
            return "resource download interrupted";
        case DownloadFailure::ValidationFailed:
            return "resource validation failed";
        case DownloadFailure::WriteFailed:
            return "resource write failed";
        case DownloadFailure::ManifestWriteFailed:
            return "manifest write failed";
        case DownloadFailure::Incompatible:
            return "desktop incompatible";
    }
    return "resource download failed";
}

// ---- selection, confirmation, recovery ----------------------------------------------------------

std::expected<archive::PakArchive, std::string> load_stored_pack(const ResourceUpdater& updater,
                                                                 const Bundle& bundle) {
    // A record with a blank version, or with a digest that is not 64 hex digits, never becomes a
    // folder path.
    if (support::is_blank(bundle.version) || !is_hex_sha256(bundle.sha256))
        return std::unexpected("invalid resource manifest");
    auto dir = updater.resources_dir();
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path folder = *dir / bundle.sha256;
    const fs::path manifest_path = pack_file(folder, kManifestFile, kStagedManifest);
    // The folder must hold the recorded pack, not another one with its own manifest: the manifest's
    // digest (which the pack file is checked against below) must be the recorded one.
    auto manifest_bytes = support::read_file(manifest_path, kMaxManifestFileBytes);
    if (!manifest_bytes) {
        return std::unexpected(fmt::format("failed to read PAK manifest {}: {}", manifest_path.string(),
                                           manifest_bytes.error()));
    }
    auto manifest = archive::parse_pak_manifest(*manifest_bytes);
    if (!manifest)
        return std::unexpected(fmt::format("invalid PAK manifest: {}", manifest.error()));
    // The manifest's digest is trimmed and both sides are lowercased, so a difference in case
    // alone never causes a mismatch.
    if (support::ascii_lower(support::trim_unicode(manifest->sha256)) != support::ascii_lower(bundle.sha256))
        return std::unexpected("PAK sha256 mismatch");
    // load_pak gets the same manifest path that was just checked, so the pack is opened with that
    // manifest's key.
    auto pack = archive::load_pak(pack_file(folder, kPackFile, kStagedPack), manifest_path);
    if (!pack)
        return std::unexpected(pack.error());
    if (!archive::pack_supports_desktop(*pack))
        return std::unexpected("resource does not support desktop");
    return pack;
}

std::optional<archive::PakArchive> select_startup_pack(ResourceUpdater& updater) {
    // Nothing else runs yet; the lock only keeps the file's access in one place.
    auto lock = StateAccess::lock(updater);
    auto read = StateAccess::read(updater);
    // Without a readable state, no pack is chosen and nothing is written.
    if (!read)
        return std::nullopt;
    State state = std::move(*read);
    auto write = [&] { return StateAccess::write(updater, state); };

    // A pack still under test never confirmed its last start.
    reject_testing(state);

    // The pending record is taken out of the state first, so every path below either promotes it,
    // refuses it or puts it back.
    std::optional<Bundle> pending = std::move(state.pending);
    state.pending.reset();
    if (pending) {
        if (auto pack = load_stored_pack(updater, *pending)) {
            // The pack is loaded before it is recorded as under test. If this start then never
            // confirms, the next start's reject_testing refuses it.
            state.testing = *pending;
            if (write())
                return std::move(*pack);
            // Not recorded as under test, so not started: keep it staged for the next start rather
            // than let the write below record a pack under test that never ran.
            state.testing.reset();
            state.pending = std::move(pending);
        } else {
            // A pending pack that fails to load is refused at once, and the start falls back to
            // the good pack.
            state.rejected = pending->sha256;
        }
    }

    (void)write();

    // The write above has already recorded any refusal, of a test or of a pending pack, before the
    // fallback. A failure of that write does not stop the fallback.
    if (!state.good)
        return std::nullopt;
    // When the good pack fails to load as well, it is dropped from the state and the start has no
    // local pack.
    if (auto pack = load_stored_pack(updater, *state.good))
        return std::move(*pack);
    state.good.reset();
    (void)write();
    return std::nullopt;
}

std::expected<json::Json, std::string> extract_asset_bundle(const json::Json& api_result) {
    // code stays null unless api_result is an object, so passing the check below also means the
    // lookup of data runs on an object.
    const json::Json* code = nullptr;
    if (api_result.is_object()) {
        auto found = api_result.find("code");
        if (found != api_result.end())
            code = &*found;
    }
    // Only an integer 200 passes. A code sent as the string "200" fails with the user-facing
    // message.
    bool code_ok =
        code && (code->is_number_integer() || code->is_number_unsigned()) && code->get<std::int64_t>() == 200;
    if (!code_ok)
        return std::unexpected("无法获取启动配置，请稍后重试");

    const json::Json* value = nullptr;
    auto data = api_result.find("data");
    if (data != api_result.end() && data->is_object()) {
        // asset_bundle is looked up first. assetBundle is used only when the snake_case key is
        // absent, even if the snake_case value is not an object.
        auto snake = data->find("asset_bundle");
        if (snake != data->end()) {
            value = &*snake;
        } else if (auto camel = data->find("assetBundle"); camel != data->end()) {
            value = &*camel;
        }
    }
    if (!value || !value->is_object())
        return std::unexpected("尚未配置远程资源包，请联系管理员");
    return *value;
}

std::expected<void, std::string> desktop_confirm_resource_ready(ResourceUpdater& updater,
                                                                boot::BootGuard& guard,
                                                                std::string_view window_label) {
    // Only the window labelled "main" confirms a start. A call from any other window succeeds
    // without effect.
    if (window_label != "main")
        return {};
    // The lock is taken before the start is marked ready. release_unjudged_pack reads the boot
    // state under the same lock, so it sees either a start still pending or one whose test is
    // already promoted.
    auto lock = StateAccess::lock(updater);
    // A false result means the start was already marked failed, so the pack stays under test for
    // recovery to refuse.
    if (!boot::mark_boot_ready(guard))
        return std::unexpected("resource startup already failed; recovery is required");
    auto state = StateAccess::read(updater);
    if (!state)
        return std::unexpected(state.error());
    if (!state->testing)
        return {};
    // For example, good A with testing B becomes previous A and good B with nothing under test;
    // any earlier previous is discarded.
    state->previous = std::move(state->good);
    state->good = std::move(state->testing);
    state->testing.reset();
    return StateAccess::write(updater, *state);
}

std::expected<void, std::string> apply_resource_recovery(ResourceUpdater& updater) {
    // Pending is always dropped. A pack under test is refused; otherwise the good pack is refused
    // and the previous one takes its place, so good B with previous A becomes good A with B
    // rejected.
    return updater.update_state([](State& state) -> std::expected<bool, std::string> {
        state.pending.reset();
        if (state.testing) {
            reject_testing(state);
        } else if (state.good) {
            state.rejected = state.good->sha256;
            state.good = std::move(state.previous);
            state.previous.reset();
        }
        return true;
    });
}

std::expected<void, std::string> release_unjudged_pack(ResourceUpdater& updater, boot::BootGuard& guard) {
    return updater.update_state([&guard](State& state) -> std::expected<bool, std::string> {
        // Nothing changes once the start is ready or failed, or when nothing is under test;
        // returning false skips the write.
        if (guard.boot_state.load() != boot::kBootPending || !state.testing)
            return false;
        // A newer pending pack takes precedence, and the unjudged one is then dropped without
        // being refused. Otherwise it goes back to pending for the next start.
        if (!state.pending)
            state.pending = std::move(state.testing);
        state.testing.reset();
        return true;
    });
}

// ---- preparation --------------------------------------------------------------------------------

std::expected<json::Json, std::string> prepare_asset_bundle(ResourceUpdater& updater, const json::Json& value,
                                                            std::stop_token stop) {
    if (value.is_null())
        return std::unexpected("未配置资源包");
    auto node = json::parse(json::dump(value));
    if (!node)
        return std::unexpected("invalid resource configuration");
    auto read = read_bundle(*node);
    if (!read)
        return std::unexpected("invalid resource configuration");
    Bundle bundle = std::move(*read);
    // Only the digest is lowercased, so "AB12…" and "ab12…" share a folder and match the state's
    // records. The version and key are kept as sent.
    for (char& c : bundle.sha256)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    if (support::is_blank(bundle.version) || !is_hex_sha256(bundle.sha256))
        return std::unexpected("invalid resource configuration");

    // Only one preparation holds the permit at a time. A concurrent call answers "preparing" at
    // once instead of waiting.
    auto permit = updater.preparation_permit().try_acquire();
    if (!permit)
        return status_answer("preparing");

    auto state = updater.read_state();
    if (!state)
        return std::unexpected(state.error());
    // Refused digests, and digests already held in a slot, return before any network work.
    if (state->rejected && *state->rejected == bundle.sha256)
        return status_answer("rejected");
    for (const auto* slot : {&state->good, &state->pending, &state->testing}) {
        if (*slot && (*slot)->sha256 == bundle.sha256)
            return status_answer("cached", bundle.version);
    }

    auto dir = updater.resources_dir();
    if (!dir)
        return std::unexpected(dir.error());
    const fs::path folder = *dir / bundle.sha256;
    std::error_code error;
    fs::create_directories(folder, error);
    if (error)
        return std::unexpected(os_error_text(error));

    support::http::HttpClient client;
    bool incompatible = false;
    bool downloaded = false;
    // Links are tried in order. A non-web link is skipped, the first success ends the loop, an
    // incompatible pack ends it with a verdict, and any other failure moves on to the next link.
    for (const auto& url : bundle.urls) {
        if (!is_download_url(url))
            continue;
        auto attempt = download_pack(client, url, folder, bundle, updater.download_limit(), stop);
        if (attempt) {
            downloaded = true;
            break;
        }
        if (attempt.error() == DownloadFailure::Incompatible) {
            incompatible = true;
            break;
        }
    }
    // Running out of links without a pack or a verdict returns the retry message. The created
    // folder may remain, but the state is unchanged.
    if (!downloaded && !incompatible)
        return std::unexpected("资源下载未完成，请检查网络后重试");

    // The state is read afresh under the lock, so slots recorded during the download are kept. A
    // verdict refuses the digest, and a success stages the bundle without its links.
    auto recorded = updater.update_state([&](State& current) -> std::expected<bool, std::string> {
        if (incompatible) {
            current.rejected = bundle.sha256;
        } else {
            Bundle staged = bundle;
            staged.urls.clear();
            current.pending = std::move(staged);
        }
        return true;
    });
    if (!recorded)
        return std::unexpected(recorded.error());
    // Example answers: {"status":"incompatible"} or {"status":"staged","version":"2.0"}.
    return incompatible ? status_answer("incompatible") : status_answer("staged", bundle.version);
}

}  // namespace zephra_desktop::resource_update
