/*
 * Builds the network context: a fresh shared state and HTTP client, the caller's log and user
 * agent, and the service configuration, kept read-only behind a shared pointer. The folder
 * overload loads the configuration first, logs each refused file and any load error as a warning,
 * and then hands over to the other overload, so a failed load still yields a context that carries
 * the error text.
 */
#include "network/context.h"
#include "support/log.h"

#include <spdlog/spdlog.h>

namespace zephra_desktop::network {

NetworkContext new_network_context(std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log,
                                   std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                   std::expected<ServiceConfig, std::string> service_config) {
    NetworkContext context;
    context.network_state = std::make_shared<SharedNetworkState>();
    context.client = std::make_shared<support::http::HttpClient>();
    context.native_log = std::move(native_log);
    context.playback_agent = std::move(playback_agent);
    // Wrapped in a shared const object, so every copy of the context sees the same configuration
    // or the same error; refresh_api_nodes answers with that error text when there is no
    // configuration.
    context.service_config =
        std::make_shared<const std::expected<ServiceConfig, std::string>>(std::move(service_config));
    return context;
}

NetworkContext new_network_context(std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log,
                                   std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                   const ServiceConfigFolders& folders) {
    auto found = load_service_config(folders);
    auto log = support::logger("zephra_desktop::network");
    for (const auto& refused : found.refused)
        log->warn("{}", refused);
    // A missing configuration does not stop construction: the error is logged here and also kept
    // in the context.
    if (!found.config)
        log->warn("{}", found.config.error());
    return new_network_context(std::move(native_log), std::move(playback_agent), std::move(found.config));
}

}  // namespace zephra_desktop::network
