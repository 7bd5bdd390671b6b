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
    EXPECT_EQ(service_config_path().filename(), "service-config.json");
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
