#include "downloads/storage.h"

#include <gtest/gtest.h>

#include "support/downloads_fixture.h"
#include "support/plugin_call.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;
using testing::put_file;

class Storage : public ::testing::Test, public testing::FoldersFixture {
  protected:
    StorageDeps deps() {
        return StorageDeps{folders, [this] { ++memory_clears; },
                           [this]() -> std::expected<void, std::string> {
                               ++webview_clears;
                               if (!main_window)
                                   return std::unexpected(std::string("desktop window is unavailable"));
                               return {};
                           }};
    }
    int memory_clears = 0;
    int webview_clears = 0;
    bool main_window = true;
};

TEST_F(Storage, GetInfoCreatesTheDownloadFolderAndReportsItsVolume) {
    fake_volume(1234, 5678);
    EXPECT_FALSE(fs::exists(downloads()));
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "getInfo").value(),
              (Json{{"availableBytes", 1234}, {"totalBytes", 5678}}));
    EXPECT_TRUE(fs::is_directory(downloads()));
    EXPECT_FALSE(fs::exists(downloads() / "storage-probe"));

    // The chosen folder is the one measured.
    std::vector<fs::path> asked;
    folders.volume = [&asked](const fs::path& folder) -> std::expected<VolumeFigures, std::string> {
        asked.push_back(folder);
        return std::unexpected(std::string("no volume"));
    };
    preferences.lock().value().current = dir.path() / "chosen";
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "getInfo").value(),
              (Json{{"availableBytes", 0}, {"totalBytes", 0}}));
    EXPECT_EQ(asked, std::vector<fs::path>{dir.path() / "chosen"});
}

TEST_F(Storage, GetInfoReportsAFolderThatCannotBeMade) {
    put_file(dir.path() / "blocker", "x");
    preferences.lock().value().current = dir.path() / "blocker" / "dl";
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "getInfo").error(),
              "failed to create storage directory: Not a directory (os error 20)");
}

TEST_F(Storage, CacheInfoMeasuresExactlyWhatClearCacheDeletes) {
    fake_volume(100, 200);
    // Cache: the image cache and the cache-side directory names.
    put_file(local() / "Velune/images/k.img", std::string(1000, 'i'));
    put_file(local() / "Velune/images/k.mime", "image/png");
    put_file(local() / "Velune/files/cache/a/b/c.bin", std::string(500, 'c'));
    put_file(local() / "Velune/files/temporary/t", std::string(20, 't'));
    fs::create_directory_symlink(data(), local() / "Velune/files/cache/link");
    // Not cache: program state and everything on the data side, LIBRARY included.
    put_file(local() / "desktop-resources/state.json", std::string(4000, 's'));
    put_file(local() / "logs/velune_desktop.log", std::string(3000, 'l'));
    put_file(data() / "Velune/desktop-network-state.json", "{}");
    put_file(data() / "Velune/files/library/keep.db", std::string(700, 'k'));
    put_file(data() / "Velune/files/library_no_cloud/keep.db", "k");
    put_file(downloads() / "show/1.mp4", "v");

    const std::uint64_t link_size = fs::read_symlink(local() / "Velune/files/cache/link").native().size();
    auto info = storage_call(deps(), testing::plugin_call(), "getCacheInfo").value();
    EXPECT_EQ(info, (Json{{"cacheBytes", 1000 + 9 + 500 + 20 + link_size},
                          {"availableBytes", 100},
                          {"totalBytes", 200}}));

    auto cleared = storage_call(deps(), testing::plugin_call(), "clearCache").value();
    EXPECT_EQ(cleared, (Json{{"cacheBytes", 0}, {"availableBytes", 100}, {"totalBytes", 200}}));
    EXPECT_EQ(memory_clears, 1);
    EXPECT_EQ(webview_clears, 1);
    EXPECT_TRUE(fs::is_directory(local() / "Velune"));
    EXPECT_TRUE(fs::is_empty(local() / "Velune"));
    for (const fs::path& kept :
         {local() / "desktop-resources/state.json", local() / "logs/velune_desktop.log",
          data() / "Velune/desktop-network-state.json", data() / "Velune/files/library/keep.db",
          data() / "Velune/files/library_no_cloud/keep.db", downloads() / "show/1.mp4"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
}

TEST_F(Storage, NoCacheFolderAtAll) {
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "getCacheInfo")->at("cacheBytes"), 0);
    EXPECT_TRUE(fs::is_directory(local()));
    EXPECT_FALSE(fs::exists(local() / "Velune"));
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "clearCache")->at("cacheBytes"), 0);
    EXPECT_TRUE(fs::is_directory(local() / "Velune"));
}

TEST_F(Storage, ClearCacheWithoutAMainWindowLeavesTheFolder) {
    put_file(local() / "Velune/images/k.img", "i");
    main_window = false;
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "clearCache").error(),
              "desktop window is unavailable");
    EXPECT_EQ(memory_clears, 1);
    EXPECT_TRUE(fs::exists(local() / "Velune/images/k.img"));
}

TEST_F(Storage, ErrorsOfTheCacheFolder) {
    facts.folders.local_root = []() -> std::expected<fs::path, std::string> {
        return std::unexpected(std::string("no local folder"));
    };
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "getCacheInfo").error(),
              "failed to resolve cache directory: no local folder");
    EXPECT_EQ(storage_call(deps(), testing::plugin_call(), "clearCache").error(),
              "failed to resolve cache directory: no local folder");

    FoldersFixture other;
    put_file(other.local(), "a file where the local root should be");
    const StorageDeps bare{other.folders, nullptr, nullptr};
    EXPECT_EQ(storage_call(bare, testing::plugin_call(), "getCacheInfo").error(),
              "failed to inspect cache: Not a directory (os error 20)");
    EXPECT_EQ(storage_call(bare, testing::plugin_call(), "clearCache").error(),
              "failed to recreate cache directory: Not a directory (os error 20)");
    EXPECT_EQ(storage_call(bare, testing::plugin_call(), "getinfo").error(),
              "unsupported StorageInfo method getinfo");
}

}  // namespace
}  // namespace zephra_desktop::downloads
