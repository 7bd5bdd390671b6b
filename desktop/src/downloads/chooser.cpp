/*
 * Runs the folder picker, makes the product's download folder inside the picked location, proves
 * it writable with a throwaway file and records it in the preferences as the current download
 * folder. choose_download_directory holds these steps behind ChooserDeps.
 * desktop_choose_download_directory supplies a picker that shows the platform dialog on the main
 * thread and blocks the calling thread on a one-shot channel until the dialog answers.
 */
#include "downloads/chooser.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "downloads/deps.h"
#include "support/crypto.h"
#include "support/expected.h"
#include "support/os_error.h"
#include "windows/preferences.h"

namespace zephra_desktop::downloads {

namespace fs = std::filesystem;

namespace {

std::string hyphenated_uuid() {
    std::string hex = support::uuid_v4_hex();
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) +
           "-" + hex.substr(20);
}

}  // namespace

std::expected<support::json::Json, std::string> choose_download_directory(const ChooserDeps& deps) {
    VELUNE_ASSIGN_OR_RETURN(auto picked, deps.pick_folder());
    // A cancelled picker changes nothing and still answers the settings object.
    if (!picked)
        return deps.settings();
    if (!picked->path)
        return std::unexpected(std::string("URL is not a valid path"));

    const fs::path folder = *picked->path / (deps.facts.identity.product_name + "下载");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec)
        return std::unexpected("无法创建下载目录：" + support::describe_os_error(ec.value()));
    const fs::path probe = folder / (".write-check-" + hyphenated_uuid());
    // O_NOFOLLOW makes the open fail if the probe name is a symbolic link; the random suffix gives
    // each probe its own name.
    int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return std::unexpected("下载目录不可写：" + support::describe_os_error(errno));
    ::close(fd);
    if (::unlink(probe.c_str()) != 0)
        return std::unexpected(support::describe_os_error(errno));

    {
        auto locked = deps.preferences->lock();
        auto copy = locked.value();
        // The former folder joins the earlier list only when no entry there names the same path,
        // so choosing it again does not add it twice.
        if (copy.current) {
            bool listed = false;
            for (const auto& earlier : copy.previous)
                listed = listed || preferences::same_path(earlier, *copy.current);
            if (!listed)
                copy.previous.push_back(*copy.current);
        }
        copy.current = folder;
        // The lock is held across the save, and the in-memory value is replaced only after the
        // save succeeds, so a failed save leaves it as it was.
        VELUNE_RETURN_IF_ERROR(locked.save(copy));
        locked.value() = std::move(copy);
    }
    return deps.settings();
}

std::expected<support::json::Json, std::string> desktop_choose_download_directory(
    const DownloadsDeps& downloads_deps) {
    auto pick_folder =
        [&downloads_deps]() -> std::expected<std::optional<platform::PickedLocation>, std::string> {
        using Answer = std::optional<platform::PickedLocation>;
        auto [sender, receiver] = support::make_oneshot<Answer>();
        // The sender sits in a shared box so the copied lambdas can hold it; resetting the local
        // box leaves the dialog's callback as its only holder.
        auto box = std::make_shared<support::Sender<Answer>>(std::move(sender));
        platform::FolderDialog dialog;
        dialog.title = std::string(kChooserTitle);
        (void)downloads_deps.platform.run_on_main([&platform = downloads_deps.platform, dialog, box] {
            platform.pick_folder(dialog, [box](Answer answer) { (void)box->send(std::move(answer)); });
        });
        box.reset();
        auto answer = receiver.recv(downloads_deps.stop);
        if (!answer)
            return std::unexpected(std::string("channel closed"));
        return std::move(*answer);
    };
    return choose_download_directory(ChooserDeps{std::move(pick_folder), &downloads_deps.preferences,
                                                 downloads_deps.facts, downloads_deps.settings});
}

}  // namespace zephra_desktop::downloads
