#pragma once
// The API client's long-lived context: the network state behind its first-come-first-served lock,
// the one HTTP client, the shared diagnostic log and user agent, and the service configuration.
#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "network/diagnostics.h"
#include "network/protect.h"
#include "network/service_config.h"
#include "network/state.h"
#include "network/user_agent.h"
#include "support/http_client.h"
#include "support/runtime.h"

namespace zephra_desktop::network {

// Every NativeNetwork method but "prepareAssetBundle" holds `lock` for its whole run.
struct SharedNetworkState {
    support::FairMutex lock;
    NetworkState value;
};

// The fixed time limits, injectable so that tests need not wait on them.
struct NetworkLimits {
    std::chrono::milliseconds node_request{2000};
    std::chrono::milliseconds api_request{6000};
    std::chrono::milliseconds long_api_request{12000};  // "shop_order_create"
};

struct NetworkContext {
    std::shared_ptr<SharedNetworkState> network_state;
    std::shared_ptr<support::http::HttpClient> client;
    std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log;
    std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent;
    std::shared_ptr<const std::expected<ServiceConfig, std::string>> service_config;
    NetworkLimits limits;
    Entropy entropy;
};

// A fresh context with the service configuration that `load_service_config` finds in `folders`; the
// files it refused and a file it cannot use are logged as warnings.
NetworkContext new_network_context(std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log,
                                   std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                   const ServiceConfigFolders& folders);
// The same with a configuration given by the caller (tests, the demo).
NetworkContext new_network_context(std::shared_ptr<diagnostics::NativeDiagnosticLog> native_log,
                                   std::shared_ptr<user_agent::PlaybackUserAgent> playback_agent,
                                   std::expected<ServiceConfig, std::string> service_config);

}  // namespace zephra_desktop::network
