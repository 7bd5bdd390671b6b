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
    gtk_init_check(&argc, &argv);
    return RUN_ALL_TESTS();
}
