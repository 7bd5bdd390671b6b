// The records of the resources folder (bundle descriptors, "state.json") and the updater that reads
// and writes the state file under its lock.
#include "packs/resource_update.h"

#include <sys/stat.h>

#include <mutex>

#include "bridge/bridge.h"
#include "packs/resource_files.h"
#include "support/atomic_file.h"
#include "support/bounded_read.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::resource_update {

namespace json = support::json;
namespace fs = std::filesystem;
using support::ByteView;

namespace {

std::expected<std::vector<std::string>, std::string> read_urls(const json::Node& node) {
    // Only an array is accepted. Each item must be a string, and the first item that is not one
    // ends the read with its error.
    if (node.kind != json::Node::Kind::Array)
        return std::unexpected(json::invalid_type(node, "a sequence"));
    std::vector<std::string> urls;
    for (const auto& item : node.items) {
        VELUNE_ASSIGN_OR_RETURN(auto text, json::read_string(item));
        urls.push_back(std::move(text));
    }
    return urls;
}

std::expected<std::optional<Bundle>, std::string> read_optional_bundle(const json::Node* node) {
    // A missing key and an explicit null both mean an empty slot, never an error.
    if (!node || node->kind == json::Node::Kind::Null)
        return std::optional<Bundle>();
    VELUNE_ASSIGN_OR_RETURN(auto bundle, read_bundle(*node));
    return std::optional<Bundle>(std::move(bundle));
}

json::OrderedJson optional_bundle(const std::optional<Bundle>& bundle) {
    // An empty slot is written as null rather than left out, so every key is present in the
    // encoded text.
    return bundle ? bundle_to_json(*bundle) : json::OrderedJson(nullptr);
}

}  // namespace

// ---- Bundle and State ---------------------------------------------------------------------------

std::expected<Bundle, std::string> read_bundle(const json::Node& node) {
    Bundle bundle;
    // The array form holds version, digest and key in that order, with the link list as an
    // optional fourth item. Three or four items are accepted.
    if (node.kind == json::Node::Kind::Array) {
        const auto& items = node.items;
        if (items.size() < 3 || items.size() > 4) {
            return std::unexpected(json::error_at(node, "invalid length " + std::to_string(items.size()) +
                                                            ", expected struct Bundle with 4 elements"));
        }
        std::string* texts[] = {&bundle.version, &bundle.sha256, &bundle.key};
        for (std::size_t i = 0; i < 3; ++i) {
            VELUNE_ASSIGN_OR_RETURN(*texts[i], json::read_string(items[i]));
        }
        if (items.size() == 4) {
            VELUNE_ASSIGN_OR_RETURN(bundle.urls, read_urls(items[3]));
        }
        return bundle;
    }
    // The object form ignores unknown keys. version, sha256 and key must be strings, while urls
    // may be absent, which leaves the list empty.
    VELUNE_ASSIGN_OR_RETURN(auto record,
                            json::Record::open(node, "struct Bundle", {"version", "sha256", "key", "urls"},
                                               json::Record::Unknown::Ignore));
    std::pair<std::string_view, std::string*> fields[] = {
        {"version", &bundle.version}, {"sha256", &bundle.sha256}, {"key", &bundle.key}};
    for (auto& [name, target] : fields) {
        VELUNE_ASSIGN_OR_RETURN(*target, record.read(name, json::read_string));
    }
    if (const json::Node* urls_node = record.find("urls")) {
        VELUNE_ASSIGN_OR_RETURN(bundle.urls, read_urls(*urls_node));
    }
    // The digest's format is not checked here. prepare_asset_bundle and load_stored_pack check it
    // before it is used as a folder name.
    return bundle;
}

json::OrderedJson bundle_to_json(const Bundle& bundle) {
    json::OrderedJson out;
    out["version"] = bundle.version;
    out["sha256"] = bundle.sha256;
    out["key"] = bundle.key;
    // urls is always written as an array, which is empty when there are no links.
    out["urls"] = json::OrderedJson::array();
    for (const auto& url : bundle.urls)
        out["urls"].push_back(url);
    return out;
}

// An error in any field fails the whole parse, and read_unlocked then treats the file as damaged.
std::expected<State, std::string> parse_resource_state(ByteView bytes) {
    VELUNE_ASSIGN_OR_RETURN(auto node, json::parse(support::as_text(bytes)));
    VELUNE_ASSIGN_OR_RETURN(
        auto record, json::Record::open(node, "struct State",
                                        {"sdk_build", "good", "previous", "pending", "testing", "rejected"},
                                        json::Record::Unknown::Ignore));
    State state;
    // sdk_build must fit in 32 bits. When it is absent or null it stays empty, and read_unlocked
    // then stamps the configured build.
    if (const auto* sdk = record.find("sdk_build"); sdk && sdk->kind != json::Node::Kind::Null) {
        VELUNE_ASSIGN_OR_RETURN(state.sdk_build, json::read_u32(*sdk));
    }
    std::pair<std::string_view, std::optional<Bundle>*> slots[] = {{"good", &state.good},
                                                                   {"previous", &state.previous},
                                                                   {"pending", &state.pending},
                                                                   {"testing", &state.testing}};
    for (auto& [name, slot] : slots) {
        VELUNE_ASSIGN_OR_RETURN(*slot, read_optional_bundle(record.find(name)));
    }
    if (const auto* rejected = record.find("rejected");
        rejected && rejected->kind != json::Node::Kind::Null) {
        VELUNE_ASSIGN_OR_RETURN(state.rejected, json::read_string(*rejected));
    }
    return state;
}

std::string encode_resource_state(const State& state) {
    // Keys go out in a fixed order with nulls for empty slots, so the same state always encodes to
    // the same text. write_unlocked relies on this to skip rewrites that change nothing.
    json::OrderedJson out;
    out["sdk_build"] = state.sdk_build ? json::OrderedJson(*state.sdk_build) : json::OrderedJson(nullptr);
    out["good"] = optional_bundle(state.good);
    out["previous"] = optional_bundle(state.previous);
    out["pending"] = optional_bundle(state.pending);
    out["testing"] = optional_bundle(state.testing);
    out["rejected"] = state.rejected ? json::OrderedJson(*state.rejected) : json::OrderedJson(nullptr);
    return json::dump(out);
}

// Makes the pack under test the single rejected digest, replacing whatever was rejected before.
// With nothing under test, nothing changes.
void reject_testing(State& state) {
    if (!state.testing)
        return;
    state.rejected = state.testing->sha256;
    state.testing.reset();
}

// ---- ResourceUpdater ----------------------------------------------------------------------------

ResourceUpdater::ResourceUpdater(UpdaterConfig config) : config_(std::move(config)) {
    // A build or writer given in the config is kept. Otherwise the build comes from the bridge
    // document, and the writer uses write_file_atomically with owner-only permissions.
    if (!config_.sdk_build)
        config_.sdk_build = bridge::document().sdkBuild;
    if (!config_.write_state) {
        config_.write_state = [](const fs::path& path, std::string_view temp_name, ByteView contents) {
            return support::write_file_atomically(path, temp_name, contents, kPrivateFile);
        };
    }
}

std::expected<fs::path, std::string> ResourceUpdater::resources_dir() const {
    // Fails when no local-root callback was configured, or when that callback itself fails.
    if (!config_.folders.local_root)
        return std::unexpected("local data folder is unknown");
    VELUNE_ASSIGN_OR_RETURN(auto root, config_.folders.local_root());
    return root / "desktop-resources";
}

std::expected<State, std::string> ResourceUpdater::read_unlocked() const {
    VELUNE_ASSIGN_OR_RETURN(auto dir, resources_dir());
    const fs::path path = dir / kStateFile;
    struct stat info {};
    // found is false whenever stat fails, for any reason, not only when the file is missing.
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
    // Read errors not classed as invalid content go back to the caller unchanged, and the caller
    // then has no state at all.
    if (!bytes && !bytes.error().invalid_content())
        return std::unexpected(bytes.error().text);
    // A FIFO, device or oversized file in its place is invalid content like a damaged file: the
    // program starts without a local pack and the next write replaces it.
    std::expected<State, std::string> parsed =
        bytes ? parse_resource_state(*bytes) : std::unexpected(bytes.error().text);
    // After a parse failure, state stays default, so every slot is empty and sdk_build is unset
    // until the check below stamps it.
    if (parsed) {
        state = std::move(*parsed);
    } else {
        support::logger(kLogTarget)
            ->warn("resource state is invalid; a verified remote resource is required");
    }
    // Refusals recorded for another contract build say nothing about this one.
    if (state.sdk_build != config_.sdk_build) {
        // For example, a file stamped 41 that is read by build 42 loses its rejected digest and
        // comes back stamped 42; its pack slots are kept.
        state.rejected.reset();
        state.sdk_build = config_.sdk_build;
    }
    return state;
}

std::expected<void, std::string> ResourceUpdater::write_unlocked(const State& state) const {
    VELUNE_ASSIGN_OR_RETURN(auto dir, resources_dir());
    std::error_code error;
    fs::create_directories(dir, error);
    if (error)
        return std::unexpected(os_error_text(error));
    auto text = encode_resource_state(state);
    // Every start records its selection; when that changes nothing, the flushed rewrite (tens of
    // milliseconds on a busy disk, on the way to the first page) has nothing to do.
    const fs::path path = dir / kStateFile;
    // A missing or unreadable current file only makes the comparison fail, and the write goes
    // ahead.
    if (auto current = support::read_bounded_file(path, kMaxStateFileBytes);
        current && support::as_text(*current) == text) {
        // Matching text on disk also clears unsaved_, since the file now says the same thing.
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
        // read_unlocked returns this copy while no regular file sits at the name, until a later
        // write succeeds or finds matching text.
        unsaved_ = state;
        return {};
    }
    // Any other write failure goes back to the caller with the writer's message.
    return written;
}

std::expected<State, std::string> ResourceUpdater::read_state() {
    std::lock_guard lock(state_mutex_);
    return read_unlocked();
}

// Read, change and write all happen under one lock, so two updates never lose each other's
// changes. A change that returns false skips the write, and a change error is returned without
// writing.
std::expected<void, std::string> ResourceUpdater::update_state(const Change& change) {
    std::lock_guard lock(state_mutex_);
    VELUNE_ASSIGN_OR_RETURN(auto state, read_unlocked());
    VELUNE_ASSIGN_OR_RETURN(auto write, change(state));
    if (!write)
        return {};
    return write_unlocked(state);
}

}  // namespace zephra_desktop::resource_update
