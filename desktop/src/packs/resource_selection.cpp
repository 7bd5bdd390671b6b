// The pack a start uses, and the state after a start: confirmed, failed, or ended unjudged.
#include "packs/resource_update.h"

#include <fmt/format.h>

#include "packs/resource_files.h"
#include "platform/window.h"
#include "support/bounded_read.h"
#include "support/expected.h"
#include "support/utf8.h"

namespace zephra_desktop::resource_update {

namespace fs = std::filesystem;

std::expected<archive::PakArchive, std::string> load_stored_pack(const ResourceUpdater& updater,
                                                                 const Bundle& bundle) {
    if (support::is_blank(bundle.version) || !is_hex_sha256(bundle.sha256))
        return std::unexpected("invalid resource manifest");
    VELUNE_ASSIGN_OR_RETURN(auto dir, updater.resources_dir());
    const fs::path folder = dir / bundle.sha256;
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
    if (support::ascii_lower(support::trim_unicode(manifest->sha256)) != support::ascii_lower(bundle.sha256))
        return std::unexpected("PAK sha256 mismatch");
    VELUNE_ASSIGN_OR_RETURN(auto pack,
                            archive::load_pak(pack_file(folder, kPackFile, kStagedPack), manifest_path));
    if (!archive::pack_supports_desktop(pack))
        return std::unexpected("resource does not support desktop");
    return pack;
}

std::optional<archive::PakArchive> select_startup_pack(ResourceUpdater& updater) {
    // Nothing else runs yet; the lock only keeps the file's access in one place.
    auto lock = StateAccess::lock(updater);
    auto read = StateAccess::read(updater);
    if (!read)
        return std::nullopt;
    State state = std::move(*read);
    auto write = [&] { return StateAccess::write(updater, state); };

    // A pack still under test never confirmed its last start.
    reject_testing(state);

    std::optional<Bundle> pending = std::move(state.pending);
    state.pending.reset();
    if (pending) {
        if (auto pack = load_stored_pack(updater, *pending)) {
            state.testing = *pending;
            if (write())
                return std::move(*pack);
            // Not recorded as under test, so not started: keep it staged for the next start rather
            // than let the write below record a pack under test that never ran.
            state.testing.reset();
            state.pending = std::move(pending);
        } else {
            state.rejected = pending->sha256;
        }
    }

    (void)write();

    if (!state.good)
        return std::nullopt;
    if (auto pack = load_stored_pack(updater, *state.good))
        return std::move(*pack);
    state.good.reset();
    (void)write();
    return std::nullopt;
}

std::expected<void, std::string> desktop_confirm_resource_ready(ResourceUpdater& updater,
                                                                boot::BootGuard& guard,
                                                                std::string_view window_label) {
    if (window_label != platform::kMainWindowLabel)
        return {};
    auto lock = StateAccess::lock(updater);
    if (!boot::mark_boot_ready(guard))
        return std::unexpected("resource startup already failed; recovery is required");
    VELUNE_ASSIGN_OR_RETURN(auto state, StateAccess::read(updater));
    if (!state.testing)
        return {};
    state.previous = std::move(state.good);
    state.good = std::move(state.testing);
    state.testing.reset();
    return StateAccess::write(updater, state);
}

std::expected<void, std::string> apply_resource_recovery(ResourceUpdater& updater) {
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
        if (guard.boot_state.load() != boot::kBootPending || !state.testing)
            return false;
        if (!state.pending)
            state.pending = std::move(state.testing);
        state.testing.reset();
        return true;
    });
}

}  // namespace zephra_desktop::resource_update
