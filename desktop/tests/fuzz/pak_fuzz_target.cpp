// libFuzzer entry for the pack reader. Besides the sanitizers, it checks the invariants that the
// rest of the program relies on, so a wrong result is a crash too.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "packs/archive.h"
#include "pak_fuzz.h"
#include "require.h"

namespace {

using namespace zephra_desktop;

using zephra_desktop::fuzz::require;

// A key never holds empty, "." or ".." segments, never starts or ends with "/", and is never empty.
void check_key(std::string_view key) {
    require(!key.empty());
    require(key.front() != '/' && key.back() != '/');
    std::size_t start = 0;
    while (start <= key.size()) {
        std::size_t slash = key.find('/', start);
        if (slash == std::string_view::npos) {
            slash = key.size();
        }
        std::string_view segment = key.substr(start, slash - start);
        require(!segment.empty() && segment != "." && segment != "..");
        start = slash + 1;
    }
}

void check_archive(const archive::PakArchive& pak) {
    require(pak.find("index.html") != nullptr);
    for (const auto& [key, entry] : pak.entries) {
        check_key(key);
        // A key read back as a request path finds its own entry (a "%" would be decoded again).
        if (key.find('%') == std::string::npos) {
            require(archive::lookup_archive_path(pak, key) == &entry);
        }
    }
    require(archive::lookup_archive_path(pak, "/") == pak.find("index.html"));
}

const archive::PakArchive& sample_archive() {
    static const archive::PakArchive pak = [] {
        archive::PakArchive built;
        for (const char* key : {"index.html", "assets/app.js", "docs/index.html", "a%b/c.txt"}) {
            built.entries.emplace(key, archive::PackEntry{"text/plain", support::to_bytes(key)});
        }
        return built;
    }();
    return pak;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const support::ByteView input(data + 1, size - 1);
    switch (static_cast<fuzz::PakFuzzInput>(data[0] % fuzz::kPakFuzzInputCount)) {
        case fuzz::PakFuzzInput::PackFile: {
            auto offset = archive::find_bpak_offset(input);
            if (!offset) {
                break;
            }
            require(*offset + 4 <= input.size());
            auto payload = archive::open_bpak(input.subspan(*offset), fuzz::kPakFuzzKey);
            if (!payload) {
                require(!payload.error().empty());
                break;
            }
            if (auto pak = archive::parse_bpar(*payload)) {
                check_archive(*pak);
            }
            break;
        }
        case fuzz::PakFuzzInput::Archive: {
            auto pak = archive::parse_bpar(input);
            if (pak) {
                check_archive(*pak);
            } else {
                require(!pak.error().empty());
            }
            break;
        }
        case fuzz::PakFuzzInput::Requirements: {
            auto requirements = archive::parse_resource_requirements(input);
            if (!requirements) {
                require(!requirements.error().empty());
            }
            // The same bytes as a pack's runtime file: parsed again and checked against the contract.
            archive::PakArchive pak;
            pak.entries.emplace("index.html", archive::PackEntry{"text/html", {}});
            pak.entries.emplace(
                "desktop-runtime.json",
                archive::PackEntry{"application/json", support::Bytes(input.begin(), input.end())});
            require(!archive::pack_supports_desktop(pak) || requirements.has_value());
            auto manifest = archive::parse_pak_manifest(input);
            if (!manifest) {
                require(!manifest.error().empty());
            }
            break;
        }
        case fuzz::PakFuzzInput::RequestPath: {
            const std::string_view path = support::as_text(input);
            const std::string key = archive::normalize_archive_path(path);
            check_key(key);
            require(archive::normalize_archive_path(key) == key || key.find('%') != std::string::npos);
            const archive::PackEntry* entry = archive::lookup_archive_path(sample_archive(), path);
            if (entry != nullptr) {
                require(entry == sample_archive().find(support::as_text(entry->bytes)));
            }
            break;
        }
    }
    return 0;
}
