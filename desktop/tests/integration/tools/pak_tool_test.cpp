// Runs the real velune-pak binary: build a folder into a pack, then list, verify and extract it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "packs/archive.h"
#include "support/base64.h"
#include "support/crypto.h"
#include "support/hex.h"
#include "support/temp_dir.h"

#ifndef VELUNE_PAK_TOOL
#error "VELUNE_PAK_TOOL must name the velune-pak binary"
#endif

namespace zephra_desktop::pak_tool {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// exit_code stays -1 when the tool dies by a signal instead of exiting.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Parent folders are created first, so nested paths such as assets/js/app.js can be written
// directly.
void spit(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Output goes to files rather than pipes, so the parent can wait for the child first and read
// afterwards without the child blocking on a full pipe. The io folder is scoped to this call.
ToolRun run_tool(const std::vector<std::string>& args) {
    TempDir io("velune-pak-io");
    const fs::path out_path = io / "out";
    const fs::path err_path = io / "err";
    pid_t child = ::fork();
    if (child == 0) {
        int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> argv{const_cast<char*>(VELUNE_PAK_TOOL)};
        for (const std::string& arg : args) {
            // args outlives the exec, so pointers to its strings stay valid.
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        ::execv(VELUNE_PAK_TOOL, argv.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ToolRun run;
    // Exit code 127 marks a failed exec, -1 a death by signal.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out_path);
    run.err = slurp(err_path);
    return run;
}

// A site with nested folders, non-ASCII names, an empty file and a 5 MiB binary file.
std::map<std::string, std::string> sample_site(const fs::path& root) {
    // The fixed seed 7 gives the same 5 MiB (5,242,880 bytes) on every run. Random bytes barely
    // compress, so they set a floor for the pack size.
    std::mt19937 random(7);
    std::string big(5 << 20, '\0');
    for (char& c : big) {
        c = static_cast<char>(random() & 0xff);
    }
    std::map<std::string, std::string> files{
        {"index.html", "<!doctype html><title>home</title>"},
        {"desktop-runtime.json", R"({"protocol":1})"},
        {"assets/js/app.js", "console.log('app');"},
        {"assets/css/site.css", "body{margin:0}"},
        {"中文目录/页面 一.html", "<p>你好</p>"},
        {"media/big.bin", big},
        {"empty.txt", ""},
    };
    for (const auto& [path, content] : files) {
        spit(root / fs::path(path), content);
    }
    // The keys are relative paths with '/' separators, matching what read_tree produces, so
    // extraction can be compared map to map.
    return files;
}

std::map<std::string, std::string> read_tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::recursive_directory_iterator(root)) {
        if (item.is_regular_file()) {
            // generic_string gives '/' separators whatever the platform. Folders, including empty
            // ones, are left out.
            files[item.path().lexically_relative(root).generic_string()] = slurp(item.path());
        }
    }
    return files;
}

TEST(PakTool, BuildsAFolderThatListsVerifiesAndExtractsUnchanged) {
    TempDir work;
    const auto files = sample_site(work / "site");
    const support::AesKey key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    // The same base64 text must come back unchanged in the bundle descriptor and the manifest.
    const std::string key_text = support::base64_encode(key);

    ToolRun build =
        run_tool({"build", (work / "site").string(), (work / "pack").string(), "--key", key_text, "--version",
                  "2.3.4", "--url", "https://a.example/p.pak", "--url", "https://b.example/p.pak"});
    ASSERT_EQ(build.exit_code, 0) << build.err;

    // The printed bundle descriptor and the manifest describe the written pack file.
    const std::string pak_bytes = slurp(work / "pack" / "resource.pak");
    // The sha256 over the written pack file is what both the descriptor and the manifest must
    // report.
    const std::string sha = support::hex_lower(support::sha256(support::as_bytes(pak_bytes)));
    const auto bundle = nlohmann::ordered_json::parse(build.out);
    // ordered_json keeps insertion order, so this also checks the descriptor's key order: version,
    // sha256, key, urls.
    EXPECT_EQ(bundle.dump(),
              nlohmann::ordered_json({{"version", "2.3.4"},
                                      {"sha256", sha},
                                      {"key", key_text},
                                      {"urls", {"https://a.example/p.pak", "https://b.example/p.pak"}}})
                  .dump());
    // The manifest is compact with keys in alphabetical order, and it carries no urls.
    EXPECT_EQ(slurp(work / "pack" / "manifest.json"),
              R"({"key":")" + key_text + R"(","sha256":")" + sha + R"(","version":"2.3.4"})");
    // Compressed: the random 5 MiB dominate, the rest shrinks.
    EXPECT_LT(pak_bytes.size(), (5u << 20) + 1024);

    // The program's own reader sees every file under its relative path, typed by extension.
    auto archive = archive::load_pak(work / "pack" / "resource.pak", work / "pack" / "manifest.json");
    ASSERT_TRUE(archive.has_value()) << archive.error();
    // Seven entries, the empty file included. A missing or extra entry fails here before the
    // per-file checks.
    ASSERT_EQ(archive->entries.size(), files.size());
    for (const auto& [path, content] : files) {
        const archive::PackEntry* entry = archive->find(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(support::as_text(entry->bytes), content) << path;
    }
    EXPECT_EQ(archive->find("index.html")->mime, "text/html");
    EXPECT_EQ(archive->find("assets/css/site.css")->mime, "text/css");

    ToolRun list = run_tool({"list", (work / "pack").string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The list format is size, tab, mime, tab, path per line. It is built in the map's sorted path
    // order, so the tool must list entries in that same order.
    std::string expected_list;
    for (const auto& [path, content] : files) {
        expected_list +=
            std::to_string(content.size()) + "\t" + archive->find(path)->mime + "\t" + path + "\n";
    }
    EXPECT_EQ(list.out, expected_list);

    ToolRun verify = run_tool(
        {"verify", (work / "pack" / "resource.pak").string(), (work / "pack" / "manifest.json").string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(verify.out,
              "pack opens: " + std::to_string(files.size()) + " entries\ndesktop runtime requirements met\n");

    ToolRun extract = run_tool({"extract", (work / "pack").string(), (work / "out").string()});
    ASSERT_EQ(extract.exit_code, 0) << extract.err;
    // The round trip keeps the non-ASCII names, the empty file and the 5 MiB file byte for byte.
    EXPECT_EQ(read_tree(work / "out"), files);
}

TEST(PakTool, BuildsUncompressedWithARandomKey) {
    TempDir work;
    const auto files = sample_site(work / "site");
    // Without --key, each build picks its own key, so two builds of one folder must differ in key.
    ToolRun first = run_tool({"build", (work / "site").string(), (work / "one").string(), "--no-compress"});
    ToolRun second = run_tool({"build", (work / "site").string(), (work / "two").string(), "--no-compress"});
    ASSERT_EQ(first.exit_code, 0) << first.err;
    ASSERT_EQ(second.exit_code, 0) << second.err;
    const auto one = nlohmann::json::parse(first.out);
    const auto two = nlohmann::json::parse(second.out);
    EXPECT_NE(one["key"], two["key"]);
    EXPECT_EQ(one["urls"], nlohmann::json::array());
    // A random key is still 16 bytes, the same length the build with --key requires.
    EXPECT_EQ(support::base64_decode(one["key"].get<std::string>()).value().size(), 16u);

    std::size_t total = 0;
    for (const auto& [path, content] : files) {
        total += content.size();
    }
    // With nothing compressed, the pack must exceed the summed size of all files, 5 MiB plus the
    // small ones.
    EXPECT_GT(fs::file_size(work / "one" / "resource.pak"), total);

    ToolRun extract = run_tool({"extract", (work / "one").string(), (work / "out").string()});
    ASSERT_EQ(extract.exit_code, 0) << extract.err;
    EXPECT_EQ(read_tree(work / "out"), files);
}

TEST(PakTool, ReportsUsageAndPackFaults) {
    TempDir work;
    // Building succeeds without desktop-runtime.json. Only verify checks for it, in the verify
    // case below.
    spit(work / "site" / "index.html", "home");  // no desktop-runtime.json
    spit(work / "site" / "sub" / "page.html", "a folder without a main page");
    ASSERT_EQ(run_tool({"build", (work / "site").string(), (work / "pack").string()}).exit_code, 0);
    std::string tampered = slurp(work / "pack" / "resource.pak");
    // Flipping the lowest bit of the last byte changes the pack's sha256. The original manifest is
    // copied beside it, so the mismatch is caught on open.
    tampered.back() ^= 1;
    spit(work / "bad" / "resource.pak", tampered);
    fs::copy_file(work / "pack" / "manifest.json", work / "bad" / "manifest.json");

    struct Case {
        std::vector<std::string> args;
        int exit_code;
        std::string err_part;
    };
    // Exit code 2 marks a usage error and 1 a fault in the input. Each case also needs a part of
    // its message on stderr.
    for (const Case& c : {
             Case{{}, 2, "usage:"},
             Case{{"pack"}, 2, "unknown command pack"},
             Case{{"build", (work / "site").string()}, 2, "build takes <folder> <outdir>"},
             Case{{"build", (work / "site").string(), (work / "x").string(), "--key", "short"},
                  2,
                  "invalid --key"},
             Case{{"build", (work / "site").string(), (work / "x").string(), "--key", "AAAAAAAAAAAAAAAAAAAA"},
                  2,
                  "the key must be 16 bytes"},
             Case{{"build", (work / "site").string(), (work / "x").string(), "--url"},
                  2,
                  "--url needs a value"},
             Case{{"build", (work / "site").string(), (work / "x").string(), "--fast"},
                  2,
                  "unknown option --fast"},
             Case{{"build", (work / "nowhere").string(), (work / "x").string()}, 1, "not a folder"},
             Case{{"build", (work / "site" / "sub").string(), (work / "x").string()}, 1, "no index.html"},
             Case{{"list", (work / "bad").string()}, 1, "PAK sha256 mismatch"},
             Case{{"list", (work / "nowhere").string()}, 1, "failed to read PAK resource"},
             Case{{"list"}, 2, "list takes"},
             Case{{"verify", (work / "pack").string()}, 1, "desktop-runtime.json"},
             Case{{"extract", (work / "pack").string()}, 2, "extract takes"},
         }) {
        ToolRun run = run_tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << ::testing::PrintToString(c.args) << run.err;
        EXPECT_NE(run.err.find(c.err_part), std::string::npos) << ::testing::PrintToString(c.args) << run.err;
    }
    // No failing build may leave an output folder behind.
    EXPECT_FALSE(fs::exists(work / "x"));
}

}  // namespace
}  // namespace zephra_desktop::pak_tool
