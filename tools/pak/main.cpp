// velune-pak: builds, lists, verifies and extracts resource packs.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "packs/archive.h"
#include "pak_writer.h"
#include "support/base64.h"

namespace {

namespace fs = std::filesystem;
namespace archive = zephra_desktop::archive;
namespace pak_tool = zephra_desktop::pak_tool;

// Exit codes: 0 for success, kExitFailure when a command's work fails, kExitUsage when the
// arguments themselves are wrong, so scripts can tell the two apart.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Printed after every usage error and by the help command; keep it in step with the parsing in
// run_build, pack_paths and run_extract.
constexpr std::string_view kUsage =
    "usage:\n"
    "  velune-pak build <folder> <outdir> [--key BASE64] [--no-compress] [--version V] [--url U]...\n"
    "      packs every file below <folder> into <outdir>/resource.pak and <outdir>/manifest.json\n"
    "      and prints the bundle descriptor (JSON)\n"
    "  velune-pak list <pakdir> | <resource.pak> <manifest.json>\n"
    "  velune-pak verify <pakdir> | <resource.pak> <manifest.json>\n"
    "  velune-pak extract <pakdir> | <resource.pak> <manifest.json>  <outdir>\n";

// Reports a malformed command line on stderr followed by the usage text, and returns kExitUsage so
// callers can write return usage(...).
int usage(std::string_view problem) {
    std::cerr << "velune-pak: " << problem << "\n" << kUsage;
    return kExitUsage;
}

// Reports a failure of the work itself (I/O, a pack that will not load) without the usage text,
// and returns kExitFailure.
int fail(std::string_view problem) {
    std::cerr << "velune-pak: " << problem << "\n";
    return kExitFailure;
}

// Where a pack's two files live; list, verify and extract all read the same pair.
struct PackPaths {
    fs::path pak;
    fs::path manifest;
};

// A pack folder, or the two files named one by one.
std::optional<PackPaths> pack_paths(const std::vector<std::string>& args) {
    // One argument is a folder holding the names write_pack uses, e.g. "out" gives
    // out/resource.pak and out/manifest.json.
    if (args.size() == 1) {
        return PackPaths{fs::path(args[0]) / "resource.pak", fs::path(args[0]) / "manifest.json"};
    }
    if (args.size() == 2) {
        return PackPaths{args[0], args[1]};
    }
    // Zero arguments, or three or more, give nothing, which each caller turns into a usage error.
    return std::nullopt;
}

// Pairs each key with a pointer to its entry and sorts by key, so listing and extraction run in
// the same order whatever order pak.entries iterates in. The pointers refer into pak and are only
// valid while it lives.
std::vector<std::pair<std::string, const archive::PackEntry*>> sorted_entries(
    const archive::PakArchive& pak) {
    std::vector<std::pair<std::string, const archive::PackEntry*>> entries;
    entries.reserve(pak.entries.size());
    for (const auto& [key, entry] : pak.entries) {
        entries.emplace_back(key, &entry);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return entries;
}

// Options may appear anywhere around the two positional arguments; each --url adds one URL, while
// a repeated --key or --version replaces the earlier value.
int run_build(const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    pak_tool::BuildOptions options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Consumes the following argument as the option's value by advancing i, so the loop does
        // not see it again; gives nothing when the option is last.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return args[++i];
        };
        if (arg == "--no-compress") {
            options.compress = false;
        } else if (arg == "--key" || arg == "--version" || arg == "--url") {
            auto given = value();
            if (!given) {
                return usage(arg + " needs a value");
            }
            if (arg == "--key") {
                auto key = zephra_desktop::support::base64_decode(*given);
                if (!key) {
                    return usage("invalid --key: " + key.error());
                }
                // The check comes before the copy, so std::copy never writes past the fixed
                // 16-byte key.
                if (key->size() != 16) {
                    return usage("invalid --key: the key must be 16 bytes");
                }
                pak_tool::AesKey fixed{};
                std::copy(key->begin(), key->end(), fixed.begin());
                options.key = fixed;
            } else if (arg == "--version") {
                // A value made only of spaces, tabs or line breaks counts as blank, e.g. --version
                // " " is refused.
                if (given->find_first_not_of(" \t\r\n") == std::string::npos) {
                    return usage("--version must not be blank");
                }
                options.version = *given;
            } else {
                options.urls.push_back(*given);
            }
        } else if (arg.starts_with("--")) {
            return usage("unknown option " + arg);
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) {
        return usage("build takes <folder> <outdir>");
    }
    // A missing folder or a listing or read failure ends the run with kExitFailure.
    auto files = pak_tool::collect_folder(positional[0]);
    if (!files) {
        return fail(files.error());
    }
    // The program refuses a pack without a main page; say so now rather than at load time.
    if (std::none_of(files->begin(), files->end(), [](const pak_tool::PackFile& file) {
            // Comparing the normalised path means only a top-level index.html counts, not e.g.
            // "sub/index.html".
            return archive::normalize_archive_path(file.path) == "index.html";
        })) {
        return fail("no index.html directly below " + positional[0]);
    }
    auto pack = pak_tool::build_pack(*files, options);
    // The file contents are no longer needed once build_pack has encoded them, so clearing frees
    // that memory before writing.
    files->clear();
    if (auto written = pak_tool::write_pack(pack, positional[1]); !written) {
        return fail(written.error());
    }
    // Only the descriptor goes to stdout, so a script can capture it; all diagnostics go to
    // stderr.
    std::cout << pack.bundle_json() << "\n";
    return 0;
}

int run_list(const std::vector<std::string>& args) {
    auto paths = pack_paths(args);
    if (!paths) {
        return usage("list takes <pakdir> or <resource.pak> <manifest.json>");
    }
    auto pak = archive::load_pak(paths->pak, paths->manifest);
    if (!pak) {
        return fail(pak.error());
    }
    for (const auto& [key, entry] : sorted_entries(*pak)) {
        // One tab-separated line per entry: size in bytes, MIME type, archive key.
        std::cout << entry->bytes.size() << '\t' << entry->mime << '\t' << key << '\n';
    }
    return 0;
}

int run_verify(const std::vector<std::string>& args) {
    auto paths = pack_paths(args);
    if (!paths) {
        return usage("verify takes <pakdir> or <resource.pak> <manifest.json>");
    }
    auto pak = archive::load_pak(paths->pak, paths->manifest);
    if (!pak) {
        return fail(pak.error());
    }
    // Reaching here means load_pak accepted both files; the desktop runtime check below is a
    // separate second step with its own failure.
    std::cout << "pack opens: " << pak->entries.size() << " entries\n";
    if (!archive::pack_supports_desktop(*pak)) {
        return fail("the pack's desktop-runtime.json is missing or asks for more than this program offers");
    }
    std::cout << "desktop runtime requirements met\n";
    return 0;
}

int run_extract(const std::vector<std::string>& args) {
    // The last argument is always the output folder, so at least two are needed; the rest go to
    // pack_paths, which takes one or two.
    if (args.size() < 2) {
        return usage("extract takes <pakdir> or <resource.pak> <manifest.json>, then <outdir>");
    }
    auto paths = pack_paths(std::vector<std::string>(args.begin(), args.end() - 1));
    if (!paths) {
        return usage("extract takes <pakdir> or <resource.pak> <manifest.json>, then <outdir>");
    }
    const fs::path outdir = args.back();
    auto pak = archive::load_pak(paths->pak, paths->manifest);
    if (!pak) {
        return fail(pak.error());
    }
    // Keys are normalised (no empty, "." or ".." segments), so each lands below outdir.
    for (const auto& [key, entry] : sorted_entries(*pak)) {
        const fs::path target = outdir / fs::path(key);
        std::error_code error;
        // Entries may sit in subfolders, so each file's parent is created first; folders that
        // already exist are not an error.
        fs::create_directories(target.parent_path(), error);
        if (error) {
            return fail("cannot create " + target.parent_path().string() + ": " + error.message());
        }
        std::ofstream out(target, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(entry->bytes.data()),
                  static_cast<std::streamsize>(entry->bytes.size()));
        // Closing before the check flushes the stream, so a failed flush is also caught by !out.
        out.close();
        // A write failure stops extraction at once; files already written stay in outdir.
        if (!out) {
            return fail("cannot write " + target.string());
        }
    }
    std::cout << "extracted " << pak->entries.size() << " entries into " << outdir.string() << "\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        return usage("no command given");
    }
    const std::string_view command = argv[1];
    // Everything after the command name, passed unchanged to the chosen handler.
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "build") {
        return run_build(args);
    }
    if (command == "list") {
        return run_list(args);
    }
    if (command == "verify") {
        return run_verify(args);
    }
    if (command == "extract") {
        return run_extract(args);
    }
    // Help goes to stdout and returns 0, unlike a usage error.
    if (command == "help" || command == "--help" || command == "-h") {
        std::cout << kUsage;
        return 0;
    }
    return usage("unknown command " + std::string(command));
}
