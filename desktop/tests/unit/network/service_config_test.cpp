#include "network/service_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>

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

TEST(ServiceConfigFile, TheEnvironmentNamesTheFileAndAMissingFileIsEmpty) {
    testing::TempDir dir;
    const auto file = dir / "service.json";
    ::setenv(std::string(kServiceConfigEnvironment).c_str(), file.c_str(), 1);
    EXPECT_EQ(service_config_path(), file);
    auto missing = load_service_config();
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(missing->entry_endpoints.empty());

    std::ofstream(file) << R"({"timeSlotMs": "soon"})";
    auto broken = load_service_config();
    ASSERT_FALSE(broken.has_value());
    EXPECT_TRUE(broken.error().starts_with("invalid service configuration " + file.string() + ": "))
        << broken.error();

    std::ofstream(file, std::ios::trunc) << R"({"entryEndpoints": ["e1"], "timeSlotMs": 5})";
    auto read = load_service_config();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->time_slot_ms, 5u);
    ::unsetenv(std::string(kServiceConfigEnvironment).c_str());
    EXPECT_NE(service_config_path(), file);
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
            std::ofstream(named) << R"({"timeSlotMs": 1})";
        if (c.beside)
            std::ofstream(folders.executable / "service-config.json") << R"({"timeSlotMs": 2})";
        if (c.system)
            std::ofstream(folders.system / "service-config.json") << R"({"timeSlotMs": 3})";
        if (c.named)
            ::setenv(variable.c_str(), named.c_str(), 1);
        else
            ::setenv(variable.c_str(), "", 1);  // empty counts as unset

        const std::filesystem::path expected_path = c.named    ? named
                                                    : c.beside ? folders.executable / "service-config.json"
                                                    : c.system ? folders.system / "service-config.json"
                                                               : std::filesystem::path();
        EXPECT_EQ(service_config_path(folders), expected_path);
        auto config = load_service_config(folders);
        ASSERT_TRUE(config.has_value()) << config.error();
        EXPECT_EQ(config->time_slot_ms, c.slot);
    }
    ::unsetenv(variable.c_str());
}

// A broken file in the first folder that has one is reported, not passed over for the next folder.
TEST(ServiceConfigFile, ABrokenFileBesideTheExecutableIsReportedNotPassedOver) {
    testing::TempDir dir;
    const ServiceConfigFolders folders{.executable = dir / "bin", .system = dir / "etc"};
    std::filesystem::create_directories(folders.executable);
    std::filesystem::create_directories(folders.system);
    std::ofstream(folders.executable / "service-config.json") << "{";
    std::ofstream(folders.system / "service-config.json") << R"({"timeSlotMs": 3})";
    ::unsetenv(std::string(kServiceConfigEnvironment).c_str());
    auto config = load_service_config(folders);
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(config.error().starts_with("invalid service configuration " +
                                           (folders.executable / "service-config.json").string()))
        << config.error();
}

// The running program's folders: its executable's and the system's.
TEST(ServiceConfigFile, TheProgramLooksBesideItsExecutableAndInEtc) {
    const auto folders = program_service_config_folders();
    EXPECT_EQ(folders.executable, std::filesystem::read_symlink("/proc/self/exe").parent_path());
    EXPECT_EQ(folders.system, std::filesystem::path("/etc/velune-desktop"));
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
