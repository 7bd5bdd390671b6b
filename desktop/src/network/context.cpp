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
    context.service_config =
        std::make_shared<const std::expected<ServiceConfig, std::string>>(std::move(service_config));
    return context;
}

NetworkContext new_network_context(std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log,
                                   std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent) {
    auto config = load_service_config();
    if (!config) {
        support::logger("zephra_desktop::network")->warn("{}", config.error());
    }
    return new_network_context(std::move(native_log), std::move(playback_agent), std::move(config));
}

}  // namespace zephra_desktop::network
