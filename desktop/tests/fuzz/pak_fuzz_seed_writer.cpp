// Writes the pack fuzzer's seed corpus into a folder (used by scripts/fuzz).
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "pak_fuzz.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pak_fuzz_seeds <outdir>\n");
        return 2;
    }
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out);
    for (const auto& [name, seed] : zephra_desktop::fuzz::pak_fuzz_seeds()) {
        std::ofstream file(out / name, std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(seed.data()), static_cast<std::streamsize>(seed.size()));
        if (!file) {
            std::fprintf(stderr, "pak_fuzz_seeds: cannot write %s\n", (out / name).c_str());
            return 1;
        }
    }
    return 0;
}
