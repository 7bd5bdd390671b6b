// The desktop program on Linux: GTK 3 + WebKitGTK behind the platform layer.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/gtk/gtk_platform.h"
#include "platform/gtk/runtime_folder.h"
#include "shell/app.h"
#include "shell/host.h"
#include "support/bounded_read.h"
#include "support/close_on_exec.h"
#include "support/descriptor_limit.h"
#include "support/log.h"

namespace {

namespace fs = std::filesystem;
using namespace zephra_desktop;

// The program icon: the one the build places beside the executable, else the installed icon theme's
// (<prefix>/share/icons/hicolor, the same drawing); none when neither is there.
std::vector<std::uint8_t> read_program_icon(const fs::path& executable) {
    const fs::path folder = executable.parent_path();
    for (const fs::path& path :
         {folder / "velune-icon.png", folder.parent_path() / "share/icons/hicolor/128x128/apps" /
                                          (std::string(host::kIdentifier) + ".png")}) {
        if (auto bytes = support::read_file(path))
            return {bytes->begin(), bytes->end()};
    }
    return {};
}

fs::path executable_path(const char* argv0) {
    std::error_code error;
    auto path = fs::read_symlink("/proc/self/exe", error);
    return error ? fs::path(argv0) : path;
}

}  // namespace

int main(int argc, char** argv) {
    // What the launcher left open is not the web engine's children's to hold.
    support::mark_inherited_close_on_exec();
    // Before GTK, the web engine or any thread reads the environment.
    if (auto settled = platform::gtk::settle_runtime_dir(); !settled) {
        std::fprintf(stderr, "%s\n", settled.error().c_str());
        return 1;
    }
    // First, before any thread starts: the loopback servers hold descriptors per client, and the usual
    // soft limit of 1024 would leave the state files, the API requests and the log none.
    if (auto raised = support::raise_descriptor_limit())
        support::logger()->debug("descriptor limit: {}", *raised);
    else
        support::logger()->debug("{}", raised.error());
    // A limit the program cannot run with is said at once; with a display, the log and a dialog say it
    // too before the program ends (app::AppOptions::start_refusal).
    app::AppOptions app_options;
    app_options.start_refusal = support::descriptor_limit_shortage(support::descriptor_limit());
    if (app_options.start_refusal)
        std::fprintf(stderr, "%s\n", app_options.start_refusal->c_str());
    platform::gtk::GtkPlatformOptions options;
    options.args.assign(argv + 1, argv + argc);
    // The windows' class (WM_CLASS: name and class) is the bundle identifier, as the desktop entry's
    // StartupWMClass says, so that a dock lists the windows under the entry. GTK's start sets the
    // class from the program name with a capital first letter: it is set again after it.
    const std::string identifier(host::kIdentifier);
    g_set_prgname(identifier.c_str());
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "failed to initialise GTK: no display\n");
        return 1;
    }
    gdk_set_program_class(identifier.c_str());
    // The web engine keeps its data under the local root, beside the program's own state.
    // Its local storage and IndexedDB hold the page's session, so the folder is the owner's alone.
    if (auto paths = host::resolve_host_paths(host::program_host_config(), host::process_environment())) {
        options.web_data_dir = paths->local_root / "webview";
        (void)host::make_folders_private({paths->local_root, options.web_data_dir});
    }
    options.window_icon_png = read_program_icon(executable_path(argv[0]));
    platform::gtk::GtkPlatform platform(std::move(options));
    // Ctrl+C and a polite kill end the program as its own "quit" does: through the loop, which saves
    // the window layouts on the way out.
    auto on_signal = [](gpointer data) -> gboolean {
        static_cast<platform::gtk::GtkPlatform*>(data)->exit(0);
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGINT, on_signal, &platform);
    g_unix_signal_add(SIGTERM, on_signal, &platform);
    return app::run(platform, std::move(app_options));
}
