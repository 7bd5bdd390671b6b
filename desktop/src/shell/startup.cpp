/*
 * Drives start-up. The main thread shows the splash and posts remote_startup_task to the blocking
 * pool; the task holds `app` by reference. The task takes a local pack or loops over fetch
 * attempts, and each failure is shown on the main thread in a retry-or-quit dialog whose answer
 * comes back over a one-shot channel. A pack ends in activation: the shared slot is filled under
 * its exclusive lock, and the main web view's creation is queued back on the main thread.
 */
#include "shell/startup.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <mutex>

#include "network/network.h"
#include "packs/resource_update.h"
#include "shell/app.h"
#include "support/expected.h"
#include "support/log.h"

namespace zephra_desktop::startup {

namespace {

using support::json::Json;

constexpr std::string_view kLogTarget = "zephra_desktop::startup";

// Only on a retry: a bundle refused in an earlier run is forgotten when nothing else is recorded.
std::expected<void, std::string> clear_rejected_for_retry(resource_update::ResourceUpdater& updater) {
    // Returns false without touching the state when any good, pending or testing record exists;
    // otherwise it drops the rejected record and returns true.
    return updater.update_state([](resource_update::State& state) -> std::expected<bool, std::string> {
        if (state.good || state.pending || state.testing)
            return false;
        state.rejected.reset();
        return true;
    });
}

}  // namespace

std::expected<void, std::string> start_launch_sequence(app::App& app, scheme::ResourcePackSlotRef slot,
                                                       const launch_splash::LaunchScreenSettings& settings) {
    auto main = app.platform().window(platform::kMainWindowLabel);
    if (!main)
        return std::unexpected(std::string("main native window is missing"));
    // The splash goes up before the task is posted, so a failure here means no task is started.
    VELUNE_RETURN_IF_ERROR(launch_splash::show_launch_splash(*app.desktop_state().launch_state, *main,
                                                             settings, app.splash_deps()));
    // Nothing waits for the task or cancels it. It waits on the network and on the first-run dialog,
    // so it runs on the blocking pool.
    (void)app.runtime().blocking().post([&app, slot = std::move(slot)] { remote_startup_task(app, slot); });
    return {};
}

std::expected<archive::PakArchive, std::string> fetch_startup_pack(app::App& app, bool retry) {
    auto& updater = app.resource_updater();
    if (retry) {
        VELUNE_RETURN_IF_ERROR(clear_rejected_for_retry(updater));
    }
    const Json options{{"action", "app_config"}, {"method", "GET"}, {"params", Json::object()}};
    const network::NativeNetworkPlugin api{app.desktop_state().network_context, app.network_deps(), nullptr};
    auto result =
        api({.facts = app.facts(), .window_label = {}, .stop = app.stop_token()}, "request", options);
    // The request's own error is dropped; the user sees the fixed text.
    if (!result)
        return std::unexpected(std::string(kConfigRequestFailed));
    VELUNE_ASSIGN_OR_RETURN(auto bundle, resource_update::extract_asset_bundle(*result));
    VELUNE_ASSIGN_OR_RETURN(auto prepared,
                            resource_update::prepare_asset_bundle(updater, bundle, app.stop_token()));
    const Json* status = nullptr;
    if (prepared.is_object()) {
        auto it = prepared.find("status");
        if (it != prepared.end())
            status = &*it;
    }
    // A status that is missing, not a string, or inside an answer that is not an object becomes
    // empty and ends in kBundleNotReady.
    const std::string text = status && status->is_string() ? status->get<std::string>() : std::string();
    if (text == "staged" || text == "cached") {
        // Both states are taken up by selecting from the local state again, not from the answer
        // itself.
        if (auto pack = resource_update::select_startup_pack(updater))
            return std::move(*pack);
        return std::unexpected(std::string(kStagedPackUnusable));
    }
    if (text == "rejected")
        return std::unexpected(std::string(kBundleRejected));
    if (text == "incompatible")
        return std::unexpected(std::string(kBundleIncompatible));
    return std::unexpected(std::string(kBundleNotReady));
}

void remote_startup_task(app::App& app, scheme::ResourcePackSlotRef slot) {
    // A usable local pack skips the fetch entirely, and the first fetch does not clear a rejected
    // bundle.
    auto pack = resource_update::select_startup_pack(app.resource_updater());
    bool retry = false;
    while (!pack) {
        auto fetched = fetch_startup_pack(app, retry);
        if (fetched) {
            pack = std::move(*fetched);
            break;
        }
        support::logger(kLogTarget)->warn("remote startup not ready: {}", fetched.error());
        auto [sender, receiver] = support::make_oneshot<bool>();
        auto sender_box = std::make_shared<support::Sender<bool>>(std::move(sender));
        auto queued = app.platform().run_on_main([&app, failure = fetched.error(), sender_box] {
            show_startup_failure_dialog(app, failure, std::move(*sender_box));
        });
        bool again = false;
        // When the dialog cannot be queued, or the wait ends without an answer or with false, the
        // program exits with code 0.
        if (queued) {
            // The stop token can end the wait early, leaving no answer.
            auto answer = receiver.recv(app.stop_token());
            again = answer.has_value() && *answer;
        }
        if (!again) {
            app.exit(0);
            return;
        }
        // Every later attempt clears a rejected bundle first.
        retry = true;
    }
    activate_pack_and_open_main(app, std::move(slot), std::move(*pack));
}

void show_startup_failure_dialog(app::App& app, const std::string& failure, support::Sender<bool> answer) {
    platform::MessageDialog dialog;
    // The failure text comes first, then the first-use explanation after a blank line.
    dialog.message = fmt::format("{}\n\n{}", failure, kFirstUseExplanation);
    dialog.title = app.product_name() + "启动未完成";
    dialog.kind = platform::MessageKind::Warning;
    dialog.ok_label = "重试";
    dialog.cancel_label = "退出";
    // The dialog is parented only while the main window exists.
    if (app.platform().window(platform::kMainWindowLabel))
        dialog.parent = platform::kMainWindowLabel;
    auto sender = std::make_shared<support::Sender<bool>>(std::move(answer));
    app.platform().show_message(dialog, [sender](platform::MessageAnswer reply) {
        // A task that is gone no longer needs the answer.
        (void)sender->send(platform::is_affirmative(reply, "重试"));
    });
}

void activate_pack_and_open_main(app::App& app, scheme::ResourcePackSlotRef slot, archive::PakArchive pack) {
    {
        std::unique_lock lock(slot->lock);
        // The exclusive lock waits for pack lookups in flight.
        slot->pack = std::move(pack);
    }
    // Drops this task's reference before handing over to the main thread.
    slot.reset();
    if (!app.platform().run_on_main([&app] { create_main_window(app); }))
        app.exit(1);
}

void create_main_window(app::App& app) {
    auto created = create_main_webview(app.windows(), std::string(scheme::kMainPage));
    if (created)
        return;
    support::logger(kLogTarget)->error("main window creation failed: {}", created.error());
    platform::MessageDialog dialog;
    dialog.message = std::string(kWindowCreationFailed);
    dialog.title = app.product_name();
    dialog.kind = platform::MessageKind::Error;
    dialog.ok_label = "退出";
    // Any answer to the error dialog ends the program with code 1.
    app.platform().show_message(dialog, [&app](platform::MessageAnswer) { app.exit(1); });
}

}  // namespace zephra_desktop::startup
