// The main of the GTK test program, whose helper roles play the later starts of the single-instance
// and restart tests.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/gtk/single_instance.h"

int main(int argc, char** argv) {
    using zephra_desktop::platform::gtk::SingleInstanceGuard;
    const std::vector<std::string> args(argv + 1, argv + argc);
    // Helper roles of the single-instance and restart tests.
    if (args.size() >= 2 && args[0] == "--acquire-child") {
        SingleInstanceGuard guard;
        std::vector<std::string> rest(args.begin() + 2, args.end());
        auto acquired = guard.acquire(args[1], rest, std::filesystem::current_path(), [](auto, auto) {});
        if (!acquired) {
            std::fprintf(stderr, "%s\n", acquired.error().c_str());
            return 12;
        }
        return *acquired ? 11 : 10;
    }
    if (args.size() == 3 && args[0] == "--restart-child") {
        SingleInstanceGuard guard;
        auto acquired = guard.acquire(args[1], {}, "/", [](auto, auto) {});
        std::ofstream(args[2]) << (!acquired   ? acquired.error()
                                   : *acquired ? "first"
                                               : "handed over")
                               << "\n";
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases needs no display; running them does.
    if (!gtk_init_check(&argc, &argv) && !::testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr,
                     "integration_gtk: no display; run it on one of its own: "
                     "desktop/tests/support/run_with_display.sh %s\n",
                     argv[0]);
        return 1;
    }
    return RUN_ALL_TESTS();
}
