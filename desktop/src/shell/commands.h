#pragma once
// The shell joins the command and plugin rows that each subsystem writes (bridge, shell, packs,
// windows, downloads; plugins, network, downloads, media) into the lists the bridge's dispatcher,
// the platform's one command handler, routes by (bridge/commands.h says where each kind runs and how
// calls are answered). Its own rows are the few that need the whole application: the boot failure
// report, the settings, the diagnostics export and the URL opener.
//
// Commands run where their rows say: at once on the main thread, as window work, or as tasks on the
// blocking pool, since they wait on a dialog, the network or a lock, except a plugin call whose plugin
// never waits, which runs on the worker pool.
#include <memory>
#include <vector>

#include "bridge/bridge.h"
#include "bridge/commands.h"
#include "bridge/plugins.h"
#include "downloads/deps.h"
#include "media/proxy.h"
#include "network/network.h"
#include "plugins/registry.h"

namespace zephra_desktop::app {
class App;
}

namespace zephra_desktop::commands {

// What the plugin rows of every subsystem borrow (plugins, network, downloads, media).
struct PluginRowDeps {
    shell_plugins::PluginDeps plugins;
    const network::NetworkContext& network_context;
    network::NetworkDeps network;
    network::PrepareAssetBundle prepare_asset_bundle;
    downloads::DownloadsDeps downloads;
    std::shared_ptr<media::ProxyContext> proxy_context;
    media::ProxyDeps proxy;
};
// Every subsystem's plugin rows, in name order: the program's (plugin_rows) and the tests' plugin
// fixture's, so that both serve the same plugins.
std::vector<PluginRow> join_plugin_rows(PluginRowDeps deps);

// The commands the pages may call, in the order the contract lists them.
std::vector<CommandRow> page_command_rows(app::App& app);
// The dispatcher's rows: the pages' commands, then the shell's built-in "plugin:" keys this program
// serves itself (the URL opener's open_url and two window keys). Any other built-in key is left
// unhandled, which the authority answers with "Command {key} not found".
std::vector<CommandRow> command_rows(app::App& app);
// The plugins `desktop_plugin_call` serves, in name order.
std::vector<PluginRow> plugin_rows(app::App& app);
// The contract the pages are given, from the page command rows and the plugin rows (App builds it
// once; the runtime object, `desktop_runtime_info` and the plugin calls' allow-list read it).
bridge::Contract program_contract(app::App& app);

}  // namespace zephra_desktop::commands
