// Replays the pack reader's fuzz target over the seed corpus, built in process.
#include <string>
#include <vector>

#include "pak_fuzz.h"
#include "replay.h"

int main(int argc, char** argv) {
    std::vector<std::string> seeds;
    for (const auto& [name, seed] : zephra_desktop::fuzz::pak_fuzz_seeds()) {
        seeds.emplace_back(seed.begin(), seed.end());
    }
    return zephra_desktop::fuzz::replay(seeds, argc, argv);
}
