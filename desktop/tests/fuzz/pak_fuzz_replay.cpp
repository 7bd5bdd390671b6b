// Replays the fuzz target over the seed corpus (built in process) and over any files or folders
// named on the command line, so that the ordinary and the sanitizer builds run the harness too.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "pak_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::vector<std::uint8_t>& input) {
    LLVMFuzzerTestOneInput(input.data(), input.size());
}

void run_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    run(std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 0;
    for (const auto& [name, seed] : zephra_desktop::fuzz::pak_fuzz_seeds()) {
        run(std::vector<std::uint8_t>(seed.begin(), seed.end()));
        // Every prefix too: each one stops the readers at a different field.
        for (std::size_t cut = 0; cut < seed.size(); ++cut) {
            run(std::vector<std::uint8_t>(seed.begin(), seed.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
        ++count;
    }
    for (int i = 1; i < argc; ++i) {
        const std::filesystem::path path = argv[i];
        if (std::filesystem::is_directory(path)) {
            for (const auto& item : std::filesystem::directory_iterator(path)) {
                if (item.is_regular_file()) {
                    run_file(item.path());
                    ++count;
                }
            }
        } else {
            run_file(path);
            ++count;
        }
    }
    std::printf("replayed %zu inputs\n", count);
    return count > 0 ? 0 : 1;
}
