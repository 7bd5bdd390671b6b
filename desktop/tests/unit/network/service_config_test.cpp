#include "network/service_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace zephra_desktop::network {
namespace {

TEST(ServiceConfigFile, ReadsEveryMember) {
    auto config = parse_service_config(R"({
        "entryEndpoints": ["aHR0cHM6Ly9hLmV4YW1wbGUvdjEvZW50cnkv", "b2"],
        "apiBodyKey": "0123456789abcdef",
        "applicationKey": "0123456789abcdefgh",
        "disguiseKey": "0123456789abcdef0123456789abcdef0123456789abcdef",
        "timeSlotMs": 30000,
        "imageWrapKey": "wrap"
    })");
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->entry_endpoints,
              (std::vector<std::string>{"aHR0cHM6Ly9hLmV4YW1wbGUvdjEvZW50cnkv", "b2"}));
    EXPECT_EQ(config->time_slot_ms, 30'000u);
    EXPECT_EQ(config->image_wrap_key, "wrap");
    EXPECT_TRUE(check_api_body_key(*config).has_value());
    EXPECT_TRUE(check_application_key(*config).has_value());
    EXPECT_TRUE(check_disguise_settings(*config).has_value());
}

TEST(ServiceConfigFile, RefusesAFileOfTheWrongShape) {
    for (std::string_view text :
         {R"({"entryEndpoints": "one"})", R"({"entryEndpoints": [1]})", R"({"timeSlotMs": -1})",
          R"({"timeSlotMs": 1.5})", R"({"apiBodyKey": 16})", R"({"apiKey": "x"})",
          R"({"apiBodyKey": "a", "apiBodyKey": "b"})", "[]", "{"}) {
        auto config = parse_service_config(text);
        EXPECT_FALSE(config.has_value()) << text;
    }
}

TEST(ServiceConfigFile, ValuesOfTheWrongSizeAreNamedWhereTheyAreUsed) {
    auto config = parse_service_config(R"({"apiBodyKey": "short", "applicationKey": "k", "timeSlotMs": 0})");
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(check_api_body_key(*config).error(), "invalid API AES key");
    EXPECT_EQ(check_application_key(*config).error(), "invalid API application key");
    EXPECT_EQ(check_disguise_settings(*config).error(), "invalid API disguise key");
    config->disguise_key = std::string(48, 'k');
    EXPECT_EQ(check_disguise_settings(*config).error(), "invalid API time slot");
}

// A configuration file with an explicit mode, whatever the umask.
void write_config(const std::filesystem::path& path, std::string_view text, mode_t mode = 0644) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The environment names the file: it is read whatever its mode (the user named it), and when it is
// missing the folders are not looked at.
TEST(ServiceConfigFile, TheEnvironmentNamesTheFileAndAMissingFileIsEmpty) {
    testing::TempDir dir;
    const ServiceConfigFolders folders{.executable = dir / "bin", .system = dir / "etc"};
    write_config(folders.executable / "service-config.json", R"({"timeSlotMs": 2})");
    const auto file = dir / "service.json";
    ::setenv(std::string(kServiceConfigEnvironment).c_str(), file.c_str(), 1);
    auto missing = load_service_config(folders);
    EXPECT_EQ(missing.path, std::filesystem::path());
    ASSERT_TRUE(missing.config.has_value());
    EXPECT_EQ(missing.config->time_slot_ms, 0u);

    write_config(file, R"({"timeSlotMs": "soon"})", 0666);
    auto broken = load_service_config(folders);
    EXPECT_EQ(broken.path, file);
    ASSERT_FALSE(broken.config.has_value());
    EXPECT_TRUE(broken.config.error().starts_with("invalid service configuration " + file.string() + ": "))
        << broken.config.error();

    write_config(file, R"({"entryEndpoints": ["e1"], "timeSlotMs": 5})", 0666);
    auto read = load_service_config(folders);
    ASSERT_TRUE(read.config.has_value());
    EXPECT_EQ(read.config->time_slot_ms, 5u);
    EXPECT_TRUE(read.refused.empty());
    ::unsetenv(std::string(kServiceConfigEnvironment).c_str());
    EXPECT_EQ(load_service_config(folders).path, folders.executable / "service-config.json");
}

// The places in their order: the environment's file (even a missing one), then the file beside the
// executable, then the system folder's, then none (the empty configuration). Each place's file has a
// time slot of its own, so the configuration read shows which file was taken.
TEST(ServiceConfigFile, IsLookedForInTheEnvironmentBesideTheExecutableThenInTheSystemFolder) {
    struct Case {
        const char* name;
        bool named, named_exists, beside, system;
        std::uint64_t slot;  // of the file read; 0: the empty configuration
    };
    const Case cases[] = {
        {"the environment's file before both folders", true, true, true, true, 1},
        {"a named file that is missing is not passed over", true, false, true, true, 0},
        {"beside the executable before the system folder", false, false, true, true, 2},
        {"the system folder when nothing is beside the executable", false, false, false, true, 3},
        {"no file anywhere", false, false, false, false, 0},
    };
    const std::string variable(kServiceConfigEnvironment);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const ServiceConfigFolders folders{.executable = dir / "bin",
                                           .system = dir / "etc" / "velune-desktop"};
        std::filesystem::create_directories(folders.executable);
        std::filesystem::create_directories(folders.system);
        const auto named = dir / "named.json";
        if (c.named_exists)
            write_config(named, R"({"timeSlotMs": 1})");
        if (c.beside)
            write_config(folders.executable / "service-config.json", R"({"timeSlotMs": 2})");
        if (c.system)
            write_config(folders.system / "service-config.json", R"({"timeSlotMs": 3})");
        if (c.named)
            ::setenv(variable.c_str(), named.c_str(), 1);
        else
            ::setenv(variable.c_str(), "", 1);  // empty counts as unset

        const std::filesystem::path expected_path = c.named_exists ? named
                                                    : c.named      ? std::filesystem::path()
                                                    : c.beside ? folders.executable / "service-config.json"
                                                    : c.system ? folders.system / "service-config.json"
                                                               : std::filesystem::path();
        auto found = load_service_config(folders);
        EXPECT_EQ(found.path, expected_path);
        ASSERT_TRUE(found.config.has_value()) << found.config.error();
        EXPECT_EQ(found.config->time_slot_ms, c.slot);
        EXPECT_TRUE(found.refused.empty());
    }
    ::unsetenv(variable.c_str());
}

// A file of the folders that someone other than the program's user or root could have written, after
// following links, is refused with its reason and the next place is tried. The file beside the
// executable has time slot 2, the system folder's 3.
TEST(ServiceConfigFile, AFileOthersCouldHaveWrittenIsRefusedAndTheNextPlaceTried) {
    constexpr uid_t kNobody = 65534;
    struct Case {
        const char* name;
        mode_t mode;         // of the file beside the executable (or of the file its link leads to)
        uid_t owner;         // its owner; kOwn: the program's user
        bool linked;         // the name beside the executable is a link to a file in another folder
        bool open_folder;    // the folder beside the executable is writable by everyone
        mode_t system_mode;  // of the system folder's file
        std::uint64_t slot;  // of the file read; 0: none
        std::vector<std::string> refusals;  // the reasons, in look-up order
    };
    constexpr uid_t kOwn = static_cast<uid_t>(-1);
    const std::string beside_0666 = "writable by group or others (mode 0666)";
    const Case cases[] = {
        {"the user's own file, 0644", 0644, kOwn, false, false, 0644, 2, {}},
        {"the user's own file, 0600", 0600, kOwn, false, false, 0644, 2, {}},
        {"writable by everyone", 0666, kOwn, false, false, 0644, 3, {beside_0666}},
        {"writable by the group",
         0620,
         kOwn,
         false,
         false,
         0644,
         3,
         {"writable by group or others (mode 0620)"}},
        {"writable by others only",
         0642,
         kOwn,
         false,
         false,
         0644,
         3,
         {"writable by group or others (mode 0642)"}},
        {"owned by another user",
         0644,
         kNobody,
         false,
         false,
         0644,
         3,
         {"owned by uid 65534, neither the program's user (uid " + std::to_string(::geteuid()) +
          ") nor root"}},
        {"owned by root", 0644, 0, false, false, 0644, 2, {}},
        {"a link to a file writable by everyone", 0666, kOwn, true, false, 0644, 3, {beside_0666}},
        {"a link to a good file", 0644, kOwn, true, false, 0644, 2, {}},
        {"the folder's mode is not the file's", 0644, kOwn, false, true, 0644, 2, {}},
        {"refused in both places: no file",
         0666,
         kOwn,
         false,
         false,
         0666,
         0,
         {beside_0666, "writable by group or others (mode 0666)"}},
    };
    ::unsetenv(std::string(kServiceConfigEnvironment).c_str());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only root can give a file away (as in CI); elsewhere those cases are left out.
        if (c.owner != kOwn && c.owner != ::geteuid() && ::geteuid() != 0)
            continue;
        testing::TempDir dir;
        const ServiceConfigFolders folders{.executable = dir / "bin", .system = dir / "etc"};
        const auto beside = folders.executable / "service-config.json";
        const auto system = folders.system / "service-config.json";
        const auto file = c.linked ? dir / "elsewhere" / "config.json" : beside;
        write_config(file, R"({"timeSlotMs": 2})", c.mode);
        if (c.owner != kOwn) {
            ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        std::filesystem::create_directories(folders.executable);
        if (c.linked)
            std::filesystem::create_symlink(file, beside);
        if (c.open_folder) {
            ASSERT_EQ(::chmod(folders.executable.c_str(), 0777), 0);
        }
        write_config(system, R"({"timeSlotMs": 3})", c.system_mode);

        auto found = load_service_config(folders);
        ASSERT_TRUE(found.config.has_value()) << found.config.error();
        EXPECT_EQ(found.config->time_slot_ms, c.slot);
        EXPECT_EQ(found.path, c.slot == 2 ? beside : c.slot == 3 ? system : std::filesystem::path());
        std::vector<std::string> expected;
        const std::string link_note = c.linked ? " (a link to " + file.string() + ")" : "";
        for (std::size_t i = 0; i < c.refusals.size(); ++i) {
            expected.push_back("refused service configuration " +
                               (i == 0 ? beside.string() + link_note : system.string()) + ": " +
                               c.refusals[i]);
        }
        EXPECT_EQ(found.refused, expected);
    }
}

// A broken file in the first folder that has one is reported, not passed over for the next folder.
TEST(ServiceConfigFile, ABrokenFileBesideTheExecutableIsReportedNotPassedOver) {
    testing::TempDir dir;
    const ServiceConfigFolders folders{.executable = dir / "bin", .system = dir / "etc"};
    write_config(folders.executable / "service-config.json", "{");
    write_config(folders.system / "service-config.json", R"({"timeSlotMs": 3})");
    ::unsetenv(std::string(kServiceConfigEnvironment).c_str());
    auto found = load_service_config(folders);
    ASSERT_FALSE(found.config.has_value());
    EXPECT_TRUE(found.config.error().starts_with("invalid service configuration " +
                                                 (folders.executable / "service-config.json").string()))
        << found.config.error();
}

// The folder of the program's file (the working folder when it is not known) and the system's.
TEST(ServiceConfigFile, TheProgramLooksBesideItsExecutableAndInEtc) {
    const struct {
        std::optional<std::filesystem::path> executable;
        std::filesystem::path folder;
    } cases[] = {
        {"/opt/velune/bin/velune_desktop", "/opt/velune/bin"},
        {"/usr/bin/velune-desktop", "/usr/bin"},
        {"/home/a b/Velune.Desktop/velune_desktop", "/home/a b/Velune.Desktop"},
        {"/velune_desktop", "/"},
        {std::nullopt, "."},
    };
    for (const auto& c : cases) {
        const std::string label = c.executable ? c.executable->string() : "(unknown)";
        const auto folders = service_config_folders(c.executable);
        EXPECT_EQ(folders.executable, c.folder) << label;
        EXPECT_EQ(folders.system, std::filesystem::path("/etc/velune-desktop")) << label;
    }
}

// A FIFO or an oversized file in place of the configuration is refused at once (a FIFO used to hold
// the start in open() itself).
TEST(ServiceConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
    testing::TempDir dir;
    const auto fifo = dir / "fifo.json";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto piped = read_service_config(fifo);
    ASSERT_FALSE(piped.has_value());
    EXPECT_EQ(piped.error(),
              "failed to read service configuration " + fifo.string() + ": not a regular file");

    const auto big = dir / "big.json";
    std::ofstream(big).close();
    std::filesystem::resize_file(big, 100'000'000'000ULL);
    auto oversized = read_service_config(big);
    ASSERT_FALSE(oversized.has_value());
    EXPECT_EQ(oversized.error(),
              "failed to read service configuration " + big.string() + ": file is larger than 1048576 bytes");
}

}  // namespace
}  // namespace zephra_desktop::network
