// The media proxy in the real program and the real web engine: the demo page plays the demo episode as
// HLS through the proxy, shows the service's wrapped cover through it, and plays the downloaded
// episode through its "/file" route. The page reports what the engine did (time advancing, decoded
// sizes, a pixel); the demo service logs every media request it answered.
#include <gtest/gtest.h>

#include <set>

#include "harness.h"

namespace zephra_desktop::e2e {
namespace {

using testing::TempDir;

// The cover the demo service wraps (tools/demo/make-media.sh): 96x64 of one colour; its GIF cover is
// 16x16 of another, so a page that showed the cover instead would report another size and colour.
constexpr int kCoverWidth = 96, kCoverHeight = 64;
constexpr int kCoverRgb[] = {0x20, 0x80, 0xC0};

const fs::path kMedia = VELUNE_E2E_DEMO_MEDIA;

class MediaTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { adopt_orphans(); }

    MediaTest() : home_(dir_.path()), service_(dir_.path(), std::nullopt) {}

    // The program with WebKitGTK's own HLS player switched on or off (it is off unless the variable
    // is "1").
    void start(bool engine_hls) {
        program_ = start_program(home_, service_.config_file(), "program",
                                 {{"WEBKIT_GST_ENABLE_HLS_SUPPORT", engine_hls ? "1" : "0"}});
    }

    std::optional<Json> main_report(const std::string& event, std::chrono::milliseconds limit) const {
        return service_.wait_report(event, limit,
                                    [](const Json& r) { return r.value("window", "") == "main"; });
    }

    std::string log() const { return service_.reports_text() + home_.program_log(); }

    // The page showed the service's wrapped cover unwrapped by the proxy: its size and its colour.
    void expect_cover_unwrapped() {
        auto image = main_report("media-image", kStepLimit);
        ASSERT_TRUE(image) << log();
        EXPECT_TRUE(image->value("ok", false)) << image->dump();
        EXPECT_EQ(image->value("naturalWidth", 0), kCoverWidth) << image->dump();
        EXPECT_EQ(image->value("naturalHeight", 0), kCoverHeight) << image->dump();
        ASSERT_TRUE((*image)["pixel"].is_array()) << image->dump();
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR((*image)["pixel"][i].get<int>(), kCoverRgb[i], 3) << image->dump();
    }

    // The episode plays: its time advanced past a second with the episode's picture size.
    void expect_played(const Json& report) {
        EXPECT_TRUE(report.value("ok", false)) << report.dump();
        EXPECT_GE(report.value("currentTime", 0.0), 1.0) << report.dump();
        EXPECT_EQ(report.value("videoWidth", 0), 320) << report.dump();
        EXPECT_EQ(report.value("videoHeight", 0), 180) << report.dump();
    }

    // Every HLS file reached the service whole, through the proxy: the proxy's requests carry no
    // Origin, which the page's own cross-origin requests always would.
    void expect_hls_served_through_proxy() {
        std::set<std::string> expected;
        for (const auto& entry : fs::directory_iterator(kMedia / "hls"))
            expected.insert("/demo/hls/" + entry.path().filename().string());
        ASSERT_GE(expected.size(), 5u);  // master, media playlist, init section, segments
        std::set<std::string> served;
        for (const auto& report : service_.reports()) {
            if (report.value("event", "") != "served")
                continue;
            const std::string path = report.value("path", "");
            if (!path.starts_with("/demo/hls/"))
                continue;
            served.insert(path);
            EXPECT_TRUE(report["origin"].is_null()) << report.dump();
            const auto size = fs::file_size(kMedia / "hls" / fs::path(path).filename());
            EXPECT_EQ(report.value("bytes", std::uint64_t{0}), size) << path;
        }
        EXPECT_EQ(served, expected);
    }

    TempDir dir_{"velune-e2e-media"};
    ProgramHome home_;
    DemoService service_;
    Process program_;
};

// The engine's HLS player is off (WebKitGTK's default): the page feeds the playlists and segments it
// reads through the proxy to Media Source Extensions. The cover unwraps, and the downloaded episode
// plays from the download folder through "/file".
TEST_F(MediaTest, EpisodePlaysThroughTheProxyTheCoverUnwrapsAndTheDownloadPlaysFromDisk) {
    start(false);
    auto hls = main_report("media-hls", kStartLimit + kStepLimit);
    ASSERT_TRUE(hls) << log();
    EXPECT_EQ(hls->value("mode", ""), "mse") << hls->dump();
    expect_played(*hls);
    expect_hls_served_through_proxy();

    expect_cover_unwrapped();

    auto file = main_report("media-file", kStepLimit);
    ASSERT_TRUE(file) << log();
    expect_played(*file);
    EXPECT_TRUE(program_.running()) << log();
}

// Under a Wayland compositor with no X display, the demo runs whole: the episode plays through the
// proxy, the cover unwraps, the download completes and plays from disk. weston's headless backend
// offers no seat, as a compositor may: the program logs no critical for it, and its web processes run
// in WebKit's sandbox there too.
TEST_F(MediaTest, TheDemoRunsWholeUnderAWaylandCompositorWithoutASeat) {
    WaylandCompositor compositor(home_.root() / "runtime", dir_.path() / "weston.log");
    program_ =
        start_program(home_, service_.config_file(), "program", compositor.client_environment(), {"DISPLAY"});
    auto hls = main_report("media-hls", kStartLimit + kStepLimit);
    ASSERT_TRUE(hls) << log() << compositor.log();
    EXPECT_EQ(hls->value("mode", ""), "mse") << hls->dump();
    expect_played(*hls);
    expect_hls_served_through_proxy();
    expect_cover_unwrapped();
    ASSERT_TRUE(main_report("download-completed", kStepLimit)) << log();
    auto file = main_report("media-file", kStepLimit);
    ASSERT_TRUE(file) << log();
    expect_played(*file);

    const fs::path download =
        home_.root() / "data" / "com.velune.desktop" / "Velune" / "downloads" / "demo" / "episode.mp4";
    expect_web_processes_sandboxed(program_.pid(), {download, home_.resources_dir() / "state.json"});
    EXPECT_EQ(criticals_of_the_program(home_.program_log()), std::vector<std::string>{}) << log();
    EXPECT_NE(home_.program_log().find("the display offers no seat"), std::string::npos) << log();
    EXPECT_TRUE(program_.running()) << log();
}

// With the engine's own HLS player switched on, the proxy URL goes straight into the video element
// and GStreamer's HLS demuxer fetches the rewritten playlists and the segments through the proxy.
TEST_F(MediaTest, EnginesOwnHlsPlayerPlaysTheProxyUrl) {
    start(true);
    auto hls = main_report("media-hls", kStartLimit + kStepLimit);
    ASSERT_TRUE(hls) << log();
    EXPECT_EQ(hls->value("mode", ""), "native") << hls->dump();
    expect_played(*hls);
    expect_hls_served_through_proxy();
}

}  // namespace
}  // namespace zephra_desktop::e2e
