#pragma once
// Runs a fuzz target over its seeds, every prefix of each (each one stops a reader in a different
// state), and any files or folders named on the command line, so that the ordinary and the
// sanitizer builds run the harness too; or writes the seeds out for the fuzzer.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace zephra_desktop::fuzz {

inline void replay_one(std::string_view input) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
}

// With "--write-seeds FOLDER", writes the seeds there, one file each, for the fuzzer to start from.
inline int replay(const std::vector<std::string>& seeds, int argc, char** argv) {
    if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
        const std::filesystem::path folder = argv[2];
        std::filesystem::create_directories(folder);
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            std::ofstream(folder / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
        }
        return 0;
    }
    std::size_t count = 0;
    for (const std::string& seed : seeds) {
        replay_one(seed);
        for (std::size_t cut = 0; cut < seed.size(); ++cut) {
            replay_one(std::string_view(seed).substr(0, cut));
        }
        ++count;
    }
    const auto replay_file = [&](const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        replay_one(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
        ++count;
    };
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& item : std::filesystem::directory_iterator(path)) {
                if (item.is_regular_file()) {
                    replay_file(item.path());
                }
            }
        } else {
            replay_file(path);
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count > 0 ? 0 : 1;
}

}  // namespace zephra_desktop::fuzz
