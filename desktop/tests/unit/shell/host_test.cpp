/*
 * Tests the host configuration and the folders it stores data in. program_host_config gives the
 * storage namespace, identifier and legacy identifier; validate_host_config checks the namespace
 * is one plain folder name; legacy_data_dir maps a data folder named exactly by the identifier to
 * a sibling named by the legacy identifier; resolve_host_paths builds the data and local roots
 * from an Environment lookup, which fake_env fills from a map. make_folders_private creates the
 * roots for their owner only and returns a note for each root it tightened or could not make.
 */
#include "shell/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace zephra_desktop::host {
namespace {

namespace fs = std::filesystem;

TEST(HostConfig, ProgramConfigHoldsTheThreeConstantsAndIsValid) {
    HostConfig config = program_host_config();
    EXPECT_EQ(config.storage_namespace, "Velune");
    EXPECT_EQ(config.identifier, "com.velune.desktop");
    EXPECT_EQ(config.legacy_identifier, "com.app.capacitor.desktop");
    EXPECT_TRUE(validate_host_config(config).has_value());
}

TEST(HostConfig, StorageNamespaceMustBeOnePlainName) {
    struct Case {
        std::string_view name;
        std::string_view rule;  // part of the error text, empty when valid
    };
    // Rows with an empty rule must validate; the others must fail with an error that names
    // storage_namespace and contains the rule. Dots alone such as "..." pass while "." and ".."
    // fail, and any slash, backslash or drive prefix is refused, a drive-prefixed name counting as
    // more than one component.
    const Case cases[] = {
        {"Velune", ""},
        {"Velune.data", ""},
        {"...", ""},
        {"", "must not be empty"},
        {"a/b", "exactly one path component"},
        {"a\\b", "exactly one path component"},
        {"/Velune", "exactly one path component"},
        {"Velune/", "exactly one path component"},
        {"C:Velune", "exactly one path component"},
        {"/", "plain folder name"},
        {"\\", "plain folder name"},
        {".", "plain folder name"},
        {"..", "plain folder name"},
        {"C:", "plain folder name"},
    };
    for (const Case& c : cases) {
        HostConfig config = program_host_config();
        config.storage_namespace = c.name;
        auto result = validate_host_config(config);
        if (c.rule.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_NE(result.error().find("storage_namespace"), std::string::npos) << result.error();
            EXPECT_NE(result.error().find(c.rule), std::string::npos) << c.name << ": " << result.error();
        }
    }
}

TEST(HostConfig, LegacyDataDirMapsOnlyTheExactIdentifier) {
    const HostConfig config = program_host_config();
    struct Case {
        fs::path folder;
        std::optional<fs::path> legacy;
    };
    // A trailing slash on the data folder still maps, and a relative folder maps to a relative
    // sibling; a change of case, a suffix, a subfolder, the legacy folder itself, the root, an
    // empty path and an unrelated last name give nullopt.
    const Case cases[] = {
        {"/home/u/.local/share/com.velune.desktop",
         fs::path("/home/u/.local/share/com.app.capacitor.desktop")},
        {"/home/u/.local/share/com.velune.desktop/",
         fs::path("/home/u/.local/share/com.app.capacitor.desktop")},
        {"com.velune.desktop", fs::path("com.app.capacitor.desktop")},
        {"/com.velune.desktop", fs::path("/com.app.capacitor.desktop")},
        {"/home/u/.local/share/Com.Velune.Desktop", std::nullopt},
        {"/home/u/.local/share/com.velune.desktop.old", std::nullopt},
        {"/home/u/.local/share/com.velune.desktop/sub", std::nullopt},
        {"/home/u/.local/share/com.app.capacitor.desktop", std::nullopt},
        {"/", std::nullopt},
        {"", std::nullopt},
        {"/home/u/\xff\xfe", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(legacy_data_dir(config, c.folder), c.legacy) << c.folder;
    }
}

// The map is moved into the lambda so the Environment stays valid after the caller's map is gone;
// a missing name gives nullopt, which the error cases keep apart from an empty value.
Environment fake_env(std::map<std::string, std::string> values) {
    return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
        auto it = values.find(name);
        if (it == values.end())
            return std::nullopt;
        return it->second;
    };
}

TEST(HostPaths, RootsComeFromXdgFoldersOrTheirHomeDefaults) {
    const HostConfig config = program_host_config();
    struct Case {
        std::map<std::string, std::string> env;
        fs::path data_root;
        fs::path local_root;
    };
    // Each root is the XDG folder, or the HOME default .local/share for data and .local/state for
    // local, joined with the identifier.
    const Case cases[] = {
        {{{"HOME", "/home/u"}},
         "/home/u/.local/share/com.velune.desktop",
         "/home/u/.local/state/com.velune.desktop"},
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
         "/d/com.velune.desktop",
         "/s/com.velune.desktop"},
        // Only one variable set: the other root keeps its default.
        {{{"HOME", "/home/u"}, {"XDG_STATE_HOME", "/s"}},
         "/home/u/.local/share/com.velune.desktop",
         "/s/com.velune.desktop"},
        // Empty and relative values are ignored.
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", "state"}},
         "/home/u/.local/share/com.velune.desktop",
         "/home/u/.local/state/com.velune.desktop"},
        // HOME is not needed when both variables are set.
        {{{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}},
         "/d/com.velune.desktop",
         "/s/com.velune.desktop"},
    };
    for (const Case& c : cases) {
        auto paths = resolve_host_paths(config, fake_env(c.env));
        ASSERT_TRUE(paths.has_value()) << paths.error();
        EXPECT_EQ(paths->data_root, c.data_root);
        EXPECT_EQ(paths->local_root, c.local_root);
    }
}

TEST(HostPaths, FailsWithoutAUsableHomeOrWhenBothRootsAreOneFolder) {
    const HostConfig config = program_host_config();
    struct Case {
        std::map<std::string, std::string> env;
        std::string_view error;
    };
    // Read from the errors: the data root is resolved first, so with nothing set its variable is
    // named, and with only XDG_DATA_HOME set the error moves on to XDG_STATE_HOME. An empty HOME
    // counts as unset, while a relative HOME is an error rather than ignored like a relative XDG
    // value. Roots are compared after normalising, so "/x/y/.." and "/x/" clash, yet the message
    // shows the path as given.
    const Case cases[] = {
        {{}, "unknown path: neither XDG_DATA_HOME nor HOME is set"},
        {{{"XDG_DATA_HOME", "/d"}}, "unknown path: neither XDG_STATE_HOME nor HOME is set"},
        {{{"HOME", ""}}, "unknown path: neither XDG_DATA_HOME nor HOME is set"},
        {{{"HOME", "home/u"}}, "unknown path: HOME is not an absolute path: home/u"},
        {{{"XDG_DATA_HOME", "/x"}, {"XDG_STATE_HOME", "/x"}},
         "data root and local root must be different folders: /x/com.velune.desktop"},
        {{{"XDG_DATA_HOME", "/x/y/.."}, {"XDG_STATE_HOME", "/x/"}},
         "data root and local root must be different folders: /x/y/../com.velune.desktop"},
    };
    for (const Case& c : cases) {
        auto paths = resolve_host_paths(config, fake_env(c.env));
        ASSERT_FALSE(paths.has_value()) << c.error;
        EXPECT_EQ(paths.error(), c.error);
    }
}

TEST(HostPaths, RootsJoinedByASymbolicLinkAreOneFolder) {
    testing::TempDir dir;
    // The identifier folder exists under the real folder, so both roots name one existing folder
    // reached by two spellings, one of them through the link.
    fs::create_directories(dir / "real" / "com.velune.desktop");
    fs::create_directory_symlink(dir / "real", dir / "link");
    auto paths = resolve_host_paths(
        program_host_config(),
        fake_env({{"XDG_DATA_HOME", (dir / "real").string()}, {"XDG_STATE_HOME", (dir / "link").string()}}));
    ASSERT_FALSE(paths.has_value());
    EXPECT_NE(paths.error().find("must be different folders"), std::string::npos) << paths.error();
}

TEST(HostPaths, ProcessEnvironmentReadsTheRealVariables) {
    ::setenv("VELUNE_HOST_TEST_VARIABLE", "value", 1);
    ::unsetenv("VELUNE_HOST_TEST_UNSET");
    // Reads the live process environment: the variable set just above yields its value and the one
    // unset just above gives nullopt.
    Environment env = process_environment();
    EXPECT_EQ(env("VELUNE_HOST_TEST_VARIABLE"), std::optional<std::string>("value"));
    EXPECT_EQ(env("VELUNE_HOST_TEST_UNSET"), std::nullopt);
}

}  // namespace
}  // namespace zephra_desktop::host

namespace zephra_desktop::host {
namespace {

// The roots (and missing parents) are created for their owner only; a root open to others is
// tightened and said so.
TEST(HostFolders, RootsArePrivateAndWiderOnesAreTightened) {
    testing::TempDir dir;
    // data_root and its parent don't exist yet and have to be created; local_root already exists
    // at 0755 and has to be tightened.
    const auto data_root = dir / "data" / "com.velune.desktop";
    const auto local_root = dir / "state" / "com.velune.desktop";
    std::filesystem::create_directories(local_root);
    ::chmod(local_root.c_str(), 0755);
    // With a umask of 0022 new folders would come out 0755, so 0700 on data_root shows the mode is
    // set explicitly rather than left to the umask.
    const mode_t previous = ::umask(0022);
    auto notes = make_folders_private({data_root, local_root});
    ::umask(previous);
    struct stat info {};
    ASSERT_EQ(::stat(data_root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(local_root.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    // Only the existing root that was tightened gives a note; creating data_root gives none.
    EXPECT_EQ(notes, std::vector<std::string>{local_root.string() +
                                              " was open to other users; its mode is now 0700"});

    // A regular file where a folder is expected cannot be made private and gives one note
    // containing "cannot make".
    std::ofstream(dir / "blocker") << "a file where a folder belongs";
    auto blocked = make_folders_private({dir / "blocker"});
    ASSERT_EQ(blocked.size(), 1u);
    EXPECT_NE(blocked[0].find("cannot make"), std::string::npos) << blocked[0];
}

}  // namespace
}  // namespace zephra_desktop::host
