// The CapacitorDownloader plugin's calls: its options and their errors, its answers, getFileInfo.
#include "downloads/downloader_plugin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "network/user_agent.h"
#include "support/downloads_fixture.h"
#include "support/plugin_call.h"

namespace zephra_desktop::downloads {
namespace {

namespace fs = std::filesystem;

// Each test builds its own event recorder and downloader state, so no task started in one test
// carries over to the next.
class DownloaderCalls : public ::testing::Test, public testing::FoldersFixture {
  protected:
    // Sends one plugin call through downloader_call. The dependencies are rebuilt on every call,
    // but state is the same object each time, so a task started by one call is seen by later calls
    // and by state.task().
    std::expected<Json, std::string> call(std::string_view method, const Json& options) {
        return downloads::downloader_call(state, DownloadDeps{facts, folders, events.sink()},
                                          testing::plugin_call(), method, options);
    }
    testing::EventRecorder events;
    DownloaderState state{user_agent::new_playback_user_agent()};
};

TEST_F(DownloaderCalls, OptionsAndIdErrors) {
    struct Case {
        const char* method;
        Json options;
        std::string error;
    };
    // A blank id, url or destination gives "missing required download parameters", and Unicode
    // spaces count as blank. An absent or wrongly typed field gives a parse error that names the
    // field. For pause, checkStatus and stop, a missing, empty or non-string id gives "missing
    // download id". An unknown id for pause or resume is "download task not found". Method names
    // are matched case-sensitively, so "Download" is unsupported.
    const Case cases[] = {
        {"download", Json{{"id", " "}, {"url", "http://127.0.0.1:1/"}, {"destination", "d"}},
         "missing required download parameters"},
        {"download", Json{{"id", "a"}, {"url", "\t"}, {"destination", "d"}},
         "missing required download parameters"},
        {"download", Json{{"id", "a"}, {"url", "u"}, {"destination", ""}},
         "missing required download parameters"},
        // Blank is blank in Unicode too: ideographic, no-break and em spaces.
        {"download", Json{{"id", "\u3000"}, {"url", "u"}, {"destination", "d"}},
         "missing required download parameters"},
        {"download", Json{{"id", "a"}, {"url", "\u00a0 \u2028"}, {"destination", "d"}},
         "missing required download parameters"},
        {"download", Json{{"id", "a"}, {"url", "u"}, {"destination", "\u2003"}},
         "missing required download parameters"},
        {"download", Json{{"id", "a"}, {"url", "u"}},
         "invalid download options: missing field `destination`"},
        {"download", Json{{"id", "a"}, {"url", "u"}, {"destination", "d"}, {"headers", nullptr}},
         "invalid download options: invalid type: expected a map for `headers`"},
        {"download", Json{{"id", "a"}, {"url", "u"}, {"destination", "d"}, {"headers", {{"A", 1}}}},
         "invalid download options: invalid type: expected a string for header `A`"},
        {"download", Json{{"id", 1}, {"url", "u"}, {"destination", "d"}},
         "invalid download options: invalid type: expected a string for `id`"},
        {"download", Json("x"), "invalid download options: invalid type: expected struct DownloadOptions"},
        {"pause", Json::object(), "missing download id"},
        {"pause", Json{{"id", ""}}, "missing download id"},
        {"pause", Json{{"id", "nope"}}, "download task not found"},
        {"resume", Json{{"id", "nope"}}, "download task not found"},
        {"checkStatus", Json{{"id", 5}}, "missing download id"},
        {"stop", Json::array(), "missing download id"},
        {"Download", Json::object(), "unsupported CapacitorDownloader method Download"},
    };
    // Every case must fail with exactly its text, and SCOPED_TRACE puts the method and options
    // into any failure message.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.options.dump());
        auto answer = call(c.method, c.options);
        // ASSERT rather than EXPECT, because reading error() from an answer that holds a value is
        // undefined.
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Unlike pause and resume, stop of an unknown id is not an error: it answers an empty object.
    EXPECT_EQ(call("stop", Json{{"id", "nope"}}).value(), Json::object());
    // removeAllListeners accepts null options and answers an empty object.
    EXPECT_EQ(call("removeAllListeners", nullptr).value(), Json::object());
    EXPECT_EQ(call("getPluginVersion", nullptr).value(), (Json{{"version", std::string(kPluginVersion)}}));
}

// A destination that names a download folder itself (or the DOCUMENTS folder) would put the file in
// the folder's place while the folder does not exist yet; it is refused before anything is made.
TEST_F(DownloaderCalls, ADestinationNamingAFolderIsRefusedBeforeAnythingIsMade) {
    // Each spelling resolves to the downloads folder itself or to the root: a trailing slash or
    // backslash, a leading slash, a "." component, a doubled slash, and "/" alone.
    for (const char* destination :
         {"downloads", "downloads/", "downloads\\", "/downloads", "downloads/.", "downloads//", "/"}) {
        SCOPED_TRACE(destination);
        auto answer = call("download",
                           Json{{"id", "a"}, {"url", "http://127.0.0.1:1/x"}, {"destination", destination}});
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), std::string(kDestinationIsFolder));
        // The refused call records no task under that id.
        EXPECT_FALSE(state.task("a"));
    }
    // The refusals happened before any folder was made, since not even the data root exists.
    EXPECT_FALSE(fs::exists(data()));
    // A file inside the folder is a destination as before.
    ASSERT_TRUE(call("download",
                     Json{{"id", "b"}, {"url", "http://127.0.0.1:1/x"}, {"destination", "downloads/b.mp4"}}));
    // Nothing listens on port 1, so this download fails. Waiting for its failure event makes sure
    // the run got that far before the folder is checked.
    ASSERT_TRUE(events.wait_for(std::string(bridge::kDownloadFailed.name), "b"));
    EXPECT_TRUE(fs::is_directory(downloads()));
}

TEST_F(DownloaderCalls, AnArrayOfOptionsIsReadInOrder) {
    // Nothing listens on port 1: the run fails, which is what the record then says.
    auto answer = call("download", Json::array({"a", "http://127.0.0.1:1/x", "downloads/a.bin"}));
    ASSERT_TRUE(answer) << answer.error();
    // The answer comes back before the network outcome is known, so it still says RUNNING.
    EXPECT_EQ(answer->at("state"), "RUNNING");
    ASSERT_TRUE(events.wait_for(std::string(bridge::kDownloadFailed.name), "a"));
    // After the failure event, the stored record says ERROR and keeps the URL taken from the
    // array's second element.
    EXPECT_EQ(state.task("a")->state, "ERROR");
    EXPECT_EQ(state.task("a")->url, "http://127.0.0.1:1/x");
}

TEST_F(DownloaderCalls, PauseOfAFinishedRecordAndResumeKeepTheProgress) {
    // value() throws if the call failed, and that fails the test.
    call("download", Json{{"id", "a"}, {"url", "http://127.0.0.1:1/x"}, {"destination", "downloads/a.bin"}})
        .value();
    ASSERT_TRUE(events.wait_for(std::string(bridge::kDownloadFailed.name), "a"));
    // A record that already ended in ERROR can still be paused, and checkStatus then reports
    // PAUSED. resume sets it to RUNNING again.
    EXPECT_EQ(call("pause", Json{{"id", "a"}})->at("state"), "PAUSED");
    EXPECT_EQ(call("checkStatus", Json{{"id", "a"}})->at("state"), "PAUSED");
    EXPECT_EQ(call("resume", Json{{"id", "a"}})->at("state"), "RUNNING");
}

TEST_F(DownloaderCalls, FileInfo) {
    testing::put_file(downloads() / "show" / "1.mp4", "12345");
    testing::put_file(downloads() / "show" / "noext", "12");
    EXPECT_EQ(call("getFileInfo", Json{{"path", "downloads/show/1.mp4"}}).value(),
              (Json{{"size", 5}, {"type", "video/mp4"}}));
    EXPECT_EQ(call("getFileInfo", Json{{"path", "downloads/show/noext"}}).value(),
              (Json{{"size", 2}, {"type", "application/octet-stream"}}));
    // A missing file passes the OS error text through, and a path that climbs out with .. is
    // refused as an invalid relative path.
    EXPECT_EQ(call("getFileInfo", Json{{"path", "downloads/show/none.mp4"}}).error(),
              "failed to inspect download: No such file or directory (os error 2)");
    EXPECT_EQ(call("getFileInfo", Json{{"path", "../x"}}).error(), "invalid relative file path");
    // A missing path is the empty path: the DOCUMENTS folder, which does not exist yet.
    EXPECT_TRUE(call("getFileInfo", Json::object()).error().starts_with("failed to inspect download: "));
}

}  // namespace
}  // namespace zephra_desktop::downloads
